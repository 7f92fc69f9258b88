import type { IconMap, TransferApp } from '../shell/pages';
import { LibraryDialogFrame } from './LibraryDialogFrame';
import { LibraryPage } from './LibraryPage';

export interface LibraryPickerDialogProps {
  onAdd(apps: TransferApp[], icons: IconMap): void;
  onClose(): void;
}

/** The library in selection mode over the transfer page: its chosen apps join the transfer. */
export function LibraryPickerDialog({ onAdd, onClose }: LibraryPickerDialogProps) {
  return (
    <LibraryDialogFrame title="Библиотека приложений" onClose={onClose}>
      <LibraryPage
        selectionMode
        onChooseApps={onClose}
        onInstall={(apps, icons) => {
          onAdd(apps, icons);
          onClose();
        }}
      />
    </LibraryDialogFrame>
  );
}
