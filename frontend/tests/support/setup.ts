// Every unit test runs the page as the desktop shell would start it, unless it
// builds another start itself (vi.resetModules and a fresh import).
import { afterEach } from 'vitest';
import { prepare_shell_global } from './fake_backend';
import { unmount_all } from './render';

prepare_shell_global();

afterEach(() => unmount_all());
