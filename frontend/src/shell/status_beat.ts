// Where every frame is painted on the CPU (the root's data-drawing="cpu", shell/motion_rest.ts),
// a running CSS animation makes WebKitGTK repaint at its full frame rate whatever steps() the
// animation takes: one spinner and the bar of unknown progress cost seconds of CPU a half-minute.
// There the status indicators run no animation; this one page timer moves them all, a few looks
// a second and all on the same beat, by writing where they are in their turn to their own style
// (motion.css draws them from --qd-turn and --qd-sway). The timer runs only while an indicator is
// on the page and the page can be seen, and never under reduced motion, where they stand still.

/** Elements that carry the beat; a refresh button's icon takes it from its button. */
export const STATUS_INDICATORS = '.spinning, .qd-spin, .qd-bar.ind > i';

/** Looks per turn of a spinner; the bar goes across in as many and comes back in as many. */
export const BEATS_PER_TURN = 8;
/** One look; a turn takes a second, as the smooth spinners' does. */
export const BEAT_MS = 1000 / BEATS_PER_TURN;

const REDUCED = '(prefers-reduced-motion: reduce)';

function ease_in_out(x: number): number {
  return x < 0.5 ? 2 * x * x : 1 - 2 * (1 - x) * (1 - x);
}

/** Starts watching; answers the function that stops it. */
export function start_status_beat(doc: Document = document, win: Window = window): () => void {
  const root = doc.documentElement;
  const reduced = typeof win.matchMedia === 'function' ? win.matchMedia(REDUCED) : null;
  let beat = 0;
  let timer: ReturnType<typeof setInterval> | null = null;

  const draw = () => {
    const turn = String((beat % BEATS_PER_TURN) / BEATS_PER_TURN);
    const leg = beat % (2 * BEATS_PER_TURN);
    const across = leg <= BEATS_PER_TURN ? leg : 2 * BEATS_PER_TURN - leg;
    const sway = ease_in_out(across / BEATS_PER_TURN).toFixed(3);
    for (const el of doc.querySelectorAll<HTMLElement>(STATUS_INDICATORS)) {
      el.style.setProperty('--qd-turn', turn);
      el.style.setProperty('--qd-sway', sway);
    }
  };
  const tick = () => {
    beat += 1;
    if (doc.querySelector(STATUS_INDICATORS) === null) {
      update();
      return;
    }
    draw();
  };
  const update = () => {
    const run =
      root.dataset.drawing === 'cpu' &&
      doc.visibilityState !== 'hidden' &&
      reduced?.matches !== true &&
      doc.querySelector(STATUS_INDICATORS) !== null;
    if (run && timer === null) {
      // A new indicator shows where the others are at once, not a blank first beat later.
      draw();
      timer = setInterval(tick, BEAT_MS);
    } else if (!run && timer !== null) {
      clearInterval(timer);
      timer = null;
    }
  };

  // Indicators come and go as elements and as classes (a refresh button spins by its class); the
  // root's data-drawing may come after the start. Styles are left out: the beat writes them.
  const observer = new MutationObserver(update);
  observer.observe(root, { childList: true, subtree: true, attributes: true, attributeFilter: ['class', 'data-drawing'] });
  doc.addEventListener('visibilitychange', update);
  reduced?.addEventListener?.('change', update);
  update();

  return () => {
    observer.disconnect();
    doc.removeEventListener('visibilitychange', update);
    reduced?.removeEventListener?.('change', update);
    if (timer !== null) clearInterval(timer);
    timer = null;
  };
}
