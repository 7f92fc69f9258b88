// Signed in, a library with two groups, and the save dialog open over the shell.
import { fixtures } from '../../fixtures';
import type { Scenario } from '../install_scenario';
import shell from './shell';

const scenario: Scenario = {
  transfer: 'save',
  handlers: () => ({
    ...shell.handlers(),
    apple_account: () => fixtures.account.signed_in(),
    library_save_apps: ({ apps }) => ({ ...fixtures.library.two_groups(), apps }),
    library_create_group: ({ name }) => {
      const data = fixtures.library.two_groups();
      return { ...data, groups: [...data.groups, { id: 'g-new', name }] };
    },
  }),
};
export default scenario;
