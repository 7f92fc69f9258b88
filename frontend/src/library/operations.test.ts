import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fixtures } from '../../tests/fixtures';
import { install_fake_backend, prepare_shell_global, Refusal, type FakeBackend } from '../../tests/support/fake_backend';
import type { LibraryApp, LibraryData } from '../ipc/records';
import * as ops from './operations';

let backend: FakeBackend;
let library: LibraryData;
beforeEach(() => {
  library = fixtures.library.two_groups();
  backend = install_fake_backend({
    library_read: () => library,
    library_save_apps: ({ apps }) => ({ ...library, apps }),
    library_create_group: ({ name }) => ({ ...library, groups: [...library.groups, { id: 'g-new', name: name.toUpperCase() }] }),
    library_add_versions: () => library,
    library_remove_apps: () => library,
    library_move_apps: () => library,
  });
});
afterEach(() => {
  backend.uninstall();
  vi.useRealTimers();
});

const NOW = '2026-12-13T10:00:00.000Z';
const stored: LibraryApp = fixtures.library.two_groups().apps[0]!;

describe('the record of a saved app', () => {
  const maps = { bundleId: 'ru.yandex.maps', name: 'Карты', version: '', appStoreId: '', externalVersionId: '000869412399' };
  const cases: Array<[string, () => LibraryApp, Partial<LibraryApp>]> = [
    [
      'saved by hand over an installed record: manual, its group chosen, install time and savedAt kept',
      () => ops.library_record(maps, { ...stored, source: 'installed', lastInstalledAt: '2026-11-03T00:00:00.000Z' }, {}, 'g-home', null, false, NOW),
      { source: 'manual', groupId: 'g-home', lastInstalledAt: '2026-11-03T00:00:00.000Z', savedAt: stored.savedAt, updatedAt: NOW, version: '18.2', appStoreId: '313877526' },
    ],
    ['"Без группы" chosen puts it into none', () => ops.library_record(maps, stored, {}, null, null, false, NOW), { groupId: null }],
    [
      'an installation keeps its group and stamps the time',
      () => ops.library_record(maps, stored, {}, 'g-home', 'b@x.ru', true, NOW),
      { groupId: 'g-work', source: 'installed', lastInstalledAt: NOW, accounts: ['anna.petrova@example.com', 'b@x.ru'] },
    ],
    ['no account added when none is given; a repeat address is not doubled', () => ops.library_record(maps, stored, {}, null, 'anna.petrova@example.com', false, NOW), { accounts: ['anna.petrova@example.com'] }],
    ['an icon in the map replaces, even a null one', () => ops.library_record(maps, { ...stored, icon: 'data:image/png;base64,AA==' }, { 'ru.yandex.maps': null }, null, null, false, NOW), { icon: null }],
    ['without one the stored icon stays', () => ops.library_record(maps, { ...stored, icon: 'data:image/png;base64,AA==' }, {}, null, null, false, NOW), { icon: 'data:image/png;base64,AA==' }],
    [
      'a new app: now for both times, nulls, the sighting stored without its zeros',
      () => ops.library_record(maps, undefined, {}, null, null, false, NOW),
      { savedAt: NOW, updatedAt: NOW, appStoreId: null, version: '', icon: null, accounts: [], lastInstalledAt: null, versions: [{ externalVersionId: '869412399', version: '', seenAt: NOW }] },
    ],
  ];
  it.each(cases)('%s', (_why, build, expected) => {
    expect(build()).toMatchObject(expected);
  });

  it('save_to_library reads the stored records and sends one record per app in order, with one time', async () => {
    const answer = await ops.save_to_library([{ bundleId: 'b', name: 'B' }, { bundleId: 'ru.yandex.maps', name: 'Карты' }], {}, 'g-home', null);
    expect(backend.commands()).toEqual(['library_read', 'library_save_apps']);
    const sent = (backend.calls[1]!.args as { apps: LibraryApp[] }).apps;
    expect(sent.map((a) => a.bundleId)).toEqual(['b', 'ru.yandex.maps']);
    expect(sent[0]!.updatedAt).toBe(sent[1]!.updatedAt);
    expect(sent[0]!.updatedAt).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    expect(answer.apps).toEqual(sent);
  });

  it('record_installation saves one app with its icon and the installed flag', async () => {
    await ops.record_installation({ bundleId: 'ru.yandex.maps', name: 'Карты' }, null, 'a@b.c');
    expect((backend.calls[1]!.args as { apps: LibraryApp[] }).apps[0]).toMatchObject({ source: 'installed', groupId: 'g-work', icon: null });
  });
});

describe('groups', () => {
  it('an empty name fails before any call', async () => {
    await expect(ops.create_library_group('   ')).rejects.toMatchObject({ message: 'Введите название группы.' });
    expect(backend.calls).toEqual([]);
  });

  it('sends the trimmed name and finds the group whatever its letter case', async () => {
    expect(await ops.create_library_group('  Клиенты ')).toEqual({ id: 'g-new', name: 'КЛИЕНТЫ' });
    expect(backend.calls[0]!.args).toEqual({ name: 'Клиенты' });
  });

  it('a group missing from the answer is a failure of its own', async () => {
    backend.handle('library_create_group', () => library);
    await expect(ops.create_library_group('Клиенты')).rejects.toMatchObject({ message: 'Группа не найдена после сохранения.' });
  });
});

