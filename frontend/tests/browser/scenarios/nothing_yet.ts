// Two phones, and nothing done yet: an empty journal and an empty library, whose pages each offer
// a way to the transfer page.
import { fixtures } from '../../fixtures';
import { NEW, OLD, SOURCE_APPS, TARGET_APPS } from '../../support/phones';
import type { Scenario } from '../install_scenario';
import { transfer_scenario } from '../transfer_scenario';

const pair = transfer_scenario({ phones: [NEW, OLD], apps: { [OLD.udid]: SOURCE_APPS, [NEW.udid]: TARGET_APPS } });
const scenario: Scenario = {
  ...pair,
  handlers: () => ({
    ...pair.handlers(),
    library_read: () => fixtures.library.empty(),
    list_install_packages: () => [],
    history_account_fp: () => null,
    history_calendar: () => ({}),
    history_transfers: () => ({ transfers: [], days: {}, total: 0, next: null, unreadable: 0, any: false }),
  }),
};
export default scenario;
