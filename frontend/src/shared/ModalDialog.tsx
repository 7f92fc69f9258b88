import type { ComponentChildren } from 'preact';
import { useRef } from 'preact/hooks';
import { use_dialog_keys } from './dialog_keys';

export interface ModalDialogProps {
  label: string;
  onClose(): void;
  busy?: boolean;
  children?: ComponentChildren;
}

/** A modal dialog over a full-window scrim that keeps the keyboard inside it. */
export function ModalDialog({ label, onClose, busy = false, children }: ModalDialogProps) {
  const dialog = useRef<HTMLDivElement>(null);
  const pressedOnScrim = useRef(false);
  use_dialog_keys(dialog, onClose, busy);

  return (
    <div
      class="qd-lscrim"
      onPointerDown={(e) => {
        pressedOnScrim.current = e.target === e.currentTarget;
      }}
      // A press on the dim would take the focus off the dialog's control to the page's body, drawn
      // so until the click closes the dialog: the focus stays where it is for the keeper to give back.
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) e.preventDefault();
      }}
      onClick={(e) => {
        // A drag that began inside the dialog (selecting text, say) must not close it.
        const close = pressedOnScrim.current && e.target === e.currentTarget && !busy;
        pressedOnScrim.current = false;
        if (close) onClose();
      }}
    >
      <div ref={dialog} class="qd-lmodal" role="dialog" aria-modal="true" aria-label={label}>
        {children}
      </div>
    </div>
  );
}