describe('version sightings', () => {
  const phone = (n: number) =>
    Array.from({ length: n }, (_, i) => ({ ...fixtures.app.store_app(), bundleId: `app.${i}`, appStoreId: String(1000 + i), externalVersionId: String(5000 + i) }));

  it('a phone list with no App Store apps sends nothing', async () => {
    expect(await ops.record_version_sightings([fixtures.app.certificate_app(), { ...fixtures.app.store_app(), externalVersionId: '0' }])).toBeNull();
    expect(backend.calls).toEqual([]);
  });

  // More than 1,000 items in one call changed nothing, so a 3,000-app phone's sightings were lost.
  it('sends a 2,500-app phone in calls of at most 1,000, one after another, with one time', async () => {
    let running = 0;
    let overlap = false;
    backend.handle('library_add_versions', async () => {
      overlap ||= running > 0;
      running++;
      await Promise.resolve();
      running--;
      return library;
    });
    expect(await ops.record_version_sightings(phone(2500))).toEqual(library);
    const calls = backend.calls.map((c) => c.args as { items: unknown[]; now: string });
    expect(calls.map((c) => c.items.length)).toEqual([1000, 1000, 500]);
    expect(new Set(calls.map((c) => c.now)).size).toBe(1);
    expect(overlap).toBe(false);
    expect(calls[0]!.items[0]).toEqual({ bundleId: 'app.0', appStoreId: '1000', externalVersionId: '5000', version: '18.2' });
  });

  it('a failure reaches the caller, who drops it', async () => {
    backend.handle('library_add_versions', () => {
      throw new Refusal('Библиотека занята');
    });
    await expect(ops.record_version_sightings(phone(1))).rejects.toBe('Библиотека занята');
  });
});

describe('package_summary and the rest', () => {
  it('counts apps once per bundle and adds sizes; addresses match ignoring case and spaces', async () => {
    const pkg = fixtures.package.maps();
    backend.handle('list_install_packages', () => [
      { ...pkg, accountEmail: ' Anna.Petrova@Example.com ' },
      { ...pkg, version: '18.1', bytes: 5 },
      { ...pkg, bundleId: 'other', accountEmail: 'someone@else.ru' },
      { ...pkg, bundleId: 'none', accountEmail: null },
    ]);
    expect(await ops.package_summary('anna.petrova@example.com  ')).toEqual({ count: 1, bytes: pkg.bytes + 5 });
  });

  it('remove and move send their commands as given', async () => {
    await ops.remove_from_library(['a', 'b']);
    await ops.move_to_group(['a'], null);
    expect(backend.calls.map((c) => [c.command, c.args])).toEqual([
      ['library_remove_apps', { bundleIds: ['a', 'b'] }],
      ['library_move_apps', { bundleIds: ['a'], groupId: null }],
    ]);
  });

  it('library_app_for_transfer and library_error_text', () => {
    expect(ops.library_app_for_transfer(stored)).toEqual({ bundleId: 'ru.yandex.maps', name: 'Карты', version: '18.2', appStoreId: '313877526', versionSource: 'library' });
    expect(ops.library_error_text('Библиотека занята')).toBe('Библиотека занята');
    expect(ops.library_error_text(new Error('Введите название группы.'))).toBe('Введите название группы.');
    expect(ops.library_error_text({ code: 'x' })).toBe('Не удалось сохранить библиотеку. Попробуйте ещё раз.');
  });
});

describe('outside the desktop shell', () => {
  afterEach(() => {
    prepare_shell_global();
    vi.resetModules();
  });

  it('keeps the library in local storage, written only on a change', async () => {
    vi.resetModules();
    localStorage.clear();
    (window as { __TEZMAR__?: unknown }).__TEZMAR__ = undefined;
    const local = await import('./operations');
    const read = () => JSON.parse(localStorage.getItem('quindal-library-v1')!) as LibraryData;

    expect(await local.read_library()).toEqual({ schemaVersion: 1, apps: [], groups: [] });
    expect(localStorage.getItem('quindal-library-v1')).toBeNull();
    const group = await local.create_library_group(' Работа ');
    expect(await local.create_library_group('работа')).toEqual(group);
    expect(read().groups).toEqual([group]);

    await local.save_to_library([{ bundleId: 'a', name: 'A' }, { bundleId: 'b', name: 'B', appStoreId: '2' }], {}, group.id, 'x@y.z');
    await local.save_to_library([{ bundleId: 'a', name: 'A2' }], {}, null, null);
    expect(read().apps.map((a) => [a.bundleId, a.name, a.groupId, a.accounts])).toEqual([
      ['b', 'B', group.id, ['x@y.z']],
      ['a', 'A2', null, ['x@y.z']],
    ]);

    const before = localStorage.getItem('quindal-library-v1');
    expect(await local.record_version_sightings([{ bundleId: 'B', appStoreId: '3', externalVersionId: '7', version: '1' }])).toMatchObject({ apps: read().apps });
    expect(localStorage.getItem('quindal-library-v1')).toBe(before);
    await local.record_version_sightings([{ bundleId: 'B', appStoreId: '2', externalVersionId: '7', version: '1.0' }]);
    expect(read().apps[0]!.versions).toMatchObject([{ externalVersionId: '7', version: '1.0' }]);

    await local.move_to_group(['b'], null);
    expect(read().apps[0]!.groupId).toBeNull();
    await local.remove_from_library(['A']);
    expect(read().apps.map((a) => a.bundleId)).toEqual(['b']);
    expect(backend.calls).toEqual([]);
  });
});
