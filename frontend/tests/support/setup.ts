// Every unit test runs the page as the desktop shell would start it, unless it
// builds another start itself (vi.resetModules and a fresh import).
import { afterEach } from 'vitest';
import { forget_library } from '../../src/library/library_store';
import { prepare_shell_global } from './fake_backend';
import { unmount_all } from './render';

prepare_shell_global();

// The page keeps the library between its visits; each test starts the page anew.
afterEach(() => {
  unmount_all();
  forget_library();
});
