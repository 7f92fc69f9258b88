// The keeper of the page's focus. Every move of the focus that the person did not make is decided
// here, in one place: a control going with its part of the page, a control hidden, disabled or made
// inert where it stands, a dialog or a popup closing, a view changing.
//
// Components declare; they never rescue the focus themselves:
// - `data-focus-key` on a control that may be drawn anew (the toolbar of a list drawn again as a
//   phone comes back, a dialog opened again, a card moved to another section): the same key is the
//   same control;
// - `data-focus-then` on a control or on a region of the page: selectors of where a focus that goes
//   with it lands, tried in their order, the control's own before its regions'. A selector that
//   matches several controls takes the one nearest the place that went, after it first (the next
//   card, else the one before);
// - `data-focus-region` on a part of the page (a dock, a section): a focus that goes with a control
//   in it lands on the control of that part nearest where it stood, before the view's start;
// - `data-focus-window` on the box of a list drawn only in part: a focus whose control left the drawn
//   part lands on the box itself, and the page does not move, so the keys go on from there;
// - `data-focus-popup` on a popup (a menu, a calendar): selectors of its opener, where a focus in it
//   goes as it closes. A press outside it on a spot that takes no focus leaves the focus where the
//   keeper puts it, not on the page's body; a press on a control gives the control the focus;
// - a dialog records its opener with `hold_place()` as it is first drawn, before anything in it moves
//   the focus, and hands it back with `give_back()` as it closes;
// - a control that changes the view asks with `focus_next_heading()`; the new view takes the focus
//   in the drawing that shows it (`take_view_focus`, `take_heading_focus`), and a focus lost
//   meanwhile lands on the start of the view shown;
// - a control whose press brings another into being (a start that draws a run's dock) owes the
//   focus to it with `owe_focus(key)`: the control drawn with that key takes it as soon as it can,
//   across a page hidden meanwhile, unless the person moves the focus first.
//
// Where a focus that went lands: on the control itself while it can still take it (drawn again in
// the same drawing, as a keyed list turned round); else on the same control drawn anew; else on the
// places its control and regions declared, from the inside out; else, in a dialog that is still
// open, on the dialog's first control, and in one that went, wherever the dialog's opener lands by
// the same rules; else on the start of the view it stood in (its heading drawn with tabindex -1 and
// shown, else its first control shown). Never on the page's body; and never behind an open modal
// dialog. A focus the person put on the body (a blur, a click on a bare spot) stays there.
//
// It acts after the drawing that made the change and before the frame: a MutationObserver's
// callback runs as a microtask once the page's script (the whole drawing, every component it
// redraws) is done, and before the browser draws. An effect after the frame would draw the body.
// A control hidden or disabled where it stands still holds the focus then: WebKit drops it only at
// its next style or layout, with no change for the observer to report, so the keeper moves it on
// before that, when a change in the attributes of the control or of a box around it leaves it
// unable to hold the focus.

import { COVER_PROPERTY } from './cover_property';

/** Where a focused control stood: enough to find its place again once it has gone. */
export interface Place {
  readonly el: HTMLElement;
  readonly key: string | null;
  /** The declared places of the control and of its regions, nearest first. */
  readonly then: readonly Then[];
  /** The view (a page's `main`) it stood in. */
  readonly view: HTMLElement | null;
  /** The modal dialog it stood in, and that dialog's opener. */
  readonly dialog: HTMLElement | null;
  readonly opener: Place | null;
  /** Where it stood in the page as it went: the neighbours its removal left. */
  anchor: Anchor | null;
}

/** A declared place: a selector, a region's nearest control, or the box of a list drawn in part. */
type Then = string | { readonly region: HTMLElement } | { readonly box: HTMLElement };

interface Anchor {
  next: Node | null;
  prev: Node | null;
}

const MODAL = '[role="dialog"][aria-modal="true"]';
const POPUP = '[data-focus-popup]';
const CONTROL =
  'button:not(:disabled), input:not(:disabled), select:not(:disabled), textarea:not(:disabled), a[href], [tabindex]:not([tabindex="-1"])';
// What a press gives the focus to: a control, or a box drawn to take it.
const FOCUSABLE = 'button, input, select, textarea, a[href], [tabindex], [contenteditable], label';

