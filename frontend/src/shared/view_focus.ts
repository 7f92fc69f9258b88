// The keyboard focus when one view replaces another: the control that made the change
// leaves with the old view, and the focus would fall to the page's body, from where a
// keyboard user starts again at the top. The new view's heading takes it instead.

let asked = false;

/** Called by the control that changes the view, before the change is drawn. */
export function focus_next_heading(): void {
  asked = true;
}

/** Gives the focus to the heading (drawn with tabIndex -1) if a view change asked for it. */
export function take_heading_focus(heading: HTMLElement | null): void {
  if (!asked || !heading) return;
  asked = false;
  heading.focus();
}

/**
 * For a view that gives the focus itself, to a control that may not take it at once: whether a
 * view change asked for the focus. Answers true once per request.
 */
export function take_focus_request(): boolean {
  const was = asked;
  asked = false;
  return was;
}

const CONTROL = 'button:not(:disabled), input:not(:disabled), select:not(:disabled), textarea:not(:disabled), a[href], [tabindex]:not([tabindex="-1"])';

/**
 * For a view whose heading changes with what it shows: gives the focus to its first heading drawn
 * with tabIndex -1, or else to its first control, if a view change asked for it.
 */
export function take_view_focus(view: HTMLElement | null): void {
  if (!asked) return;
  const target = view_start(view);
  if (!target) return;
  asked = false;
  target.focus();
}

/** Where a keyboard user starts in a view: its first heading drawn with tabIndex -1, or else its first control shown. */
export function view_start(view: HTMLElement | null | undefined): HTMLElement | null {
  if (!view) return null;
  return (
    view.querySelector<HTMLElement>('h1[tabindex="-1"], h2[tabindex="-1"]') ??
    [...view.querySelectorAll<HTMLElement>(CONTROL)].find((el) => el.getClientRects().length > 0) ??
    null
  );
}

/**
 * For a control that goes with the box it stands in (a retry that replaces its failure, a filter's
 * clear, a dock that empties): if the focus is inside `from`, it moves on to `next` before the box
 * goes, rather than falling to the page's body. A focus held elsewhere stays where it is.
 */
export function pass_focus(from: Element | null | undefined, next: HTMLElement | null | undefined): void {
  const now = document.activeElement;
  if (!from || !next || !now || !from.contains(now)) return;
  next.focus();
}

/**
 * For a control that goes and leaves nothing to take its place: the first control shown after `el`
 * in the page's order, where Tab would have gone, or else the last one before it.
 */
export function control_near(el: Element | null | undefined): HTMLElement | null {
  if (!el) return null;
  const shown = [...(el.closest('main') ?? document.body).querySelectorAll<HTMLElement>(CONTROL)].filter(
    (c) => !el.contains(c) && c.getClientRects().length > 0,
  );
  const after = shown.find((c) => el.compareDocumentPosition(c) & Node.DOCUMENT_POSITION_FOLLOWING);
  return after ?? shown.filter((c) => el.compareDocumentPosition(c) & Node.DOCUMENT_POSITION_PRECEDING).pop() ?? null;
}
