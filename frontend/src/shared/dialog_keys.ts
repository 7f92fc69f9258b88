// Keys of modal dialogs: Escape and Tab belong to the topmost open dialog only,
// focus goes in when it opens and back where it was when it closes.
import type { RefObject } from 'preact';
import { useEffect, useRef } from 'preact/hooks';
import { COVER_PROPERTY } from './bottom_cover';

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

// The part of the window a control shows in: the dock and the toasts cover its bottom.
function in_sight(el: HTMLElement): boolean {
  const box = el.getBoundingClientRect();
  const cover = parseFloat(getComputedStyle(document.documentElement).getPropertyValue(COVER_PROPERTY)) || 0;
  return box.top >= 0 && box.bottom <= window.innerHeight - cover && box.left >= 0 && box.right <= window.innerWidth;
}

/**
 * Gives the focus back to a control: where it is in sight, without moving the page (the focus
 * coming back is no reason for the page to move); out of sight, brought to the middle of the
 * window, as a focus nobody can see is no focus.
 */
export function give_focus_back(el: HTMLElement): void {
  el.focus({ preventScroll: true });
  if (document.activeElement === el && !in_sight(el)) el.scrollIntoView({ block: 'center', inline: 'nearest' });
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
    if (open_dialogs.length === 0) hold_page();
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
      if (open_dialogs.length === 0) release_page();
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
      queueMicrotask(() => {
        const now = document.activeElement;
        if (before && before.isConnected && (now === null || now === document.body)) give_focus_back(before);
      });
    };
  }, []);
}
