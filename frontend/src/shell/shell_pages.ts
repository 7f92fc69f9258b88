// The pages of the application. Each screen adds its entry here.
import { HistoryPage } from '../journal/HistoryPage';
import { TransferWorkspace } from '../transfer/TransferWorkspace';
import type { ShellPages } from './pages';
import { LibraryPickerForTransfer } from '../library/AddFromLibrary';
import { LibraryPage } from '../library/LibraryPage';
import { library_picker_slot } from '../transfer/library_picker_slot';
import { SettingsPage } from './SettingsPage';

export const shell_pages: ShellPages = {
  transfer: TransferWorkspace,
  library: LibraryPage,
  history: HistoryPage,
  settings: SettingsPage,
};

// The transfer page's "Добавить из библиотеки" opens the library's picker.
library_picker_slot.set(LibraryPickerForTransfer);