// The openers of the open dialogs, by the dialog's box.
const openers = new WeakMap<Element, Place | null>();
// Openers of dialogs closed in the drawing now ending, the latest last.
let owed: Place[] = [];
// The control that holds the focus, or held it last; null once the person took the focus away.
let last: Place | null = null;
// Openers of the open dialogs: the keeper notes where each stood if it goes while its dialog is open.
const held = new Set<Place>();
// A view change asked for the focus, for the next view to take.
let asked = false;
// The key of a control owed the focus once it is drawn and can take it.
let debt: string | null = null;
// The keeper is giving the focus: the focus it moves is no move of the person's.
let giving = false;
// A press outside an open popup on a spot that takes no focus: the focus stays where the keeper puts it.
let press_held = false;

// A declaration's selectors in their order: split at the commas that stand outside brackets and quotes.
function selectors(list: string): string[] {
  const out: string[] = [];
  let depth = 0;
  let quote = '';
  let from = 0;
  for (let i = 0; i < list.length; i++) {
    const c = list[i]!;
    if (quote) {
      if (c === quote) quote = '';
    } else if (c === '"' || c === "'") quote = c;
    else if (c === '(' || c === '[') depth++;
    else if (c === ')' || c === ']') depth--;
    else if (c === ',' && depth === 0) {
      out.push(list.slice(from, i).trim());
      from = i + 1;
    }
  }
  out.push(list.slice(from).trim());
  return out.filter((s) => s !== '');
}

// The places declared by a control and its regions, up to the dialog it stands in: past the dialog,
// the dialog's opener speaks for it.
function declared(el: HTMLElement): Then[] {
  const then: Then[] = [];
  for (let at: Element | null = el; at; at = at.parentElement) {
    const own = at.getAttribute('data-focus-then');
    if (own) then.push(...selectors(own));
    const opener = at.getAttribute('data-focus-popup');
    if (opener) then.push(...selectors(opener));
    if (at !== el && at instanceof HTMLElement) {
      if (at.hasAttribute('data-focus-window')) then.push({ box: at });
      if (at.hasAttribute('data-focus-region')) then.push({ region: at });
    }
    if (at.matches(MODAL)) break;
  }
  return then;
}

/** A selector of the control drawn with a focus key, for a declared place. */
export function key_selector(key: string): string {
  return `[data-focus-key="${key.replace(/["\\]/g, '\\$&')}"]`;
}

/** The place of a control, as it stands now. */
function place_of(el: HTMLElement): Place {
  const dialog = el.closest<HTMLElement>(MODAL);
  return {
    el,
    key: el.getAttribute('data-focus-key'),
    then: declared(el),
    view: el.closest('main'),
    dialog,
    opener: dialog ? (openers.get(dialog) ?? null) : null,
    anchor: null,
  };
}

function on_body(): boolean {
  const now = document.activeElement;
  return !now || now === document.body;
}

// Drawn where the person sees it: in the page, in no hidden or inert box, laid out (no box around it
// drawn away by a class or a style), and not made invisible. The style is read last, for the few
// that pass the rest.
function shown(el: HTMLElement): boolean {
  if (!el.isConnected || el.closest('[hidden], [inert], [aria-hidden="true"]')) return false;
  // The boxes are asked for first: that brings the page's layout up to date, which WebKit's
  // checkVisibility does not do for a part drawn in this very drawing (it answers false for it).
  if (el.getClientRects().length === 0 || (el.checkVisibility && !el.checkVisibility())) return false;
  const visibility = getComputedStyle(el).visibility;
  return visibility !== 'hidden' && visibility !== 'collapse';
}

function can_take(el: HTMLElement | null | undefined): el is HTMLElement {
  return !!el && !(el as HTMLButtonElement).disabled && shown(el);
}

/** The topmost open modal dialog: a focus may not go behind it. */
function top_dialog(): HTMLElement | null {
  const all = document.querySelectorAll<HTMLElement>(MODAL);
  for (let i = all.length - 1; i >= 0; i--) if (shown(all[i]!)) return all[i]!;
  return null;
}

/** The view shown: the first page's `main` that is. */
function shown_view(): HTMLElement | null {
  return [...document.querySelectorAll<HTMLElement>('main')].find(shown) ?? null;
}

