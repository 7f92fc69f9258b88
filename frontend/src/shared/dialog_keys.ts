// Keys of modal dialogs: Escape and Tab belong to the topmost open dialog only, the focus goes in
// when it opens, and the focus keeper gives it back to the opener when it closes.
import type { RefObject } from 'preact';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { dialog_opened, give_back, hold_place } from './focus_keeper';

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

/**
 * Holds the page behind still while a modal dialog is open: neither the wheel over the dim nor
 * Space, PageDown or the arrows with the focus on the body may move it, or the control that gets
 * the focus back when the dialog closes may have gone out of sight. The root stops scrolling
 * altogether, keeping its place; the dialog's own boxes scroll as before.
 */
function hold_page(): void {
  const root = document.documentElement;
  // A scroll bar that takes room keeps it, so the page behind does not widen under the dim.
  const bar = window.innerWidth - root.clientWidth;
  root.style.overflow = 'hidden';
  if (bar > 0) root.style.setProperty('scrollbar-gutter', 'stable');
}

function release_page(): void {
  const root = document.documentElement;
  root.style.removeProperty('overflow');
  root.style.removeProperty('scrollbar-gutter');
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

  // The opener, read as the dialog is first drawn: before anything in it moves the focus.
  const [opener] = useState(hold_place);

  // In the drawing that shows the dialog: no frame with the focus left behind its dim. A focus
  // already inside (the opener's place drawn anew in it) stays where it is.
  useLayoutEffect(() => {
    const self = {};
    if (open_dialogs.length === 0) hold_page();
    open_dialogs.push(self);
    const start = box.current;
    if (start) {
      dialog_opened(start, opener);
      if (!start.contains(document.activeElement)) (first === 'button' ? start.querySelector<HTMLElement>('button') : focusables(start)[0])?.focus();
    }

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
      if (open_dialogs.length === 0) release_page();
      window.removeEventListener('keydown', onKey, true);
      // Still drawn here. A text field of the dialog holding the focus and the caret as the dialog
      // goes makes WebKit scroll the document to its end, where the dialog stood, however the
      // focus is given back: both leave the dialog before it goes.
      const dialog = box.current;
      const selection = window.getSelection();
      if (dialog && selection?.anchorNode && dialog.contains(selection.anchorNode)) selection.removeAllRanges();
      if (dialog?.contains(document.activeElement)) (document.activeElement as HTMLElement).blur();
      give_back(opener);
    };
  }, []);
}
