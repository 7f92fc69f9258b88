import { describe, expect, it } from 'vitest';
import { card_window, type GridGeometry } from './card_window';

// 6 columns, rows of 200 px with the gap, a window of 900 px: a screen is 5 rows.
const at = (top: number): GridGeometry => ({ columns: 6, pitch: 200, top, viewport: 900 });

describe('card_window', () => {
  const cases: Array<[string, number, GridGeometry, { from: number; to: number; above: number; below: number }]> = [
    ['the grid starts in the window: its first two screens', 3000, at(300), { from: 0, to: 60, above: 0, below: 490 * 200 }],
    ['scrolled into the middle (rows 100–104 show): a screen above and below', 3000, at(-20_000), { from: 95 * 6, to: 110 * 6, above: 95 * 200, below: 390 * 200 }],
    ['a few pixels further draws the same rows', 3000, at(-20_050), { from: 95 * 6, to: 110 * 6, above: 95 * 200, below: 390 * 200 }],
    ['at the end: the last row may be short', 3000, at(-100_000 + 900), { from: 490 * 6, to: 3000, above: 490 * 200, below: 0 }],
    ['a grid still below the window: its first screen or two', 3000, at(2000), { from: 0, to: 30, above: 0, below: 495 * 200 }],
    ['a grid scrolled past: its last row only', 3000, at(-200_000), { from: 499 * 6, to: 3000, above: 499 * 200, below: 0 }],
    ['a short list is drawn whole', 10, at(0), { from: 0, to: 10, above: 0, below: 0 }],
  ];
  it.each(cases)('%s', (_why, count, geometry, expected) => {
    expect(card_window(count, geometry)).toEqual(expected);
  });
});
