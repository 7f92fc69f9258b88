import { describe, expect, it } from 'vitest';
import { mark_installed } from './mark_installed';

const src = [
  { bundleId: 'a', version: '1.0' },
  { bundleId: 'b', version: '2.0' },
  { bundleId: 'c', version: '3.0' },
];
const t = (bundleId: string, version: string, extra: { isPlaceholder?: boolean; isDemoted?: boolean } = {}) => ({
  bundleId,
  version,
  isPlaceholder: false,
  isDemoted: false,
  ...extra,
});

describe('mark_installed', () => {
  it('marks nothing as known while the target list is unknown', () => {
    expect(mark_installed(src, null).map((a) => a.installed)).toEqual([null, null, null]);
  });

  const cases: Array<[string, ReturnType<typeof t>[], Array<[boolean, boolean]>]> = [
    ['the same app in the same version', [t('a', '1.0')], [[true, false], [false, false], [false, false]]],
    ['the same app in another version', [t('b', '2.1')], [[false, false], [true, true], [false, false]]],
    ['a placeholder on the target is not installed', [t('a', '1.0', { isPlaceholder: true })], [[false, false], [false, false], [false, false]]],
    ['an offloaded app is not installed either', [t('c', '9', { isDemoted: true })], [[false, false], [false, false], [false, false]]],
    ['a placeholder beside the real app does not hide it', [t('c', '1', { isPlaceholder: true }), t('c', '3.0')], [[false, false], [false, false], [true, false]]],
    ['bundle ids compare exactly', [t('A', '1.0')], [[false, false], [false, false], [false, false]]],
    ['an empty target holds nothing', [], [[false, false], [false, false], [false, false]]],
  ];
  it.each(cases)('%s', (_why, target, marks) => {
    const marked = mark_installed(src, target);
    expect(marked.map((a) => [a.installed, a.differentVersion])).toEqual(marks);
    expect(marked[0]).toMatchObject(src[0]!); // the source fields stay
  });
});
