// Keys of modal dialogs: Escape and Tab belong to the topmost open dialog only,
// focus goes in when it opens and back where it was when it closes.
import type { RefObject } from 'preact';
import { useEffect, useRef } from 'preact/hooks';

// Open dialogs, oldest first.
const open_dialogs: object[] = [];

// Open drop-down menus: while one is open, Escape is its own (it closes the menu, not the dialog under it).
let escape_holders = 0;

/** Keeps Escape from the dialogs until the returned function is called. */
export function hold_escape(): () => void {
  escape_holders++;
  let held = true;
  return () => {
    if (held) escape_holders--;
    held = false;
  };
}

/**
 * Whether the key is Tab, with Shift or without. WebKitGTK names Shift+Tab after the X key a
 * keyboard sends for it (ISO_Left_Tab), which it does not know: `key` is "Unidentified" and only
 * `code` still says Tab.
 */
export function is_tab(e: KeyboardEvent): boolean {
  return e.key === 'Tab' || (e.key === 'Unidentified' && e.code === 'Tab');
}

const FOCUSABLE = 'button, input, select, textarea, a[href], [tabindex]:not([tabindex="-1"])';

export function focusables(box: HTMLElement): HTMLElement[] {
  return [...box.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (el) => !(el as HTMLButtonElement).disabled && el.getAttribute('aria-hidden') !== 'true',
  );
}

/**
 * Joins the dialog to the stack for as long as the component lives. `first`
 * chooses what takes the focus on opening: the first button, or the first
 * button or field.
 */
export function use_dialog_keys(
  box: RefObject<HTMLElement>,
  onClose: () => void,
  busy: boolean,
  first: 'button' | 'control' = 'button',
): void {
  // The key handler is installed once; it must see the latest props.
  const latest = useRef({ onClose, busy });
  latest.current = { onClose, busy };

  useEffect(() => {
    const self = {};
    open_dialogs.push(self);
    const before = document.activeElement as HTMLElement | null;
    const start = box.current;
    if (start) (first === 'button' ? start.querySelector<HTMLElement>('button') : focusables(start)[0])?.focus();

    const onKey = (e: KeyboardEvent) => {
      const dialog = box.current;
      if (!dialog || open_dialogs[open_dialogs.length - 1] !== self) return;
      if (e.key === 'Escape') {
        if (escape_holders > 0) return;
        // Caught first and kept from others: a menu under the dialog must not close too.
        e.preventDefault();
        e.stopImmediatePropagation();
        if (!latest.current.busy) latest.current.onClose();
        return;
      }
      if (is_tab(e)) {
        e.preventDefault();
        const items = focusables(dialog);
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
      // Still drawn here. A text field of the dialog holding the focus and the caret as the dialog
      // goes makes WebKit scroll the document to its end, where the dialog stood, however the
      // focus is given back: both leave the dialog before it goes.
      const dialog = box.current;
      const selection = window.getSelection();
      if (dialog && selection?.anchorNode && dialog.contains(selection.anchorNode)) selection.removeAllRanges();
      if (dialog?.contains(document.activeElement)) (document.activeElement as HTMLElement).blur();
      // After the drawing that closes the dialog: the opener may be a button that is disabled
      // while the dialog is open and enabled again further down the same drawing, and a
      // disabled button takes no focus. Unless something else took the focus meanwhile.
      // Without scrolling: the focus coming back is no reason for the page to move.
      queueMicrotask(() => {
        const now = document.activeElement;
        if (before && before.isConnected && (now === null || now === document.body)) before.focus({ preventScroll: true });
      });
    };
  }, []);
}
