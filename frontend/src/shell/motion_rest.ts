// The endless loops of the page make the web view draw a frame many times a second; without a GPU
// that is a large part of a core while the person only waits. The root element's `data-motion` says
// who may be looking: "on" (someone is, and something happens), "quiet" (nothing changed for a
// while), "away" (another window has the keyboard) or "hidden" (the page says it cannot be seen, as
// for a minimised window). The stylesheet does the pausing (motion.css), in two kinds: the
// decorative loops (the rings, cable and dots of the phone picture, the welcome's «Ждём iPhone»
// spinner, the arrows, the journal's live pulse) pause in all three of the latter; the indicators
// that say the program is working (the spinners and the bar of unknown progress) pause only while
// hidden, since a spinner that stops while its work goes on reads as a hang. WebKitGTK tells a
// minimised window as hidden, but a window on another workspace of an X11 desktop only as one
// without the keyboard: there the spinners keep turning. Reduced motion stops them all there
// whatever this says.
//
// Where the shell says the web view paints every frame on the CPU, the root's `data-drawing` is
// "cpu" and the stylesheet runs the loops in coarser steps, so that they draw fewer frames.

export type Motion = 'on' | 'quiet' | 'away' | 'hidden';

/** Long enough for a few turns of the slowest decorative loop (the rings, 3.2 s). */
export const QUIET_AFTER_MS = 10_000;

// What a person does: any of these counts as a change, as does any change of the page itself.
const INPUT_EVENTS = ['pointerdown', 'pointermove', 'keydown', 'wheel'] as const;

function visible_change(record: MutationRecord): boolean {
  // The old value of an empty text may come as null (happy-dom reports it so).
  return record.type !== 'characterData' || (record.oldValue ?? '') !== (record.target as CharacterData).data;
}

/** Starts watching; answers the function that stops it and leaves the motion on. */
export function start_motion_rest(doc: Document = document, win: Window = window, quietAfterMs = QUIET_AFTER_MS): () => void {
  const root = doc.documentElement;
  if (win.__TEZMAR__?.cpuDrawing === true) root.dataset.drawing = 'cpu';
  let focused = doc.hasFocus();
  let quiet = false;
  let lastChange = Date.now();
  let timer: ReturnType<typeof setTimeout> | null = null;

  const apply = () => {
    const motion: Motion = doc.visibilityState === 'hidden' ? 'hidden' : !focused ? 'away' : quiet ? 'quiet' : 'on';
    if (root.dataset.motion !== motion) root.dataset.motion = motion;
  };
  const check = () => {
    timer = null;
    const left = lastChange + quietAfterMs - Date.now();
    if (left > 0) {
      timer = setTimeout(check, left);
      return;
    }
    quiet = true;
    apply();
  };
  // Cheap enough for every mutation and pointer move: a time and, only when resting, a restart.
  const changed = () => {
    lastChange = Date.now();
    if (quiet) {
      quiet = false;
      apply();
    }
    if (timer === null) timer = setTimeout(check, quietAfterMs);
  };
  const onFocus = () => {
    focused = true;
    changed();
    apply();
  };
  const onBlur = () => {
    focused = false;
    apply();
  };
  const onVisibility = () => {
    if (doc.visibilityState !== 'hidden') changed();
    apply();
  };

  // What a person can see change: elements and texts. Attributes are left out: the app list's
  // polls write the same styles and classes again every few seconds, which would keep the page
  // awake for ever, and a real change of state comes with a text. A text written again with what
  // it already says is left out too: Preact writes every empty text again on each render of its
  // parent, so any poll of the page would otherwise count as a change.
  const observer = new MutationObserver((records) => {
    if (records.some(visible_change)) changed();
  });
  observer.observe(doc.body, { childList: true, subtree: true, characterData: true, characterDataOldValue: true });
  for (const name of INPUT_EVENTS) win.addEventListener(name, changed, { capture: true, passive: true });
  win.addEventListener('focus', onFocus);
  win.addEventListener('blur', onBlur);
  doc.addEventListener('visibilitychange', onVisibility);
  changed();
  apply();

  return () => {
    observer.disconnect();
    for (const name of INPUT_EVENTS) win.removeEventListener(name, changed, { capture: true });
    win.removeEventListener('focus', onFocus);
    win.removeEventListener('blur', onBlur);
    doc.removeEventListener('visibilitychange', onVisibility);
    if (timer !== null) clearTimeout(timer);
    root.dataset.motion = 'on';
  };
}
