import type { ComponentChildren } from 'preact';
import { useId, useRef } from 'preact/hooks';
import { use_dialog_keys } from '../shared/dialog_keys';
import { CrossIcon } from '../shared/icons';
// The dialogs' rules come with their frame, fetched when a dialog first opens.
import '../styles/library_dialogs.css';

export interface LibraryDialogFrameProps {
  title: string;
  onClose(): void;
  busy?: boolean;
  children?: ComponentChildren;
}

/** The frame of the library's dialogs: a modal over the whole window that keeps the keyboard. */
export function LibraryDialogFrame({ title, onClose, busy = false, children }: LibraryDialogFrameProps) {
  const dialog = useRef<HTMLDivElement>(null);
  const pressedOnOverlay = useRef(false);
  const heading = useId();
  use_dialog_keys(dialog, onClose, busy, 'control');

  return (
    <div
      class="library-overlay"
      onPointerDown={(e) => {
        pressedOnOverlay.current = e.target === e.currentTarget;
      }}
      // A press on the overlay would take the focus off the dialog's control to the page's body,
      // drawn so until the click closes the dialog: the focus stays where it is.
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) e.preventDefault();
      }}
      onClick={(e) => {
        // Only a press that started on the overlay closes: a drag out of the dialog does not.
        const close = pressedOnOverlay.current && e.target === e.currentTarget && !busy;
        pressedOnOverlay.current = false;
        if (close) onClose();
      }}
    >
      <div ref={dialog} class="library-dialog" role="dialog" aria-modal="true" aria-labelledby={heading}>
        <div class="library-dialog-head">
          <h2 id={heading}>{title}</h2>
          <button type="button" class="qd-iconbtn" aria-label="Закрыть" title="Закрыть" disabled={busy} onClick={onClose}>
            <CrossIcon size={18} />
          </button>
        </div>
        {children}
      </div>
    </div>
  );
}
