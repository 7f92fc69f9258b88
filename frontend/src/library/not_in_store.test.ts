import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { install_fake_backend, Refusal, type FakeBackend } from '../../tests/support/fake_backend';
import { read_not_in_store } from './not_in_store';

let backend: FakeBackend;
beforeEach(() => {
  backend = install_fake_backend({});
});
afterEach(() => backend.uninstall());

describe('apps missing from the App Store', () => {
  it('asks the cache in parts of at most 1,000 ids per country and merges them (1,200 ids)', async () => {
    // The cache refuses more than 1,000 ids: asked at once, a large library showed nothing missing.
    const ids = Array.from({ length: 1200 }, (_, i) => String(5000 + i));
    const missing: Record<string, string[]> = { ru: ['5003', '6150', '6151'], us: ['6150', '5003', '6199'] };
    backend.handle('store_availability', ({ ids: asked, country, cachedOnly }) => {
      if (asked.length > 1000) throw new Refusal('Слишком много приложений в одном запросе.');
      expect(cachedOnly).toBe(true);
      return asked.map((id: string) => ({ appStoreId: id, status: missing[country]!.includes(id) ? 'notFound' : 'available', country, checkedAt: 1 }));
    });
    expect([...(await read_not_in_store(ids))].sort()).toEqual(['5003', '6150']);
    const asks = backend.calls.map((c) => c.args as { ids: string[]; country: string });
    expect(asks.map((a) => [a.country, a.ids.length])).toEqual([
      ['ru', 1000],
      ['ru', 200],
      ['us', 1000],
      ['us', 200],
    ]);
    expect(asks.filter((a) => a.country === 'us').flatMap((a) => a.ids)).toEqual(ids);
  });

  it('a failed part only loses its own ids', async () => {
    backend.handle('store_availability', ({ ids, country }) => {
      if (ids.includes('1')) throw new Refusal('Кеш App Store недоступен.');
      return ids.map((id: string) => ({ appStoreId: id, status: 'notFound', country, checkedAt: 1 }));
    });
    const ids = ['1', ...Array.from({ length: 1000 }, (_, i) => String(2000 + i))];
    const found = await read_not_in_store(ids);
    expect([found.has('1'), found.has('2999'), found.size]).toEqual([false, true, 1]);
  });
});
