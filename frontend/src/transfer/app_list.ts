// The app list's parts: its view, toolbar and cards, and the dialog that saves apps from it. The
// list is drawn only once a phone is read, so the page's first script leaves them to this one,
// fetched as soon as the first phone shows up (see TransferWorkspace).
export { app_list_view, list_grouped, press_chip } from './list_view';
export { AppToolbar } from './AppToolbar';
export { AppGrid } from './AppGrid';
export { SaveToLibraryDialog } from '../library/SaveToLibraryDialog';
