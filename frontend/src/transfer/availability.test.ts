import { describe, expect, it } from 'vitest';
import type { StoreAvailability } from '../ipc/records';
import { availability_ids, check_availability, forget_statuses, merge_statuses } from './availability';
import type { Country, StoreStatuses } from './store_states';

interface Asked {
  ids: string[];
  country: Country;
  cachedOnly: boolean;
}

/** A stand-in service: answers by a rule, records every call, optionally holds calls until released. */
function service(rule: (id: string, country: Country, cachedOnly: boolean) => StoreAvailability['status'] | null | 'fail-call') {
  const asked: Asked[] = [];
  const ask = async (ids: string[], country: Country, cachedOnly: boolean) => {
    asked.push({ ids, country, cachedOnly });
    await Promise.resolve();
    const out: StoreAvailability[] = [];
    for (const id of ids) {
      const status = rule(id, country, cachedOnly);
      if (status === 'fail-call') throw { code: 'lookup', message: 'нет связи' };
      if (status) out.push({ appStoreId: id, country, status, checkedAt: 5 });
    }
    return out;
  };
  return { asked, ask };
}

function sink() {
  let statuses: StoreStatuses = {};
  const log: string[] = [];
  let alive = true;
  return {
    get statuses() {
      return statuses;
    },
    log,
    stop: () => (alive = false),
    current: () => alive,
    merge: (records: StoreAvailability[]) => {
      statuses = merge_statuses(statuses, records);
      log.push(`merge ${records.length}`);
    },
    forget: (country: Country, ids: string[]) => {
      statuses = forget_statuses(statuses, country, ids);
      log.push(`forget ${country} ${ids.length}`);
    },
  };
}

const ids = (n: number, from = 1000) => Array.from({ length: n }, (_, i) => String(from + i));

describe('check_availability', () => {
  it('95 uncached ids: the cache first, then batches of 40, 40 and 15, one after another', async () => {
    const s = service((_id, _c, cached) => (cached ? null : 'available'));
    const out = sink();
    await check_availability({ ru: ids(95), us: [] }, s.ask, out);
    expect(s.asked.map((a) => [a.country, a.cachedOnly, a.ids.length])).toEqual([
      ['ru', true, 95],
      ['ru', false, 40],
      ['ru', false, 40],
      ['ru', false, 15],
    ]);
    expect(Object.keys(out.statuses)).toHaveLength(95);
  });

  it('1,200 ids ask the cache in two pieces, as it refuses more than 1,000', async () => {
    // Without the pieces the cache refused the whole list and every app became "unknown".
    const s = service((_id, _c, cached) => (cached ? null : 'available'));
    await check_availability({ ru: ids(1200, 10000), us: [] }, async (list, country, cached) => {
      if (cached && list.length > 1000) throw { code: 'bad_args', message: 'too many' };
      return s.ask(list, country, cached);
    }, sink());
    expect(s.asked.filter((a) => a.cachedOnly).map((a) => a.ids.length)).toEqual([1000, 200]);
  });

  it('cached answers are kept; only the rest is asked, and loses its old answer first', async () => {
    const s = service((id, _c, cached) => (cached ? (id === '1000' ? 'notFound' : null) : 'available'));
    const out = sink();
    out.merge([{ appStoreId: '1001', country: 'ru', status: 'unknown', checkedAt: 1 }]);
    const seen: Array<string | undefined> = [];
    await check_availability({ ru: ['1000', '1001'], us: [] }, async (list, country, cached) => {
      if (!cached) seen.push(out.statuses['ru:1001']?.status);
      return s.ask(list, country, cached);
    }, out);
    expect(seen).toEqual([undefined]);
    expect(s.asked.filter((a) => !a.cachedOnly && a.country === 'ru').map((a) => a.ids)).toEqual([['1001']]);
  });

  it('an app "ru" has not found is asked in "us" after both storefronts are done; pending until then', async () => {
    const s = service((id, country, cached) => (cached ? null : country === 'ru' && id === '7' ? 'notFound' : 'available'));
    const out = sink();
    const states: string[] = [];
    await check_availability({ ru: ['7', '8'], us: ['8'] }, async (list, country, cached) => {
      states.push(`${country}${cached ? '/cache' : ''} ${list.join(',')} us:7=${out.statuses['us:7']?.status ?? 'none'}`);
      return s.ask(list, country, cached);
    }, out);
    expect(states).toEqual(['ru/cache 7,8 us:7=none', 'us/cache 8 us:7=none', 'ru 7,8 us:7=none', 'us 8 us:7=none', 'us/cache 7 us:7=none', 'us 7 us:7=none']);
    expect(out.statuses['us:7']!.status).toBe('available');
  });

  it('failures become "unknown": a failed batch for its ids, a failed cache for its whole piece', async () => {
    const batch = service((id, _c, cached) => (cached ? null : id === '1040' ? 'fail-call' : 'available'));
    const out = sink();
    await check_availability({ ru: ids(50), us: [] }, batch.ask, out);
    const unknown = Object.values(out.statuses).filter((r) => r.status === 'unknown').map((r) => r.appStoreId);
    expect(unknown).toEqual(ids(10, 1040));
    const cache = service(() => 'fail-call');
    const out2 = sink();
    await check_availability({ ru: ids(3), us: [] }, cache.ask, out2);
    expect(Object.values(out2.statuses).map((r) => r.status)).toEqual(['unknown', 'unknown', 'unknown']);
    expect(cache.asked).toHaveLength(1);
  });

  it('a replaced pass merges nothing more', async () => {
    const s = service((_id, _c, cached) => (cached ? null : 'available'));
    const out = sink();
    await check_availability({ ru: ids(80), us: [] }, async (list, country, cached) => {
      if (!cached) out.stop();
      return s.ask(list, country, cached);
    }, out);
    expect(out.log).toEqual(['merge 0', 'forget ru 80']);
    expect(s.asked).toHaveLength(2);
  });

  it('asks "ru" for every app and "us" for the target placeholders; catalog apps never', () => {
    expect(
      availability_ids([
        { appStoreId: '3' },
        { appStoreId: '10', targetPlaceholder: true },
        { appStoreId: '2', fromCatalog: true, targetPlaceholder: true },
        { appStoreId: null },
        { appStoreId: '3' },
      ]),
    ).toEqual({ ru: ['10', '3'], us: ['10'] });
  });
});
