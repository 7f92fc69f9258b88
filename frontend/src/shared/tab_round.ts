// Tab goes round the page: past its last control to its first, and Shift+Tab before its first to
// its last. The page is all the window holds, yet the web view hands the focus on to the window
// past either end, and for one press nothing has it and nothing shows where it is.
import { is_tab } from './dialog_keys';

const CONTROLS = 'button, input, select, textarea, a[href], [tabindex]';

/** The controls Tab stops at, in the order it does (the page sets no positive tabindex). */
export function tab_stops(root: ParentNode = document): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(CONTROLS)].filter(
    (el) =>
      el.tabIndex >= 0 &&
      !(el as HTMLButtonElement).disabled &&
      el.closest('[inert]') === null &&
      el.getClientRects().length > 0 &&
      getComputedStyle(el).visibility === 'visible',
  );
}

/** Keeps Tab going round for the page's life; returns the function that stops it. */
export function keep_tab_round(): () => void {
  const onKey = (e: KeyboardEvent) => {
    // A dialog's own round, or any other owner of the key, comes first.
    if (e.defaultPrevented || !is_tab(e) || e.ctrlKey || e.altKey || e.metaKey) return;
    const stops = tab_stops();
    const first = stops[0];
    const last = stops[stops.length - 1];
    if (!first || !last || document.activeElement !== (e.shiftKey ? first : last)) return;
    e.preventDefault();
    (e.shiftKey ? last : first).focus();
  };
  window.addEventListener('keydown', onKey);
  return () => window.removeEventListener('keydown', onKey);
}