// Whether `node` comes at or after the anchor's next neighbour in the page's order.
function after(ref: Node, node: Node): boolean {
  return ref === node || ref.contains(node) || (ref.compareDocumentPosition(node) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0;
}

/** Of the controls a selector names, the one nearest where the place stood: after it first. */
function nearest(place: Place, selector: string, within: ParentNode): HTMLElement | null {
  let found: HTMLElement[];
  try {
    found = [...within.querySelectorAll<HTMLElement>(selector)].filter((c) => c !== place.el && can_take(c));
  } catch {
    return null;
  }
  if (found.length <= 1) return found[0] ?? null;
  const next = place.anchor?.next?.isConnected ? place.anchor.next : place.el.isConnected ? place.el : null;
  if (next) return found.find((c) => after(next, c)) ?? found.filter((c) => !after(next, c)).pop() ?? null;
  const prev = place.anchor?.prev?.isConnected ? place.anchor.prev : null;
  if (prev) return found.find((c) => after(prev, c) && !prev.contains(c) && c !== prev) ?? found.filter((c) => !after(prev, c) || prev === c || prev.contains(c)).pop() ?? null;
  return found[0]!;
}

/**
 * Where a keyboard user starts in a view: its first heading drawn with tabIndex -1 that is shown, or
 * else its first control shown (a part of the view hidden while another shows leads nowhere).
 */
export function view_start(view: HTMLElement | null | undefined): HTMLElement | null {
  if (!view) return null;
  return (
    [...view.querySelectorAll<HTMLElement>('h1[tabindex="-1"], h2[tabindex="-1"]')].find(shown) ??
    [...view.querySelectorAll<HTMLElement>(CONTROL)].find(can_take) ??
    null
  );
}

/** The places a focus that went from `place` may land on, best first. */
function* landings(place: Place, within: HTMLElement | null, depth = 0): Generator<HTMLElement> {
  const root: ParentNode = within ?? document;
  yield place.el;
  if (place.key !== null) yield* root.querySelectorAll<HTMLElement>(key_selector(place.key));
  for (const then of place.then) {
    const found = typeof then === 'string' ? nearest(place, then, root) : 'box' in then ? then.box : nearest(place, CONTROL, then.region);
    if (found) yield found;
  }
  // A dialog still open keeps the focus: it is the topmost, and its first control comes last below.
  if (!place.dialog?.isConnected && place.opener && depth < 8) yield* landings(place.opener, within, depth + 1);
  for (const view of [place.view, shown_view()]) {
    if (!view?.isConnected || !shown(view)) continue;
    const start = view_start(view);
    if (start) yield start;
  }
  if (within) yield* within.querySelectorAll<HTMLElement>(CONTROL);
}

// The part of the window a control shows in: the dock and the toasts cover its bottom.
function in_sight(el: HTMLElement): boolean {
  const box = el.getBoundingClientRect();
  const cover = parseFloat(getComputedStyle(document.documentElement).getPropertyValue(COVER_PROPERTY)) || 0;
  return box.top >= 0 && box.bottom <= window.innerHeight - cover && box.left >= 0 && box.right <= window.innerWidth;
}

/**
 * Gives the focus to a control the person did not choose: where it is in sight, without moving the
 * page (the focus coming back is no reason for the page to move); out of sight, brought to the
 * middle of the window, as a focus nobody can see is no focus. The box of a list drawn in part is
 * never brought: the person is scrolling it, and it is where they are. Whether it took the focus.
 */
function give_focus_back(el: HTMLElement): boolean {
  giving = true;
  try {
    el.focus({ preventScroll: true });
  } finally {
    giving = false;
  }
  if (document.activeElement !== el) return false;
  if (!el.hasAttribute('data-focus-window') && !in_sight(el)) el.scrollIntoView({ block: 'center', inline: 'nearest' });
  return true;
}

/** Lands a focus that went from `place`; whether it found a home. */
function land(place: Place, within: HTMLElement | null): boolean {
  // A view change asked for the focus: the places the old view declared are no longer the person's.
  if (asked && !within) {
    const start = view_start(shown_view());
    if (can_take(start) && (document.activeElement === start || give_focus_back(start))) return true;
  }
  for (const el of landings(place, within)) {
    if (!can_take(el) || (within && !within.contains(el))) continue;
    if (document.activeElement === el || give_focus_back(el)) return true;
  }
  return false;
}

// Where a control that went stood: the neighbours its removal left in the page.
function note_anchor(place: Place, records: readonly MutationRecord[]): void {
  if (place.anchor || place.el.isConnected) return;
  for (const record of records) {
    if (record.type !== 'childList' || !record.target.isConnected) continue;
    for (const gone of record.removedNodes) {
      if (gone === place.el || gone.contains(place.el)) {
        place.anchor = { next: record.nextSibling, prev: record.previousSibling };
        return;
      }
    }
  }
}

// Whether the control, or a box around it, was taken out of the page in these changes (and maybe
// put back: a keyed list turned round moves its items so).
function taken_out(el: HTMLElement, records: readonly MutationRecord[]): boolean {
  for (const record of records) {
    if (record.type !== 'childList') continue;
    for (const gone of record.removedNodes) if (gone === el || gone.contains(el)) return true;
  }
  return false;
}

// Whether these changes touched the attributes of the control or of a box around it.
function touched(el: HTMLElement, records: readonly MutationRecord[]): boolean {
  for (const record of records) if (record.type === 'attributes' && record.target.contains(el)) return true;
  return false;
}

function lost(place: Place): boolean {
  return !can_take(place.el);
}

// The same control drawn anew inside a dialog, for an opener whose dialog closed as that one opened.
function drawn_anew(place: Place, within: HTMLElement): HTMLElement | null {
  if (place.key === null) return null;
  return [...within.querySelectorAll<HTMLElement>(key_selector(place.key))].find((el) => el !== place.el && can_take(el)) ?? null;
}

/** Runs once a drawing is done, before the frame. */
function keep(records: readonly MutationRecord[]): void {
  for (const place of [...held, ...owed, ...(last ? [last] : [])]) {
    for (let at: Place | null = place, depth = 0; at && depth < 8; at = at.opener, depth++) note_anchor(at, records);
  }
  if (debt !== null) {
    const due = [...document.querySelectorAll<HTMLElement>(key_selector(debt))].find(can_take);
    if (due && (document.activeElement === due || give_focus_back(due))) {
      debt = null;
      owed = [];
      return;
    }
  }
  const giving_back = owed;
  owed = [];
  if (giving_back.length > 0) {
    const top = top_dialog();
    const now = document.activeElement as HTMLElement | null;
    if (on_body()) {
      for (let i = giving_back.length - 1; i >= 0; i--) if (land(giving_back[i]!, top)) return;
    } else if (top && now && top.contains(now)) {
      // A dialog drawn in the same drawing took the focus as it opened: the opener takes it back only
      // where it is drawn anew inside that dialog (a dialog opened again as the one it sent the
      // person to closes). Anywhere else, something else took the focus meanwhile, and keeps it.
      for (let i = giving_back.length - 1; i >= 0; i--) {
        const anew = drawn_anew(giving_back[i]!, top);
        if (anew) {
          give_focus_back(anew);
          return;
        }
      }
    }
    return;
  }
  const now = document.activeElement as HTMLElement | null;
  if (now && now !== document.body) {
    // Hidden, disabled or made inert where it stands, it still holds the focus until WebKit's next
    // style: it goes on now, in this drawing, beside where it stood.
    if (touched(now, records) && !can_take(now)) land(last?.el === now ? last : place_of(now), top_dialog());
    return;
  }
  if (!last) return;
  if (!lost(last)) {
    // Taken out and put back in one drawing, it is still the person's place; left standing, the
    // person let go of it.
    if (taken_out(last.el, records)) give_focus_back(last.el);
    else last = null;
    return;
  }
  land(last, top_dialog());
}

let observer: MutationObserver | null = null;

// Started once, as the module loads: the keeper must have seen the focus before any part moves it.
function keep_focus(): void {
  if (observer || typeof document === 'undefined' || typeof MutationObserver === 'undefined') return;
  document.addEventListener(
    'focusin',
    (e) => {
      const el = e.target;
      if (!(el instanceof HTMLElement) || el === document.body) return;
      last = place_of(el);
      // The person moved the focus: what was owed to a control or a view not drawn yet is theirs to
      // give now.
      if (!giving) {
        debt = null;
        asked = false;
      }
    },
    true,
  );
  // A press on a control that takes no focus from it (a browser that leaves it where it was) still
  // puts the person's place there: a dialog it opens goes back to it.
  document.addEventListener(
    'click',
    (e) => {
      const control = e.target instanceof Element ? e.target.closest<HTMLElement>(CONTROL) : null;
      if (control && control !== document.activeElement) last = place_of(control);
    },
    true,
  );
  // A press outside an open popup closes it, and the focus in it goes where the popup declared, in
  // the drawing that closes it. The press's own default would then put the focus on the page's body
  // where it pressed on a spot that takes none: that default is refused. A press on a control gives
  // that control the focus, as any press does.
  document.addEventListener(
    'pointerdown',
    (e) => {
      const target = e.target instanceof Element ? e.target : null;
      press_held =
        !!target &&
        !target.closest(FOCUSABLE) &&
        [...document.querySelectorAll<HTMLElement>(POPUP)].some((popup) => !popup.contains(target) && shown(popup));
    },
    true,
  );
  document.addEventListener(
    'mousedown',
    (e) => {
      if (press_held) e.preventDefault();
      press_held = false;
    },
    true,
  );
  document.addEventListener(
    'focusout',
    (e) => {
      const el = e.target;
      if (e.relatedTarget || !last || el !== last.el) return;
      // Judged once the task that took the focus is done: a control still standing and able to
      // hold it was let go of (a click on a bare spot, a blur), and the body is where the person
      // wants the focus; one removed or disabled meanwhile lost it, and one taken out and put
      // back (a keyed list turned round) is still the person's place, which the changes not yet
      // reported show.
      queueMicrotask(() => {
        const records = observer?.takeRecords() ?? [];
        if (records.length > 0) keep(records);
        if (last && last.el === el && on_body() && !lost(last)) last = null;
      });
    },
    true,
  );
  observer = new MutationObserver(keep);
  observer.observe(document.documentElement, {
    subtree: true,
    childList: true,
    attributes: true,
    // What can leave a control standing yet unable to hold the focus: its own state, or a box
    // around it hidden, made inert, or drawn away by a class or a style.
    attributeFilter: ['disabled', 'hidden', 'inert', 'class', 'style'],
  });
}

/**
 * The opener of a dialog drawn now: the control that holds the focus, or, when that went in this
 * very drawing (the dialog that opened this one closing), the control that held it last.
 */
export function hold_place(): Place | null {
  const now = document.activeElement as HTMLElement | null;
  if (now && now !== document.body) return place_of(now);
  return last;
}

/** Joins an open dialog's box to its opener, so that a focus in it knows where to go once it goes. */
export function dialog_opened(box: HTMLElement, opener: Place | null): void {
  openers.set(box, opener);
  if (opener) held.add(opener);
}

/** The dialog closes in this drawing: the focus goes back to its opener's place once it is drawn. */
export function give_back(opener: Place | null): void {
  if (!opener) return;
  held.delete(opener);
  owed.push(opener);
}

/** Called by the control that changes the view, before the change is drawn. */
export function focus_next_heading(): void {
  asked = true;
}

/**
 * Called by a control whose press brings another into being, before the change is drawn: the
 * control drawn with `data-focus-key` equal to `key` takes the focus as soon as it can, unless the
 * person moves the focus first.
 */
export function owe_focus(key: string): void {
  debt = key;
}

/** Gives the focus to the heading (drawn with tabIndex -1) if a view change asked for it. */
export function take_heading_focus(heading: HTMLElement | null): void {
  if (!asked || !can_take(heading)) return;
  asked = false;
  heading.focus();
}

/**
 * For a view whose heading changes with what it shows: gives the focus to its first heading drawn
 * with tabIndex -1 and shown, or else to its first control shown, if a view change asked for it.
 */
export function take_view_focus(view: HTMLElement | null): void {
  if (!asked) return;
  const target = view_start(view);
  if (!target) return;
  target.focus();
  if (document.activeElement === target) asked = false;
}

/**
 * For a control that goes with the box it stands in as the person presses it (a retry that
 * replaces its failure, a filter's clear, a dock that empties): if the focus is inside `from`, it
 * moves on to `next` before the box goes. A focus held elsewhere stays where it is.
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

keep_focus();
