import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { QUIET_AFTER_MS, start_motion_rest } from './motion_rest';

const motion = () => document.documentElement.dataset.motion;
// MutationObserver callbacks run as microtasks.
const flush = () => Promise.resolve();

let stop: (() => void) | null = null;
let focused = true;
let visibility: DocumentVisibilityState = 'visible';

beforeEach(() => {
  vi.useFakeTimers();
  focused = true;
  visibility = 'visible';
  vi.spyOn(document, 'hasFocus').mockImplementation(() => focused);
  vi.spyOn(document, 'visibilityState', 'get').mockImplementation(() => visibility);
  document.body.innerHTML = '<p id="text">Ждём iPhone</p>';
});
afterEach(() => {
  stop?.();
  stop = null;
  vi.useRealTimers();
  delete window.__TEZMAR__;
  delete document.documentElement.dataset.drawing;
});

const start = () => {
  stop = start_motion_rest();
};
const blur = () => {
  focused = false;
  window.dispatchEvent(new Event('blur'));
};
const focus = () => {
  focused = true;
  window.dispatchEvent(new Event('focus'));
};
const hide = (hidden: boolean) => {
  visibility = hidden ? 'hidden' : 'visible';
  document.dispatchEvent(new Event('visibilitychange'));
};

describe('motion rest', () => {
  it('runs while the page changes and goes quiet a while after the last change', async () => {
    start();
    expect(motion()).toBe('on');
    vi.advanceTimersByTime(QUIET_AFTER_MS - 1000);
    document.getElementById('text')!.textContent = 'iPhone найден';
    await flush();
    // The change moved the quiet time on.
    vi.advanceTimersByTime(QUIET_AFTER_MS - 1000);
    expect(motion()).toBe('on');
    vi.advanceTimersByTime(1000);
    expect(motion()).toBe('quiet');
  });

  it.each([
    ['a new element', () => document.body.append(document.createElement('div'))],
    ['a changed text', () => (document.getElementById('text')!.firstChild!.textContent = 'iPhone найден')],
    ['a pointer move', () => window.dispatchEvent(new Event('pointermove'))],
    ['a key', () => window.dispatchEvent(new Event('keydown'))],
  ])('%s wakes a quiet page', async (_what, change) => {
    start();
    vi.advanceTimersByTime(QUIET_AFTER_MS);
    expect(motion()).toBe('quiet');
    change();
    await flush();
    expect(motion()).toBe('on');
    vi.advanceTimersByTime(QUIET_AFTER_MS);
    expect(motion()).toBe('quiet');
  });

  it('stays quiet while only attributes are written again', async () => {
    // Regression: the app list's polls rewrote the same classes every few seconds and kept
    // every loop running on a page where nothing changed.
    start();
    vi.advanceTimersByTime(QUIET_AFTER_MS);
    document.getElementById('text')!.setAttribute('class', 'qd-cue on');
    await flush();
    expect(motion()).toBe('quiet');
  });

  it('stays quiet while a text is written again with what it says', async () => {
    // Regression: every render wrote the empty texts of `{error && …}` again, so the phone
    // panel's polls woke the transfer and run pages every few seconds.
    document.body.innerHTML = '<p id="text">Ждём iPhone</p><section id="notes"></section>';
    const empty = document.getElementById('notes')!.appendChild(document.createTextNode(''));
    start();
    vi.advanceTimersByTime(QUIET_AFTER_MS);
    empty.data = '';
    document.getElementById('text')!.firstChild!.textContent = 'Ждём iPhone';
    await flush();
    expect(motion()).toBe('quiet');
    empty.data = 'Не удалось прочитать iPhone';
    await flush();
    expect(motion()).toBe('on');
  });

  it('is away while another window has the keyboard, and on again when it comes back', async () => {
    start();
    blur();
    expect(motion()).toBe('away');
    // A change under a window without the keyboard still draws nothing.
    document.body.append(document.createElement('div'));
    await flush();
    expect(motion()).toBe('away');
    vi.advanceTimersByTime(QUIET_AFTER_MS);
    expect(motion()).toBe('away');
    focus();
    expect(motion()).toBe('on');
  });

  it('is hidden while the window cannot be seen, with the keyboard or without it', () => {
    // The spinners pause only then: "away" would stop them beside another window.
    start();
    hide(true);
    expect(motion()).toBe('hidden');
    blur();
    expect(motion()).toBe('hidden');
    hide(false);
    expect(motion()).toBe('away');
    focus();
    expect(motion()).toBe('on');
  });

  it('starts away in a window without the keyboard', () => {
    focused = false;
    start();
    expect(motion()).toBe('away');
  });

  it.each([
    ['a shell that paints every frame on the CPU', { desktop: true, cpuDrawing: true }, 'cpu'],
    ['a shell where WebKit chooses how to draw', { desktop: true }, undefined],
    ['a plain browser', undefined, undefined],
  ])('in %s the root asks for stepped loops only when every frame is painted on the CPU', (_where, shell, drawing) => {
    window.__TEZMAR__ = shell;
    start();
    expect(document.documentElement.dataset.drawing).toBe(drawing);
  });

  it('leaves the motion on and watches nothing once stopped', async () => {
    start();
    blur();
    stop!();
    stop = null;
    expect(motion()).toBe('on');
    vi.advanceTimersByTime(QUIET_AFTER_MS * 2);
    hide(true);
    expect(motion()).toBe('on');
  });
});
