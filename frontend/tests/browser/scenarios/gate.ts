// The clean-up at start fails until a test replaces its handler.
import { Refusal } from '../../support/fake_backend';
import type { Scenario } from '../install_scenario';
import shell from './shell';

const scenario: Scenario = {
  handlers: () => ({
    ...shell.handlers(),
    cleanup_personal_downloads: () => {
      throw new Refusal({ code: 'cleanup', message: 'Не удалось удалить временные файлы.' });
    },
  }),
};
export default scenario;
