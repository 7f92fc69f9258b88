import { describe, expect, it } from 'vitest';
import { fixtures } from '../../tests/fixtures';
import type { InstallPackage, LibraryApp } from '../ipc/records';
import {
  account_list,
  accounts_word,
  addresses_of,
  file_size,
  filter_library,
  initials_of,
  library_summary_rows,
  long_date,
  packages_of,
  saved_under_signed_in,
  type LibraryFilter,
} from './library_view';

const MB = 1048576;
const app = (over: Partial<LibraryApp>): LibraryApp => ({ ...fixtures.library.two_groups().apps[0]!, ...over });
const pkg = (over: Partial<InstallPackage>): InstallPackage => ({ ...fixtures.package.maps(), ...over });

describe('derived facts of an app', () => {
  const maps = app({ accounts: ['Anna.Petrova@example.com'] });

  it('takes packages of its bundle id whose App Store id matches or is missing on one side, and under an address only that address', () => {
    const cases: Array<[Partial<InstallPackage>, boolean, string]> = [
      [{}, true, 'same bundle and App Store id'],
      [{ appStoreId: '' }, true, 'the package has no App Store id'],
      [{ appStoreId: '999' }, false, 'another App Store id'],
      [{ bundleId: 'ru.yandex.other' }, false, 'another bundle id'],
    ];
    for (const [over, kept, why] of cases) expect(packages_of(maps, [pkg(over)]).length, why).toBe(kept ? 1 : 0);
    expect(packages_of(app({ appStoreId: null }), [pkg({ appStoreId: '999' })])).toHaveLength(1);
    expect(packages_of(maps, [pkg({ accountEmail: ' ANNA.petrova@example.com ' })], 'anna.petrova@example.com')).toHaveLength(1);
    expect(packages_of(maps, [pkg({ accountEmail: 'ivan@example.org' })], 'anna.petrova@example.com')).toHaveLength(0);
  });

  it('merges its addresses case-insensitively, and its file size is the largest package', () => {
    const packages = [pkg({ accountEmail: 'anna.petrova@EXAMPLE.com', bytes: 10 * MB }), pkg({ accountEmail: 'ivan@example.org', bytes: 40 * MB }), pkg({ accountEmail: null, bytes: 5 * MB })];
    expect(addresses_of(maps, packages)).toEqual(['anna.petrova@example.com', 'ivan@example.org']);
    expect(file_size(maps, packages)).toBe(40 * MB);
    expect(file_size(maps, packages, 'anna.petrova@example.com')).toBe(10 * MB);
    expect(file_size(maps, packages, 'nobody@example.com')).toBe(0);
  });
});

describe('account strip', () => {
  it('puts the signed-in address first even without apps, then by apps; labels mask the others', () => {
    const apps = [
      app({ bundleId: 'a', accounts: ['ivan.sidorov@example.org'] }),
      app({ bundleId: 'b', accounts: ['Olga@Example.com'] }),
      app({ bundleId: 'c', accounts: ['olga@example.com'] }),
    ];
    const list = account_list(apps, [pkg({ bundleId: 'c', accountEmail: 'OLGA@example.com' })], 'me@example.com');
    expect(list).toEqual([
      { address: 'me@example.com', label: 'me@example.com', signedIn: true, apps: 0, files: 0 },
      { address: 'olga@example.com', label: 'o***a@example.com', signedIn: false, apps: 2, files: 1 },
      { address: 'ivan.sidorov@example.org', label: 'iva***ov@example.org', signedIn: false, apps: 1, files: 0 },
    ]);
  });

  it('counts "аккаунт" by the Russian rule', () => {
    expect([1, 2, 4, 5, 11, 21, 22].map(accounts_word)).toEqual(['аккаунт', 'аккаунта', 'аккаунта', 'аккаунтов', 'аккаунтов', 'аккаунт', 'аккаунта']);
  });
});

