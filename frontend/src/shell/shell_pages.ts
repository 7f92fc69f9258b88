// The pages of the application. Each screen adds its entry here.
import { HistoryPage } from '../journal/HistoryPage';
import type { ShellPages } from './pages';
import { LibraryPage } from '../library/LibraryPage';
import { SettingsPage } from './SettingsPage';

export const shell_pages: ShellPages = {
  library: LibraryPage,
  history: HistoryPage,
  settings: SettingsPage,
};
