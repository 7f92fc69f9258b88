import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { AppIcon, IconItem, SeenApp } from '../ipc/records';
import { app, NEW, OLD, stub } from '../../tests/support/phones';
import { IconWork, type IconApi } from './icon_work';
import type { PhoneScan } from './phone_view';
import type { StoreStatuses } from './store_states';

const PNG = (n: string) => `data:image/png;base64,${n}`;

function api(answer: (udid: string, id: string) => string | null) {
  const reads: Array<[string, string[]]> = [];
  const reports: Array<[string, SeenApp[]]> = [];
  const uploads: IconItem[][] = [];
  const calls: IconApi & { wanted: string[]; failing: string[] } = {
    wanted: [],
    failing: [],
    get_app_icons: async (udid, ids) => {
      reads.push([udid, ids]);
      return ids.map((bundleId): AppIcon => ({ bundleId, dataUrl: answer(udid, bundleId) }));
    },
    catalog_report: async (udid, apps) => {
      reports.push([udid, apps]);
      return calls.wanted;
    },
    catalog_icons: async (items) => {
      uploads.push(items);
      return { accepted: items.length, failed: items.map((i) => i.bundleId).filter((id) => calls.failing.includes(id)) };
    },
  };
  return { calls, reads, reports, uploads };
}

const scans = (entries: Array<[typeof OLD, PhoneScan['apps']]>): Record<string, PhoneScan> =>
  Object.fromEntries(entries.map(([device, apps]) => [device.udid, { device, apps }]));
const gone = (ids: string[]): StoreStatuses =>
  Object.assign({}, ...ids.map((id) => ({ [`ru:${id}`]: { appStoreId: id, country: 'ru', status: 'notFound', checkedAt: 1 }, [`us:${id}`]: { appStoreId: id, country: 'us', status: 'notFound', checkedAt: 1 } })));

let works: IconWork[] = [];
const make = (a: IconApi) => {
  const w = new IconWork(a);
  works.push(w);
  return w;
};
beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  for (const w of works) w.close();
  works = [];
  vi.useRealTimers();
});

