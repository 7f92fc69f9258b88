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
