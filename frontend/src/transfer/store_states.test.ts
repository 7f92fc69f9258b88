import { describe, expect, it } from 'vitest';
import type { StoreAvailability } from '../ipc/records';
import { app, stub } from '../../tests/support/phones';
import {
  catalog_report_apps,
  catalog_report_key,
  drop_blank_icons,
  new_blank_state,
  seen_device_of,
  split_icon_requests,
  store_countries,
  store_state,
  type StoreStatuses,
} from './store_states';

type S = StoreAvailability['status'] | undefined;
const statuses = (id: string, ru: S, us: S): StoreStatuses => {
  const out: Record<string, StoreAvailability> = {};
  if (ru) out[`ru:${id}`] = { appStoreId: id, country: 'ru', status: ru, checkedAt: 1 };
  if (us) out[`us:${id}`] = { appStoreId: id, country: 'us', status: us, checkedAt: 1 };
  return out;
};

describe('store_state', () => {
  const cases: Array<[string, boolean, S, S, string, string[] | null]> = [
    // why, target placeholder, ru, us, state, store_countries
    ['no answer yet', false, undefined, undefined, 'pending', null],
    ['ru offers it', false, 'available', undefined, 'store', null],
    ['us offers it though ru does not', false, 'notFound', 'available', 'store', ['us']],
    ['ru failed', false, 'unknown', undefined, 'unknown', null],
    ['ru has not found it, us not asked yet', false, 'notFound', undefined, 'pending', null],
    ['missing from both', false, 'notFound', 'notFound', 'miss', []],
    ['ru missing, us failed', false, 'notFound', 'unknown', 'unknown', null],
    ['a placeholder waits for both answers', true, 'notFound', undefined, 'pending', null],
    ['a placeholder offered in us', true, 'notFound', 'available', 'store', ['us']],
    ['a placeholder missing from both', true, 'notFound', 'notFound', 'miss', []],
    ['a placeholder with one failed answer', true, 'unknown', 'notFound', 'unknown', null],
    ['offered in both', true, 'available', 'available', 'store', ['ru', 'us']],
  ];
  it.each(cases)('%s', (_why, placeholder, ru, us, state, countries) => {
    const row = { appStoreId: '42', targetPlaceholder: placeholder };
    expect(store_state(row, statuses('42', ru, us))).toBe(state);
    expect(store_countries(row, statuses('42', ru, us))).toEqual(countries);
  });

  it('an app without an App Store id has no data', () => {
    expect(store_state({ appStoreId: null }, {})).toBe('noid');
    expect(store_countries({ appStoreId: null }, {})).toBeNull();
  });
});

describe('catalog report rules', () => {
  const gone = (ids: string[]) => Object.assign({}, ...ids.map((id) => statuses(id, 'notFound', 'notFound')));

  it('reports only apps missing from both storefronts, with a sound id, once per bundle id, at most 300', () => {
    const apps = [
      app('a', 'A', '11'),
      app('a', 'A again', '11'),
      app('zero', 'Leading zero', '0123'),
      app('ru-only', 'Found in ru', '12'),
      stub('p', 'Placeholder', '13', { version: '' }),
      app('corp', 'Corp', '14', { signerIdentity: 'iPhone Distribution: Corp', accountDsid: null, accountEmailHash: null, certificateBased: true } as never),
    ];
    const map = { ...gone(['11', '0123', '13', '14']), ...statuses('12', 'available', 'notFound') };
    expect(catalog_report_apps(apps, map)).toEqual([
      { bundleId: 'a', appStoreId: '11', name: 'A', version: '18.2', placeholder: false },
      { bundleId: 'p', appStoreId: '13', name: 'Placeholder', version: '', placeholder: true },
    ]);
    const many = Array.from({ length: 301 }, (_, i) => app(`b${i}`, `B${i}`, String(1000 + i)));
    const reported = catalog_report_apps(many, gone(many.map((a) => a.appStoreId!)));
    expect(reported).toHaveLength(300);
    expect(reported.at(-1)!.bundleId).toBe('b299');
  });

  it('keys a report by phone and the sorted app texts', () => {
    const seen = [
      { bundleId: 'b', appStoreId: '2', name: 'B', version: '1', placeholder: true },
      { bundleId: 'a', appStoreId: '1', name: 'A', version: '', placeholder: false },
    ];
    expect(catalog_report_key('U1', seen)).toBe('U1|a::0,b:1:1');
  });

  it.each([
    ['iPhone14,5', { model: 'iPhone14,5', label: 'iPhone 13' }],
    ['iPhone99,1', { model: 'iPhone99,1', label: '' }],
    ['iPhone 14', null],
    ['', null],
    ['x'.repeat(41), null],
  ])('the device of model %j', (model, seen) => {
    expect(seen_device_of({ model })).toEqual(seen);
  });
});

describe('icons', () => {
  const PNG = (n: number) => `data:image/png;base64,${n}`;

  it('splits wanted icons into ready, to read from their phone, and dropped with a gone phone', () => {
    const wanted = new Map([
      ['ready', 'U1'],
      ['svg', 'U1'],
      ['read', 'U1'],
      ['done', 'U1'],
      ['gone', 'U2'],
    ]);
    const split = split_icon_requests(wanted, { ready: PNG(1), svg: 'data:image/svg+xml,x' }, new Set(['done']), new Set(['U1']));
    expect(split.ready).toEqual([{ bundleId: 'ready', dataUrl: PNG(1) }]);
    expect([...split.toRead]).toEqual([['U1', ['svg', 'read']]]);
    expect(split.dropped).toEqual(['gone']);
  });

  it('a picture two placeholders share is the blank one: both are withdrawn, later answers are null', () => {
    const state = new_blank_state();
    const placeholders = new Set(['p1', 'p2', 'p3']);
    const first = drop_blank_icons(state, [{ bundleId: 'p1', dataUrl: PNG(0) }, { bundleId: 'real', dataUrl: PNG(0) }], placeholders);
    expect(first.retracted).toEqual([]);
    expect(first.icons[0]!.dataUrl).toBe(PNG(0));
    const second = drop_blank_icons(state, [{ bundleId: 'p2', dataUrl: PNG(0) }, { bundleId: 'p3', dataUrl: PNG(3) }], placeholders);
    expect(second.retracted).toEqual([
      { bundleId: 'p1', dataUrl: PNG(0) },
      { bundleId: 'p2', dataUrl: PNG(0) },
    ]);
    expect(second.icons).toEqual([{ bundleId: 'p2', dataUrl: null }, { bundleId: 'p3', dataUrl: PNG(3) }]);
    // Known blank: any app answering it gets null, and nothing is retracted twice.
    const third = drop_blank_icons(state, [{ bundleId: 'real', dataUrl: PNG(0) }], placeholders);
    expect(third).toEqual({ icons: [{ bundleId: 'real', dataUrl: null }], retracted: [] });
  });
});