describe('icon reading pass', () => {
  it('reads the target first, then the source, in batches of 16, each app from one phone only', async () => {
    const target = Array.from({ length: 20 }, (_, i) => stub(`t${i}`, `T${i}`, String(100 + i)));
    const source = [app('t0', 'T0', '100'), app('s1', 'S1', '201')];
    const a = api((_u, id) => PNG(id));
    const w = make(a.calls);
    w.setScans(scans([[OLD, source], [NEW, target]]), () => {});
    await w.readPass([NEW.udid, OLD.udid], [...target, ...source].map((x) => x.bundleId));
    expect(a.reads.map(([u, ids]) => [u === NEW.udid ? 'target' : 'source', ids.length])).toEqual([
      ['target', 16],
      ['target', 4],
      ['source', 1],
    ]);
    expect(w.state.reading).toBe(false);
    // Everything asked: a second pass asks nothing.
    await w.readPass([NEW.udid, OLD.udid], ['t0', 's1']);
    expect(a.reads).toHaveLength(3);
  });

  it('the generic picture two placeholders share is withdrawn from both; a library icon comes back', async () => {
    const target = [stub('p1', 'P1', '1'), stub('p2', 'P2', '2'), app('real', 'Real', '3')];
    const a = api((_u, id) => (id === 'real' ? PNG('real') : PNG('blank')));
    const w = make(a.calls);
    w.seedLibrary({ p2: PNG('library') });
    w.setScans(scans([[NEW, target]]), () => {});
    await w.readIcons(NEW.udid, ['p1']);
    expect(w.state.icons.p1).toBe(PNG('blank'));
    await w.readIcons(NEW.udid, ['p2', 'real']);
    expect(w.state.icons).toEqual({ p2: PNG('library'), real: PNG('real') });
    expect(w.state.failed).toBe(true);
  });

  it('a failed read shows the note; "Повторить" asks everything again', async () => {
    const a = api(() => PNG('x'));
    const w = make(a.calls);
    a.calls.get_app_icons = async () => {
      throw { code: 'device', message: 'Не удалось прочитать иконки.' };
    };
    w.setScans(scans([[NEW, [stub('p1', 'P1', '1')]]]), () => {});
    await w.readPass([NEW.udid], ['p1']);
    expect([w.state.error, w.state.reading]).toEqual(['Не удалось прочитать иконки.', false]);
    w.retry();
    expect([w.state.error, w.state.retry]).toEqual(['', 1]);
  });

  it('45 s after a phone\'s first scan its missing icons are asked once more', async () => {
    let lates = 0;
    const a = api(() => null);
    const w = make(a.calls);
    const s = scans([[NEW, [stub('p1', 'P1', '1')]]]);
    w.setScans(s, () => lates++);
    await w.readPass([NEW.udid], ['p1']);
    await w.readPass([NEW.udid], ['p1']);
    expect(a.reads).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(44_999);
    expect(lates).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(lates).toBe(1);
    await w.readPass([NEW.udid], ['p1']);
    expect(a.reads).toHaveLength(2);
    // Only one timer per phone: a later scan of the same phone starts no second retry.
    w.setScans({ ...s }, () => lates++);
    await vi.advanceTimersByTimeAsync(45_000);
    expect(lates).toBe(1);
  });

  // Guards against the late retry drawing a page at rest again when it has nothing to ask.
  it.each([
    { why: 'every icon came', answer: () => PNG('x'), wanted: [], throws: false, late: 0 },
    { why: 'an icon did not come', answer: (_u: string, id: string) => (id === 'p2' ? null : PNG(id)), wanted: [], throws: false, late: 1 },
    { why: 'a read failed outright', answer: () => PNG('x'), wanted: [], throws: true, late: 1 },
    { why: 'the service still waits for an icon of the phone', answer: () => PNG('x'), wanted: ['p1'], throws: false, late: 1 },
  ])('the late retry asks again only when something is left: $why', async ({ answer, wanted, throws, late }) => {
    let lates = 0;
    const a = api(answer);
    a.calls.wanted = wanted;
    if (throws) {
      a.calls.get_app_icons = async () => {
        throw { code: 'device', message: 'Не удалось прочитать иконки.' };
      };
    }
    const w = make(a.calls);
    const s = scans([[OLD, [app('p1', 'P1', '11'), app('p2', 'P2', '12')]]]);
    w.setScans(s, () => lates++);
    await w.readPass([OLD.udid], ['p1', 'p2']);
    await w.reportSightings(s, gone(['11', '12']));
    await vi.advanceTimersByTimeAsync(45_000);
    expect(lates).toBe(late);
  });
  // The fault: the late retry's pass took the note on the missing icons away and drew it back,
  // waking the page's loops at rest though nothing new came.
  it.each([
    { why: 'nothing comes this time either', icon: null, error: false, note: true },
    { why: 'the icon comes', icon: PNG('p1'), error: false, note: false },
    { why: 'a read that failed outright reads well', icon: PNG('p1'), error: true, note: false },
  ])('the late retry keeps the note while it asks again: $why', async ({ icon, error, note }) => {
    const a = api(() => null);
    const w = make(a.calls);
    const noted = () => !w.state.reading && (w.state.error !== '' || w.state.failed);
    if (error) {
      a.calls.get_app_icons = async () => {
        throw { code: 'device', message: 'Не удалось прочитать иконки.' };
      };
    }
    const s = scans([[NEW, [stub('p1', 'P1', '1')]]]);
    w.setScans(s, () => void w.readPass([NEW.udid], ['p1']));
    await w.readPass([NEW.udid], ['p1']);
    expect(noted()).toBe(true);
    let answer!: () => void;
    a.calls.get_app_icons = (_udid, ids) =>
      new Promise((resolve) => (answer = () => resolve(ids.map((bundleId) => ({ bundleId, dataUrl: icon })))));
    await vi.advanceTimersByTimeAsync(45_000);
    expect(answer).toBeTypeOf('function');
    expect(noted()).toBe(true);
    answer();
    await vi.advanceTimersByTimeAsync(0);
    expect(noted()).toBe(note);
    // «Повторить» still takes the note away while its pass reads.
    if (!note) return;
    a.calls.get_app_icons = () => new Promise(() => {});
    w.retry();
    void w.readPass([NEW.udid], ['p1']);
    expect(noted()).toBe(false);
  });
});

describe('catalog report and icon upload', () => {
  it('reports a phone once per app set; not the apps a storefront still offers', async () => {
    const a = api(() => null);
    const w = make(a.calls);
    const s = scans([[OLD, [app('x', 'X', '11'), app('y', 'Y', '12')]]]);
    await w.reportSightings(s, gone(['11']));
    await w.reportSightings(s, gone(['11']));
    expect(a.reports.map(([, apps]) => apps.map((x) => x.bundleId))).toEqual([['x']]);
    await w.reportSightings(s, gone(['11', '12']));
    expect(a.reports).toHaveLength(2);
  });

  it('uploads the icons the service asks for; a first failure is tried once more, a second is not', async () => {
    const a = api((_u, id) => PNG(id));
    a.calls.wanted = ['x', 'y'];
    a.calls.failing = ['y'];
    const w = make(a.calls);
    const s = scans([[OLD, [app('x', 'X', '11'), app('y', 'Y', '12')]]]);
    w.setScans(s, () => {});
    await w.reportSightings(s, gone(['11', '12']));
    await w.uploadIcons();
    await w.uploadIcons();
    await w.uploadIcons();
    expect(a.uploads.map((batch) => batch.map((i) => i.bundleId))).toEqual([['x', 'y'], ['y']]);
    expect(w.hasIconRequests()).toBe(false);
    // The icons were read from the phone for the upload, once.
    expect(a.reads).toEqual([[OLD.udid, ['x', 'y']]]);
  });
});
