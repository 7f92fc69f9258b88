// "Добавить из библиотеки" opens the library's picker. The library screens
// build it and put it here; the transfer page draws whatever the slot holds.
import type { ComponentType } from 'preact';
import type { IconMap, TransferApp } from '../shell/pages';

export interface LibraryPickerProps {
  /** The chosen apps go into the list as added by hand (not replacing the selection). */
  onPick(apps: TransferApp[], icons: IconMap): void;
  onClose(): void;
}

let picker: ComponentType<LibraryPickerProps> | null = null;

export const library_picker_slot = {
  get: () => picker,
  set(component: ComponentType<LibraryPickerProps> | null) {
    picker = component;
  },
};
