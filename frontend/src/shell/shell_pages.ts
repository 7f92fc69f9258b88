// The pages of the application. Each screen adds its entry here.
import { HistoryPage } from '../journal/HistoryPage';
import { TransferWorkspace } from '../transfer/TransferWorkspace';
import type { ShellPages } from './pages';
import { SettingsPage } from './SettingsPage';

export const shell_pages: ShellPages = {
  transfer: TransferWorkspace,
  history: HistoryPage,
  settings: SettingsPage,
};
