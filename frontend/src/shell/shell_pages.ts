// The pages of the application. Each screen adds its entry here.
import { TransferWorkspace } from '../transfer/TransferWorkspace';
import type { ShellPages } from './pages';
import { SettingsPage } from './SettingsPage';

export const shell_pages: ShellPages = {
  transfer: TransferWorkspace,
  settings: SettingsPage,
};
