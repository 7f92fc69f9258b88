// "Добавить из библиотеки" on the transfer page: the page draws its picker
// slot, which holds the library's picker; the chosen apps go to the page's
// intake as added by hand (the page never replaces its list with them).
import type { LibraryPickerProps } from '../transfer/library_picker_slot';
import { LibraryPickerDialog } from './LibraryPickerDialog';

export function LibraryPickerForTransfer({ onPick, onClose }: LibraryPickerProps) {
  return <LibraryPickerDialog onAdd={onPick} onClose={onClose} />;
}
