// Inside the desktop shell, every start-up call succeeds: no update, nobody
// signed in, a library with two groups.
import { fixtures } from '../../fixtures';
import type { Scenario } from '../install_scenario';

const scenario: Scenario = {
  handlers: () => ({
    cleanup_personal_downloads: () => null,
    app_update_state: () => fixtures.update.idle(),
    app_update_busy: () => null,
    app_update_retry: () => null,
    apple_account: () => fixtures.account.signed_out(),
    library_read: () => fixtures.library.two_groups(),
    list_install_packages: () => [fixtures.package.maps()],
  }),
};
export default scenario;
