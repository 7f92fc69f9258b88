// Signed in as Anna: a library with groups, two Apple IDs and saved files, the
// availability cache, and the catalog with sections. The purchase check and the
// catalog check wait until the test lets them answer (window.__release).
import { fixtures } from '../../fixtures';
import type { Scenario } from '../install_scenario';
import shell from './shell';

const ICONS = [
  'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAgAAAAICAIAAABLbSncAAAAEUlEQVR4nGN4FmWDFTEMLQkASXNfAfIF3qEAAAAASUVORK5CYII=',
  'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAgAAAAICAIAAABLbSncAAAAEUlEQVR4nGOw6XmGFTEMLQkA1q9rgXEfFWwAAAAASUVORK5CYII=',
  'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAgAAAAICAIAAABLbSncAAAAEUlEQVR4nGPQWJWHFTEMLQkAMRlQAVAnjWoAAAAASUVORK5CYII=',
];

type Waiter = (value?: unknown) => void;
const waiting: Record<string, Waiter[]> = {};
/** Lets the oldest waiting call of the command answer. */
(window as unknown as { __release: (command: string, value?: unknown) => void }).__release = (command, value) => {
  waiting[command]?.shift()?.(value);
};
const wait_for_release = <T>(command: string) => new Promise<T>((resolve) => (waiting[command] ??= []).push(resolve as Waiter));

const MB = 1048576;
const packages = () => {
  const base = fixtures.package.maps();
  return [
    { ...base, bytes: 96 * MB },
    { ...base, name: 'Такси', bundleId: 'ru.yandex.taxi', appStoreId: '472650686', version: '5.4', accountEmail: 'anna.petrova@example.com ', bytes: 61 * MB },
    { ...base, name: 'Старый банк', bundleId: 'ru.oldbank.mobile', appStoreId: '1100000001', version: '3.1', accountEmail: 'ivan.sidorov@example.org', bytes: 230 * MB },
    { ...base, name: 'Музыка', bundleId: 'com.example.music', appStoreId: '1100000003', version: '12.0', accountEmail: 'ivan.sidorov@example.org', bytes: 84 * MB },
  ];
};

const scenario: Scenario = {
  transfer: 'library',
  handlers: () => {
    let library = fixtures.library.groups_accounts();
    let saved = packages();
    const catalog = fixtures.catalog.sections();
    return {
      ...shell.handlers(),
      apple_account: () => fixtures.account.signed_in(),
      library_read: () => library,
      list_install_packages: () => saved,
      delete_install_packages: ({ bundleId, appStoreId, account }) => {
        saved = saved.filter((p) => !(p.bundleId === bundleId && p.appStoreId === appStoreId && (account === null || (p.accountEmail ?? '').trim().toLowerCase() === account)));
        return saved;
      },
      library_remove_apps: ({ bundleIds }) => (library = { ...library, apps: library.apps.filter((a) => !bundleIds.includes(a.bundleId)) }),
      library_move_apps: ({ bundleIds, groupId }) =>
        (library = { ...library, apps: library.apps.map((a) => (bundleIds.includes(a.bundleId) ? { ...a, groupId } : a)) }),
      library_create_group: ({ name }) => (library = { ...library, groups: [...library.groups, { id: 'g-' + library.groups.length, name }] }),
      store_availability: ({ ids, country }) =>
        ids.map((id: string) => ({
          appStoreId: id,
          status: id === '1100000001' || (id === '1100000002' && country === 'ru') ? 'notFound' : 'available',
          country,
          checkedAt: 1765000000,
        })),
      purchase_check: () => wait_for_release('purchase_check'),
      catalog_cached: () => null,
      catalog_list: () => catalog,
      catalog_icon_data: ({ shas }) => shas.map((_: string, i: number) => ICONS[i % ICONS.length]),
      catalog_check: () => wait_for_release('catalog_check'),
      catalog_check_cancel: () => {
        waiting.catalog_check?.shift()?.({ stop: ['cancelled', 'Проверка остановлена.'] });
        return null;
      },
      catalog_take: ({ keys }) =>
        keys.map((key: string, i: number) => ({ key, bundleId: 'ru.catalog.app' + i, appStoreId: String(1200000000 + i) })),
    };
  },
};
export default scenario;
