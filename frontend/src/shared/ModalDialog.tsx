import type { ComponentChildren } from 'preact';
import { useEffect, useRef } from 'preact/hooks';

export interface ModalDialogProps {
  label: string;
  onClose(): void;
  busy?: boolean;
  children?: ComponentChildren;
}

// Open dialogs, oldest first: keys belong to the topmost one only.
const open_dialogs: object[] = [];

const FOCUSABLE = 'button, input, select, textarea, a[href], [tabindex]:not([tabindex="-1"])';

function focusables(dialog: HTMLElement): HTMLElement[] {
  return [...dialog.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (el) => !(el as HTMLButtonElement).disabled && el.getAttribute('aria-hidden') !== 'true',
  );
}

/** A modal dialog over a full-window scrim that keeps the keyboard inside it. */
export function ModalDialog({ label, onClose, busy = false, children }: ModalDialogProps) {
  const dialog = useRef<HTMLDivElement>(null);
  const pressedOnScrim = useRef(false);
  // The key handler is installed once; it must see the latest props.
  const latest = useRef({ onClose, busy });
  latest.current = { onClose, busy };

  useEffect(() => {
    const self = {};
    open_dialogs.push(self);
    const before = document.activeElement as HTMLElement | null;
    dialog.current?.querySelector<HTMLElement>('button')?.focus();

    const onKey = (e: KeyboardEvent) => {
      const box = dialog.current;
      if (!box || open_dialogs[open_dialogs.length - 1] !== self) return;
      if (e.key === 'Escape') {
        // Caught first and kept from others: a menu under the dialog must not close too.
        e.preventDefault();
        e.stopImmediatePropagation();
        if (!latest.current.busy) latest.current.onClose();
        return;
      }
      if (e.key === 'Tab') {
        e.preventDefault();
        const items = focusables(box);
        if (items.length === 0) return;
        const at = items.indexOf(document.activeElement as HTMLElement);
        const next = e.shiftKey
          ? at <= 0
            ? items.length - 1
            : at - 1
          : at < 0 || at === items.length - 1
            ? 0
            : at + 1;
        items[next]!.focus();
      }
    };
    window.addEventListener('keydown', onKey, true);
    return () => {
      open_dialogs.splice(open_dialogs.indexOf(self), 1);
      window.removeEventListener('keydown', onKey, true);
      if (before && before.isConnected) before.focus();
    };
  }, []);

  return (
    <div
      class="qd-lscrim"
      onPointerDown={(e) => {
        pressedOnScrim.current = e.target === e.currentTarget;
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
