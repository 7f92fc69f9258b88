import { describe, expect, it } from 'vitest';
import {
  download_failure_code,
  item_origin,
  item_purchase,
  journal_items_of,
  record_outcome,
  stage_of_code,
  type JournalApp,
} from './items';

const app: JournalApp = { bundleId: 'a.b', name: 'Карты' };

describe('item_origin', () => {
  const cases: Array<[Partial<JournalApp>, string, string]> = [
    [{}, 'src', 'an app of the source phone'],
    [{ isPlaceholder: true }, 'stub', 'a placeholder'],
    [{ isDemoted: true }, 'stub', 'an offloaded app counts as a placeholder'],
    [{ fromLibrary: true, isPlaceholder: true }, 'lib', 'the library wins'],
  ];
  it.each(cases)('%o → %s (%s)', (fields, origin) => expect(item_origin({ ...app, ...fields })).toBe(origin));
});

describe('item_purchase', () => {
  const cases: Array<[Partial<JournalApp>, unknown, string]> = [
    [{ accountEmailFull: 'ann@ex.ru', accountEmailMasked: 'a***n@ex.ru', accountEmailHash: 'h' }, { email: 'ann@ex.ru', hash: 'h' }, 'the full address first'],
    [{ accountEmailMasked: 'a***n@ex.ru' }, { email: 'a***n@ex.ru', hash: null }, 'else the masked one'],
    [{ accountEmailHash: 'h' }, { email: null, hash: 'h' }, 'only a hash'],
    [{}, null, 'nothing known'],
    [{ accountEmailFull: 'ann@ex.ru', accountSubstituted: true }, null, 'a substituted account was not the buyer'],
    [{ accountEmailFull: 'ann@ex.ru', accountBorrowed: true }, null, 'nor a borrowed one'],
  ];
  it.each(cases)('%o (%s)', (fields, buy) => expect(item_purchase({ ...app, ...fields })).toEqual(buy));
});

describe('journal_items_of', () => {
  it('builds one item per app with nulls and empty texts where nothing is known', () => {
    const items = journal_items_of([
      { ...app, appStoreId: '12', version: '5.0', accountEmailHash: 'h', inAppStore: true, storeIn: ['ru'] },
      { bundleId: 'c.d', name: 'Игра', isDemoted: true, appStoreId: '', version: null },
    ]);
    expect(items).toEqual([
      { bundleId: 'a.b', name: 'Карты', appStoreId: '12', version: '5.0', from: 'src', buy: { email: null, hash: 'h' }, store: true, storeIn: ['ru'] },
      { bundleId: 'c.d', name: 'Игра', appStoreId: null, version: '', from: 'stub', buy: null, store: null, storeIn: null },
    ]);
  });
});

describe('stage_of_code', () => {
  const cases: Array<[string | null, string]> = [
    ...['app_not_available', 'purchase_refused', 'purchase_unverified', 'download_failed', 'purchase_account_mismatch', 'app_delisted', 'version_unavailable'].map((c) => [c, 'download'] as [string, string]),
    ...['signature_rejected', 'install_interrupted', 'package_mismatch', 'device_storage_full', 'incompatible_os', 'device_locked', 'device_disconnected', 'install_failed', 'not_confirmed'].map((c) => [c, 'install'] as [string, string]),
    ['install_not_verified', 'check'],
    ['something_new', 'install'],
    [null, 'install'],
  ];
  it.each(cases)('%s → %s', (code, stage) => expect(stage_of_code(code)).toBe(stage));
});

describe('download_failure_code and record_outcome', () => {
  const failures: Array<[{ status: string; code?: string | null }, string, string]> = [
    [{ status: 'unavailable' }, 'app_not_available', 'Apple gave nothing and said nothing'],
    [{ status: 'unavailable', code: null }, 'app_not_available', 'a null code is no code'],
    [{ status: 'unavailable', code: 'app_delisted' }, 'download_failed', 'an unavailable answer with a code'],
    [{ status: 'stop' }, 'download_failed', 'any other status'],
  ];
  it.each(failures)('%o → %s (%s)', (result, code) => expect(download_failure_code(result)).toBe(code));

  it.each([
    ['none', 'failed'],
    ['ok', 'ok'],
    ['stopped', 'stopped'],
    ['skipped', 'skipped'],
    ['failed', 'failed'],
  ] as const)('outcome %s is recorded as %s', (outcome, recorded) => expect(record_outcome(outcome)).toBe(recorded));
});
