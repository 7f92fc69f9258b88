import { describe, expect, it } from 'vitest';
import { keep_same, same_answer } from './same_answer';

describe('same answer', () => {
  it.each([
    ['equal numbers', 42.7, 42.7, true],
    ['a changed percent', { appStoreId: '1', percent: 42.7 }, { appStoreId: '1', percent: 43 }, false],
    ['the same record, keys in another order', { a: 1, b: [1, { c: 'x' }] }, { b: [1, { c: 'x' }], a: 1 }, true],
    ['a nested change', { a: 1, b: [1, { c: 'x' }] }, { a: 1, b: [1, { c: 'y' }] }, false],
    ['a longer list', [1, 2], [1, 2, 3], false],
    ['a list against a record with its indices', [1], { 0: 1 }, false],
    ['a key more', { a: 1 }, { a: 1, b: null }, false],
    ['a key left undefined against a missing one', { a: 1, b: undefined }, { a: 1 }, true],
    ['null against an empty record', null, {}, false],
    ['empty text against zero', '', 0, false],
  ])('%s', (_what, a, b, same) => {
    expect(same_answer(a, b)).toBe(same);
    expect(same_answer(b, a)).toBe(same);
  });

  it('keeps the shown object for an equal answer and takes a changed one', () => {
    const shown = { transfers: [{ key: 'a', done: 2 }], next: null };
    expect(keep_same(shown, { transfers: [{ key: 'a', done: 2 }], next: null })).toBe(shown);
    const changed = { transfers: [{ key: 'a', done: 3 }], next: null };
    expect(keep_same(shown, changed)).toBe(changed);
  });
});
