import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { install_fake_backend, Refusal, type FakeBackend } from '../../tests/support/fake_backend';
import * as c from './commands';

let backend: FakeBackend;
beforeEach(() => {
  backend = install_fake_backend();
  for (const name of Object.keys(c)) backend.handle(name, () => null);
});
afterEach(() => backend.uninstall());

const app = { name: 'A', bundleId: 'a.b', appStoreId: '1', version: '3', externalVersionId: '44', accountDsid: 'd', accountEmailHash: 'h' };

describe('command wrappers', () => {
  const cases: Array<[string, () => Promise<unknown>, string, unknown]> = [
    ['no arguments send an empty object', () => c.list_devices(), 'list_devices', {}],
    ['one named argument', () => c.device_preview('U1'), 'device_preview', { udid: 'U1' }],
    ['icons of a phone', () => c.get_app_icons('U1', ['a', 'b']), 'get_app_icons', { udid: 'U1', bundleIds: ['a', 'b'] }],
    ['logout keeps packages by default', () => c.apple_logout(), 'apple_logout', { deletePackages: false }],
    ['logout that deletes packages', () => c.apple_logout(true), 'apple_logout', { deletePackages: true }],
    ['prepare with defaults', () => c.prepare_downloads('personal'), 'prepare_downloads', { mode: 'personal', useSaved: false, savedAccount: null, expectedAccount: null }],
    [
      'prepare sends only the two identifiers of the account',
      () => c.prepare_downloads('service', { account: { dsid: '5', emailHash: 'h', email: 'a@b.c' } as never, useSaved: true, savedAccount: 'a@b.c' }),
      'prepare_downloads',
      { mode: 'service', useSaved: true, savedAccount: 'a@b.c', expectedAccount: { dsid: '5', emailHash: 'h' } },
    ],
    ['download sends the request built from the app', () => c.download_app(app), 'download_app', { request: { name: 'A', bundleId: 'a.b', appStoreId: '1', expectedAccount: { dsid: 'd', emailHash: 'h' }, externalVersionId: '44', version: '3' } }],
    ['deleting packages of every account', () => c.delete_install_packages('a.b', '1'), 'delete_install_packages', { bundleId: 'a.b', appStoreId: '1', account: null }],
    ['store availability defaults to the Russian storefront, live', () => c.store_availability(['1']), 'store_availability', { ids: ['1'], country: 'ru', cachedOnly: false }],
    ['store availability from the cache in the US storefront', () => c.store_availability(['1'], 'us', true), 'store_availability', { ids: ['1'], country: 'us', cachedOnly: true }],
    ['catalog report without a device', () => c.catalog_report('U', []), 'catalog_report', { udid: 'U', apps: [], device: null }],
    ['catalog check', () => c.catalog_check(['k']), 'catalog_check', { keys: ['k'] }],
    ['purchase check', () => c.purchase_check('9'), 'purchase_check', { appStoreId: '9' }],
    ['icon data', () => c.catalog_icon_data(['s']), 'catalog_icon_data', { shas: ['s'] }],
    ['update busy flag', () => c.app_update_busy(true), 'app_update_busy', { busy: true }],
  ];
  it.each(cases)('%s', async (_why, call, command, args) => {
    await call();
    expect(backend.calls).toEqual([{ command, args }]);
  });

  it('passes a refusal on unchanged', async () => {
    const refusal = { code: 'busy', message: 'Дождитесь завершения скачивания и установки.' };
    backend.handle('end_transfer', () => {
      throw new Refusal(refusal);
    });
    await expect(c.end_transfer()).rejects.toEqual(refusal);
  });

  it('offers no direct account-mode or clean-up call', () => {
    expect(Object.keys(c)).not.toContain('set_account_mode');
    expect(Object.keys(c)).not.toContain('cleanup_personal_downloads');
  });
});
