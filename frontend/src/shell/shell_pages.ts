// The pages of the application. Each screen adds its entry here.
import { HistoryPage } from '../journal/HistoryPage';
import { LibraryPickerForTransfer } from '../library/AddFromLibrary';
import { LibraryPage } from '../library/LibraryPage';
import { TransferRun } from '../run/TransferRun';
import { transfer_run_slot } from '../transfer/handoff';
import { library_picker_slot } from '../transfer/library_picker_slot';
import { TransferWorkspace } from '../transfer/TransferWorkspace';
import type { ShellPages } from './pages';
import { SettingsPage } from './SettingsPage';

export const shell_pages: ShellPages = {
  transfer: TransferWorkspace,
  library: LibraryPage,
  history: HistoryPage,
  settings: SettingsPage,
};

// The transfer page mounts a run through its hand-off.
transfer_run_slot.set(TransferRun);

// The transfer page's "Добавить из библиотеки" opens the library's picker.
library_picker_slot.set(LibraryPickerForTransfer);
