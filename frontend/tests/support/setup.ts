// Every unit test runs the page as the desktop shell would start it, unless it
// builds another start itself (vi.resetModules and a fresh import).
import { prepare_shell_global } from './fake_backend';

prepare_shell_global();
