import { describe, expect, it } from 'vitest';
import type { LibraryVersion } from '../ipc/records';
import { is_version_id, merge_versions } from './versions';

const v = (id: string, version = '', seenAt = '2026-01-01T00:00:00.000Z'): LibraryVersion => ({ externalVersionId: id, version, seenAt });

describe('is_version_id', () => {
  it.each([
    ['123', true, 'digits'],
    ['000123', true, 'leading zeros are allowed in a sighting'],
    ['0', false, 'only zeros'],
    ['000', false, 'only zeros'],
    ['12a', false, 'a letter'],
    ['١٢٣', false, 'non-ASCII digits'],
    ['1'.repeat(20), true, '20 digits'],
    ['1'.repeat(21), false, '21 digits'],
    ['', false, 'empty'],
  ])('%s → %s (%s)', (text, ok) => {
    expect(is_version_id(text)).toBe(ok);
  });
});

describe('merge_versions', () => {
  const later = '2026-06-01T00:00:00.000Z';
  const earlier = '2025-06-01T00:00:00.000Z';

  it('stores "000123" under "123" and skips ids that are not version ids', () => {
    expect(merge_versions([], [v('000123', ' 2.0 '), v('0'), v('12a'), v('1'.repeat(21))])).toEqual([v('123', '2.0')]);
  });

  it('a repeat with an empty version keeps the text; seenAt moves only forward', () => {
    const known = [v('5', '1.5', '2026-01-01T00:00:00.000Z')];
    expect(merge_versions(known, [v('5', '', later)])).toEqual([v('5', '1.5', later)]);
    expect(merge_versions(known, [v('5', '1.6', earlier)])).toEqual([v('5', '1.6', '2026-01-01T00:00:00.000Z')]);
  });

  it('orders numerically and keeps 50: a larger new id drops the smallest, a smaller one changes nothing', () => {
    const fifty = Array.from({ length: 50 }, (_, i) => v(String(100 + i * 7)));
    const ordered = merge_versions(fifty, []);
    expect(ordered.map((x) => x.externalVersionId).slice(0, 2)).toEqual(['443', '436']);
    const bigger = merge_versions(fifty, [v('1000')]);
    expect(bigger).toHaveLength(50);
    expect(bigger[0]!.externalVersionId).toBe('1000');
    expect(bigger.some((x) => x.externalVersionId === '100')).toBe(false);
    expect(merge_versions(fifty, [v('99')])).toEqual(ordered);
  });
});
