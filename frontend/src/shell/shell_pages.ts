// The pages of the application. Each screen adds its entry here. The transfer
// page is the first screen and comes with the page's script; the others, the
// run and the library's picker are fetched when first shown.
import type { LibraryPickerProps } from '../transfer/library_picker_slot';
import type { TransferRunProps } from '../transfer/handoff';
import { transfer_run_slot } from '../transfer/handoff';
import { library_picker_slot } from '../transfer/library_picker_slot';
import { TransferWorkspace } from '../transfer/TransferWorkspace';
import { lazy_page } from './lazy_page';
import type { HistoryPageProps, LibraryPageProps, ShellPages } from './pages';
import { SettingsPage } from './SettingsPage';

export const shell_pages: ShellPages = {
  transfer: TransferWorkspace,
  library: lazy_page<LibraryPageProps>(() => import('../library/LibraryPage').then((m) => m.LibraryPage)),
  history: lazy_page<HistoryPageProps>(() => import('../journal/HistoryPage').then((m) => m.HistoryPage)),
  settings: SettingsPage,
};

// The transfer page mounts a run through its hand-off.
transfer_run_slot.set(lazy_page<TransferRunProps>(() => import('../run/TransferRun').then((m) => m.TransferRun)));

// The transfer page's "Добавить из библиотеки" opens the library's picker.
library_picker_slot.set(
  lazy_page<LibraryPickerProps>(() => import('../library/AddFromLibrary').then((m) => m.LibraryPickerForTransfer)),
);
