import { describe, expect, it } from 'vitest';
import { glyph_shape } from './PhoneGlyph';
import { header_wrapped, join_more, join_refresh, page_query, silent_limit } from './page_state';
import type { TransfersPage } from './records';
import { summary } from './test_records';

const page = (keys: string[], over: Partial<TransfersPage> = {}): TransfersPage => ({
  transfers: keys.map((key) => summary({ key })),
  days: { '2026-03-05': keys.length },
  total: keys.length,
  next: null,
  unreadable: 0,
  any: true,
  ...over,
});
const keys = (p: TransfersPage) => p.transfers.map((t) => t.key);
const many = (n: number, from = 0) => Array.from({ length: n }, (_, i) => 'k' + (from + i));

describe('page_query', () => {
  const anna = { email: 'Anna.Petrova@example.com', fp: 'fp-anna' };
  const cases: Array<[string, typeof anna | null, string | null, string]> = [
    ['anna.petrova@', anna, 'fp-anna', 'part of the signed-in address'],
    ['  ANNA.P@ ', null, null, 'nobody signed in'],
    ['petrova@exam', anna, 'fp-anna', 'the middle of the address'],
    ['boris@', anna, null, 'another address'],
    ['anna', anna, null, 'no "@": a plain text search'],
  ];
  it.each(cases)('%j → %s (%s)', (search, account, fp) => {
    expect(page_query({ from: '2026-03-01', to: '2026-03-05' }, search, account)).toEqual({ from: '2026-03-01', to: '2026-03-05', q: search, accountFp: fp });
  });
});

describe('silent_limit', () => {
  const cases: Array<[number | null, number]> = [[null, 20], [3, 20], [45, 45], [100, 100], [140, 100]];
  it.each(cases)('%s shown → %i', (n, limit) => expect(silent_limit(n === null ? null : page(many(n)))).toBe(limit));
});

describe('join_more', () => {
  it('adds only transfers not shown yet and overwrites the days', () => {
    const shown = page(['a', 'b'], { next: 'b', total: 4, days: { '2026-03-05': 2, '2026-03-04': 1 } });
    const joined = join_more(shown, page(['b', 'c', 'd'], { days: { '2026-03-04': 3 }, total: 4 }));
    expect(keys(joined)).toEqual(['a', 'b', 'c', 'd']);
    expect(joined.days).toEqual({ '2026-03-05': 2, '2026-03-04': 3 });
    expect(joined.next).toBeNull();
  });
});

describe('join_refresh', () => {
  // The fault: a refresh limited to 100 cut a list of 140 back to 100 on every live tick.
  it('keeps what a 100-transfer refresh did not bring, with the earlier next key', () => {
    const shown = page(many(140), { next: 'k139', total: 160 });
    const answer = page(['new', ...many(99)], { next: 'k98', total: 161 });
    const joined = join_refresh(shown, answer, 100);
    expect(joined.transfers).toHaveLength(141);
    expect(keys(joined).slice(0, 3)).toEqual(['new', 'k0', 'k1']);
    expect(keys(joined).at(-1)).toBe('k139');
    expect(joined.next).toBe('k139');
    expect(joined.total).toBe(161);
  });
  it('takes the answer as it is when it covers what was shown', () => {
    const answer = page(many(30), { next: 'k29' });
    expect(join_refresh(page(many(30)), answer, 30)).toBe(answer);
    expect(join_refresh(null, answer, 20)).toBe(answer);
  });
});

describe('header_wrapped', () => {
  const cases: Array<[number, boolean]> = [[700, false], [520, false], [519, true], [300, true]];
  // 520 − 200 − 28 = 292 = 2 × 139 + 14: still fits.
  it.each(cases)('header %i px', (header, wrapped) => expect(header_wrapped({ header, title: 200, button: 139 })).toBe(wrapped));
});

describe('PhoneGlyph shapes', () => {
  const cases: Array<[string, string]> = [
    ['iPhone 8', 'home'], ['iPhone 7 Plus', 'home'], ['iPhone 6s', 'home'], ['iPhone SE (2-го поколения)', 'home'],
    ['iPhone 16e', 'notch'], ['iPhone 15', 'island'], ['iPhone 19 Pro', 'island'], ['iPhone 21', 'island'],
    ['iPhone Air', 'island'], ['iPhone 14 Pro Max', 'island'], ['iPhone 14', 'notch'], ['iPhone X', 'notch'],
    ['iPhone 13 mini', 'notch'], ['iPhone', 'notch'], ['Телефон Анны', 'notch'],
  ];
  it.each(cases)('%s → %s', (name, shape) => expect(glyph_shape(name)).toBe(shape));
});
