// A transfer works (a stand-in transfer page says so) while version 1.2.0 is ready.
import { fixtures } from '../../fixtures';
import type { Scenario } from '../install_scenario';
import shell from './shell';

const scenario: Scenario = {
  transfer: 'busy',
  handlers: () => ({ ...shell.handlers(), app_update_state: () => fixtures.update.ready() }),
};
export default scenario;
