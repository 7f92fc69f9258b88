import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { BEAT_MS, BEATS_PER_TURN, start_status_beat } from './status_beat';

// MutationObserver callbacks run as microtasks.
const flush = () => Promise.resolve();
const root = document.documentElement;

let stop: (() => void) | null = null;
let visibility: DocumentVisibilityState = 'visible';
let reduced = false;

beforeEach(() => {
  vi.useFakeTimers();
  visibility = 'visible';
  reduced = false;
  vi.spyOn(document, 'visibilityState', 'get').mockImplementation(() => visibility);
  vi.spyOn(window, 'matchMedia').mockImplementation(
    (query: string) =>
      ({
        get matches() {
          return reduced;
        },
        media: query,
        addEventListener: () => undefined,
        removeEventListener: () => undefined,
      }) as unknown as MediaQueryList,
  );
  root.dataset.drawing = 'cpu';
  document.body.innerHTML = '<p>Ставим…</p>';
});
afterEach(() => {
  stop?.();
  stop = null;
  vi.restoreAllMocks();
  vi.useRealTimers();
  delete root.dataset.drawing;
});

const start = () => {
  stop = start_status_beat();
};
const turn = (selector: string) => document.querySelector<HTMLElement>(selector)?.style.getPropertyValue('--qd-turn');

describe('status beat', () => {
  it.each([
    ['no indicator on the page', '<p>Ставим…</p>', () => undefined],
    ['a hidden page', '<span class="qd-spin"></span>', () => (visibility = 'hidden')],
    ['reduced motion', '<span class="qd-spin"></span>', () => (reduced = true)],
    ['a page drawn by the GPU', '<span class="qd-spin"></span>', () => delete root.dataset.drawing],
  ])('runs no timer with %s', (_, html, set) => {
    document.body.innerHTML = html;
    set();
    start();
    expect(vi.getTimerCount()).toBe(0);
  });

  it('moves every indicator on one beat while one is shown, and stops once none is', async () => {
    start();
    expect(vi.getTimerCount()).toBe(0);
    document.body.innerHTML = '<span class="qd-spin"></span><button class="qd-refresh"><svg></svg></button><b class="qd-bar ind"><i></i></b>';
    await flush();
    expect(vi.getTimerCount()).toBe(1);
    const looks = new Set<string | undefined>();
    for (let i = 0; i < BEATS_PER_TURN; i += 1) {
      vi.advanceTimersByTime(BEAT_MS);
      looks.add(turn('.qd-spin'));
      expect(document.querySelector<HTMLElement>('.qd-bar.ind > i')?.style.getPropertyValue('--qd-sway')).not.toBe('');
    }
    // A whole turn in as many looks as beats.
    expect(looks.size).toBe(BEATS_PER_TURN);

    // A refresh button spins by its class: it takes the beat of the others.
    document.querySelector('.qd-refresh')?.classList.add('spinning');
    await flush();
    vi.advanceTimersByTime(BEAT_MS);
    expect(turn('.qd-refresh')).toBe(turn('.qd-spin'));

    document.body.innerHTML = '<p>Готово</p>';
    await flush();
    expect(vi.getTimerCount()).toBe(0);
  });

  it('stops while the page is hidden and goes on once it is shown', () => {
    document.body.innerHTML = '<span class="qd-spin"></span>';
    start();
    expect(vi.getTimerCount()).toBe(1);
    visibility = 'hidden';
    document.dispatchEvent(new Event('visibilitychange'));
    expect(vi.getTimerCount()).toBe(0);
    const still = turn('.qd-spin');
    vi.advanceTimersByTime(10 * BEAT_MS);
    expect(turn('.qd-spin')).toBe(still);
    visibility = 'visible';
    document.dispatchEvent(new Event('visibilitychange'));
    expect(vi.getTimerCount()).toBe(1);
    vi.advanceTimersByTime(BEAT_MS);
    expect(turn('.qd-spin')).not.toBe(still);
  });

  it('leaves no timer once stopped', () => {
    document.body.innerHTML = '<span class="qd-spin"></span>';
    start();
    stop?.();
    stop = null;
    expect(vi.getTimerCount()).toBe(0);
  });
});