describe('filter and summary', () => {
  const apps = [
    app({ bundleId: 'maps', name: 'Карты', accounts: ['anna@example.com'], groupId: 'g-work', appStoreId: '1' }),
    app({ bundleId: 'taxi', name: 'Такси', accounts: ['ivan@example.org'], groupId: null, appStoreId: '2' }),
    app({ bundleId: 'bank', name: 'Банк', accounts: ['anna@example.com'], groupId: null, appStoreId: '3' }),
  ];
  const packages = [pkg({ bundleId: 'maps', appStoreId: '1', accountEmail: 'anna@example.com', bytes: 3 * MB }), pkg({ bundleId: 'taxi', appStoreId: '2', accountEmail: 'anna@example.com', bytes: 7 * MB })];
  const ids = (list: LibraryApp[]) => list.map((a) => a.bundleId);
  const base: LibraryFilter = { account: null, kind: 'all', group: 'all', query: '', selected: [] };

  it('applies account, kind, group and text in turn and keeps the library order', () => {
    const cases: Array<[Partial<LibraryFilter>, string[], string]> = [
      [{}, ['maps', 'taxi', 'bank'], 'nothing chosen'],
      [{ account: 'anna@example.com' }, ['maps', 'taxi', 'bank'], "taxi has a file under Anna, so it is Anna's too"],
      [{ account: 'ivan@example.org', kind: 'file' }, [], 'taxi has no file under Ivan'],
      [{ kind: 'file' }, ['maps', 'taxi'], 'a file under any address'],
      [{ kind: 'meta' }, ['bank'], 'no file'],
      [{ kind: 'sel', selected: ['bank', 'maps'] }, ['maps', 'bank'], 'selected, in library order'],
      [{ group: 'none' }, ['taxi', 'bank'], 'no group'],
      [{ group: 'g-work' }, ['maps'], 'a group'],
      [{ query: '  КАР ' }, ['maps'], 'name, trimmed and lower-cased'],
      [{ query: 'IVAN@' }, ['taxi'], 'an address'],
    ];
    for (const [over, expected, why] of cases) expect(ids(filter_library(apps, packages, { ...base, ...over })), why).toEqual(expected);
  });

  it('totals the rows over the chosen account; "нет в App Store" only when some app is missing', () => {
    const rows = library_summary_rows(apps, packages, null, new Set(['3']));
    expect(rows.map((r) => [r.key, r.count, r.label, r.sub ?? null])).toEqual([
      ['all', 3, 'приложения в библиотеке', null],
      ['file', 2, 'с сохранённым файлом', '10\u00a0МБ на диске'],
      ['meta', 1, 'только данные', 'скачаем при установке'],
      ['miss', 1, 'нет в App Store', 'поставим, если покупка доступна'],
    ]);
    const ivan = library_summary_rows(apps, packages, 'ivan@example.org', new Set());
    expect(ivan.map((r) => [r.key, r.count, r.label, r.sub ?? null])).toEqual([
      ['all', 1, 'приложение с этим Apple ID', null],
      ['file', 0, 'с сохранённым файлом', null],
      ['meta', 1, 'только данные', 'скачаем при установке'],
    ]);
  });

  it('counts selected apps saved as a file under the signed-in address with the same App Store id', () => {
    expect(saved_under_signed_in(apps, packages, ['maps', 'taxi', 'bank'], 'anna@example.com')).toBe(2);
    expect(saved_under_signed_in(apps, packages, ['maps'], null)).toBe(0);
  });
});

describe('labels', () => {
  it('initials keep letters and digits only', () => {
    expect([initials_of('anna.petrova@example.com'), initials_of('i***v@x.y'), initials_of('…@.'), initials_of('ёлка')]).toEqual(['AN', 'IV', 'ID', 'ЁЛ']);
  });

  it('the long date is the Russian day, full month and year, joined by no-break spaces; empty for none', () => {
    // "Ставилось 2 февраля 2026 г." broke before "г.".
    expect(long_date('2026-11-02T10:00:00.000Z')).toBe('2\u00a0ноября\u00a02026\u00a0г.');
    expect([long_date(null), long_date('not a date')]).toEqual(['', '']);
  });
});
