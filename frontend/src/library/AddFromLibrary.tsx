// The transfer list's toolbar action "Добавить из библиотеки": it opens the
// library picker and hands the chosen apps to the transfer page's
// add_library_apps without replacing what the list already shows.
import { useState } from 'preact/hooks';
import { BookmarkIcon } from '../shared/icons';
import type { IconMap, TransferApp } from '../shell/pages';
import { LibraryPickerDialog } from './LibraryPickerDialog';

/** The transfer page's intake of library apps; `replace` false keeps the current view and selection. */
export type AddLibraryApps = (apps: TransferApp[], icons: IconMap, replace: boolean) => void;

/** Picked apps join the transfer: added to the frozen view and the selection, nothing replaced. */
export function add_picked_library_apps(add: AddLibraryApps, apps: TransferApp[], icons: IconMap): void {
  add(apps, icons, false);
}

export interface AddFromLibraryProps {
  addLibraryApps: AddLibraryApps;
  /** Locked while a run is shown. */
  disabled?: boolean;
  class?: string;
}

export function AddFromLibrary({ addLibraryApps, disabled = false, class: cls }: AddFromLibraryProps) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button type="button" class={cls ?? 'qd-link'} disabled={disabled} onClick={() => setOpen(true)}>
        <BookmarkIcon size={14} />
        Добавить из библиотеки
      </button>
      {open && (
        <LibraryPickerDialog
          onAdd={(apps, icons) => add_picked_library_apps(addLibraryApps, apps, icons)}
          onClose={() => setOpen(false)}
        />
      )}
    </>
  );
}
