import { describe, expect, it } from 'vitest';
import { PollRest } from './poll_rest';

/** The beats (from 1) on which the poll asks, answering each question from `changes` in turn. */
function asked_on(most: number, beats: number, changes: (question: number) => boolean): number[] {
  const poll = new PollRest(most);
  const asked: number[] = [];
  for (let beat = 1; beat <= beats; beat++) {
    if (!poll.due()) continue;
    asked.push(beat);
    poll.answered(changes(asked.length));
  }
  return asked;
}

describe('a poll resting while nothing changes', () => {
  it.each([
    ['every answer changes: every beat', 8, 6, () => true, [1, 2, 3, 4, 5, 6]],
    ['nothing changes: the wait doubles up to the longest', 8, 40, () => false, [1, 3, 7, 15, 23, 31, 39]],
    ['a change after a rest brings the beat back', 8, 30, (q: number) => q === 5, [1, 3, 7, 15, 23, 24, 26, 30]],
    ['a longest wait of one beat never rests', 1, 4, () => false, [1, 2, 3, 4]],
  ])('%s', (_what, most, beats, changes, expected) => {
    expect(asked_on(most, beats, changes)).toEqual(expected);
  });
});
