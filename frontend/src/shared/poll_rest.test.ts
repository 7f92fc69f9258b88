import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { start_resting_poll } from './poll_rest';

const BEAT = 700;

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

/**
 * The beats (from 1) on which the poll asks over `beats` beats, answering question q from
 * `changes(q)` after `latency` ms (null: never), and how many timers fired on the way.
 */
async function asked_on(most: number, beats: number, changes: (question: number) => boolean | null, latency = 0) {
  const start = Date.now();
  const asked: number[] = [];
  const stop = start_resting_poll(BEAT, most, (answered) => {
    asked.push(Math.round((Date.now() - start) / BEAT));
    const changed = changes(asked.length);
    if (changed !== null) setTimeout(() => answered(changed), latency);
    return true;
  });
  await vi.advanceTimersByTimeAsync(beats * BEAT + BEAT / 2);
  stop();
  return asked;
}

describe('a poll resting while nothing changes', () => {
  it.each([
    ['every answer changes: every beat', 8, 6, () => true, [1, 2, 3, 4, 5, 6]],
    ['nothing changes: the wait doubles up to the longest', 8, 40, () => false, [1, 3, 7, 15, 23, 31, 39]],
    ['a change after a rest brings the beat back', 8, 30, (q: number) => q === 5, [1, 3, 7, 15, 23, 24, 26, 30]],
    ['a longest wait of one beat never rests', 1, 4, () => false, [1, 2, 3, 4]],
    ['an answer that never comes leaves the wait as it was', 8, 12, (q: number) => (q === 2 ? null : false), [1, 3, 5, 9]],
  ])('%s', async (_what, most, beats, changes, expected) => {
    expect(await asked_on(most, beats, changes)).toEqual(expected);
  });

  it('a slow answer times the next question from when the last was asked', async () => {
    // Answers take 300 ms: the questions fall on the same beats as quick ones.
    expect(await asked_on(8, 30, (q) => q === 5, 300)).toEqual([1, 3, 7, 15, 23, 24, 26, 30]);
  });

  // Guards against a resting poll waking the page on every beat to learn it is not due.
  it('while resting it sets one timer per question, not one per beat', async () => {
    const timers = vi.spyOn(globalThis, 'setTimeout');
    const asked = await asked_on(8, 40, () => false);
    // The poll's own: the first, one at each question and at most one at each answer (the test
    // delivers each answer through a timer of its own). Ticking on every beat, it woke 40 times.
    const own = timers.mock.calls.length - asked.length;
    expect(asked).toHaveLength(7);
    expect(own).toBeLessThanOrEqual(2 * 7 + 1);
  });

  it('a beat it lets pass is tried again a beat later; stopping ends it', async () => {
    const asked: number[] = [];
    let skip = true;
    const stop = start_resting_poll(BEAT, 8, (answered) => {
      if (skip) return false;
      asked.push(Date.now());
      answered(false);
      return true;
    });
    await vi.advanceTimersByTimeAsync(3 * BEAT);
    skip = false;
    await vi.advanceTimersByTimeAsync(BEAT);
    expect(asked).toHaveLength(1);
    stop();
    await vi.advanceTimersByTimeAsync(40 * BEAT);
    expect(asked).toHaveLength(1);
    expect(vi.getTimerCount()).toBe(0);
  });
});
