// What the library page derives from the library and the saved packages: the
// packages and addresses of an app, its file size under an address, the
// account strip, the summary rows and the grid's filter. No commands here.
import type { InstallPackage, LibraryApp } from '../ipc/records';
import { mask_address, normalize_address } from '../labels/addresses';
import { format_size } from '../labels/format_size';
import { plural_ru } from '../labels/plural';
import type { SummaryRow } from '../shared/SummaryRows';

export type LibraryKind = 'all' | 'file' | 'meta' | 'sel';

const missing = (id: string | null | undefined) => id === null || id === undefined || id === '';

/** The app's packages: same bundle id, App Store ids equal or missing on one side; under an address its own only. */
export function packages_of(app: LibraryApp, packages: readonly InstallPackage[], address: string | null = null): InstallPackage[] {
  return packages.filter(
    (p) =>
      p.bundleId === app.bundleId &&
      (missing(p.appStoreId) || missing(app.appStoreId) || p.appStoreId === app.appStoreId) &&
      (address === null || normalize_address(p.accountEmail) === address),
  );
}

/** The app's Apple IDs from its record and its packages, normalised, each once. */
export function addresses_of(app: LibraryApp, packages: readonly InstallPackage[]): string[] {
  const all = [...app.accounts, ...packages_of(app, packages).map((p) => p.accountEmail ?? '')].map(normalize_address);
  return [...new Set(all.filter((a) => a !== ''))];
}

/** The largest package under the address (any address for null): one app needs one file. */
export function file_size(app: LibraryApp, packages: readonly InstallPackage[], address: string | null = null): number {
  return packages_of(app, packages, address).reduce((max, p) => Math.max(max, p.bytes), 0);
}

export const has_file = (app: LibraryApp, packages: readonly InstallPackage[], address: string | null = null) =>
  file_size(app, packages, address) > 0;

export function total_files(apps: readonly LibraryApp[], packages: readonly InstallPackage[], address: string | null = null): number {
  return apps.reduce((sum, app) => sum + file_size(app, packages, address), 0);
}

/** The signed-in address in full, any other masked. */
export function account_label(address: string, signedIn: string | null): string {
  return address === signedIn ? address : mask_address(address);
}

export interface AccountEntry {
  address: string;
  label: string;
  signedIn: boolean;
  apps: number;
  files: number;
}

/** The account strip: the signed-in address (even without apps) first, then by apps, most first. */
export function account_list(apps: readonly LibraryApp[], packages: readonly InstallPackage[], signedIn: string | null): AccountEntry[] {
  const order: string[] = signedIn ? [signedIn] : [];
  const addressesByApp = apps.map((app) => addresses_of(app, packages));
  for (const list of addressesByApp) for (const a of list) if (!order.includes(a)) order.push(a);
  const entries = order.map((address) => {
    const owners = apps.filter((_, i) => addressesByApp[i]!.includes(address));
    return {
      address,
      label: account_label(address, signedIn),
      signedIn: address === signedIn,
      apps: owners.length,
      files: owners.filter((app) => has_file(app, packages, address)).length,
    };
  });
  return entries.sort((a, b) => Number(b.signedIn) - Number(a.signedIn) || b.apps - a.apps);
}

export function apps_of_account(apps: readonly LibraryApp[], packages: readonly InstallPackage[], account: string | null): LibraryApp[] {
  return account === null ? [...apps] : apps.filter((app) => addresses_of(app, packages).includes(account));
}

export interface LibraryFilter {
  account: string | null;
  kind: LibraryKind;
  group: string;
  query: string;
  selected: readonly string[];
}

/** A search as it is compared: a space at either end or a letter's case changes nothing. */
export const search_key = (query: string) => query.trim().toLocaleLowerCase('ru');

/** The grid: account, then kind, then group, then text; the library's order kept. */
export function filter_library(apps: readonly LibraryApp[], packages: readonly InstallPackage[], f: LibraryFilter): LibraryApp[] {
  const query = search_key(f.query);
  return apps_of_account(apps, packages, f.account)
    .filter((app) => {
      if (f.kind === 'file') return has_file(app, packages, f.account);
      if (f.kind === 'meta') return !has_file(app, packages, f.account);
      if (f.kind === 'sel') return f.selected.includes(app.bundleId);
      return true;
    })
    .filter((app) => (f.group === 'all' ? true : f.group === 'none' ? !app.groupId : app.groupId === f.group))
    .filter((app) => query === '' || [app.name, ...addresses_of(app, packages)].join(' ').toLocaleLowerCase('ru').includes(query));
}

export function library_summary_rows(
  apps: readonly LibraryApp[],
  packages: readonly InstallPackage[],
  account: string | null,
  notInStore: ReadonlySet<string>,
): SummaryRow[] {
  const shown = apps_of_account(apps, packages, account);
  const withFile = shown.filter((app) => has_file(app, packages, account));
  const bytes = total_files(withFile, packages, account);
  const miss = shown.filter((app) => !!app.appStoreId && notInStore.has(app.appStoreId)).length;
  const rows: SummaryRow[] = [
    {
      key: 'all',
      mark: 'inst',
      count: shown.length,
      label: plural_ru(shown.length, 'app') + (account !== null ? ' с этим Apple ID' : ' в библиотеке'),
    },
    {
      key: 'file',
      mark: 'file',
      count: withFile.length,
      label: 'с сохранённым файлом',
      sub: withFile.length !== 0 ? format_size(bytes) + ' на диске' : null,
    },
    { key: 'meta', mark: 'cloud', count: shown.length - withFile.length, label: 'только данные', sub: 'скачаем при установке' },
  ];
  if (miss !== 0) rows.push({ key: 'miss', mark: 'miss', count: miss, label: 'нет в App Store', sub: 'поставим, если покупка доступна', tone: 'sub' });
  return rows;
}

export function accounts_word(n: number): string {
  const tens = n % 100;
  const units = n % 10;
  if (tens >= 11 && tens <= 14) return 'аккаунтов';
  if (units === 1) return 'аккаунт';
  if (units >= 2 && units <= 4) return 'аккаунта';
  return 'аккаунтов';
}

/** Up to two letters or digits of the text, upper-cased; "ID" when it has none. */
export function initials_of(text: string): string {
  const kept = Array.from(text).filter((ch) => /[\p{L}\p{N}]/u.test(ch));
  return kept.length === 0 ? 'ID' : kept.slice(0, 2).join('').toLocaleUpperCase('ru');
}

/** "2 ноября 2026 г.": the day as a number, the full month, the year; empty for none. */
export function long_date(text: string | null | undefined): string {
  if (!text) return '';
  const date = new Date(text);
  if (Number.isNaN(date.getTime())) return '';
  // No-break spaces throughout, so that "г." never starts a line of its own.
  return date.toLocaleDateString('ru-RU', { day: 'numeric', month: 'long', year: 'numeric' }).replace(/\s/g, '\u00a0');
}

export function purchase_tag(status: string): { text: string; tone: 'ok' | '' | 'warn' } {
  if (status === 'available') return { text: 'Есть в покупках', tone: 'ok' };
  if (status === 'unavailable') return { text: 'Нет в покупках', tone: '' };
  return { text: 'Apple не ответила', tone: 'warn' };
}

/** Selected apps saved as a file under the signed-in Apple ID: those need no download. */
export function saved_under_signed_in(apps: readonly LibraryApp[], packages: readonly InstallPackage[], selected: readonly string[], signedIn: string | null): number {
  if (!signedIn) return 0;
  return apps.filter(
    (app) =>
      selected.includes(app.bundleId) &&
      packages.some((p) => p.bundleId === app.bundleId && p.appStoreId === app.appStoreId && normalize_address(p.accountEmail) === signedIn),
  ).length;
}

/** The App Store ids asked at once: the availability command refuses more. */
export const STORE_IDS_PER_CALL = 1000;

export function chunks<T>(items: readonly T[], size: number): T[][] {
  const out: T[][] = [];
  for (let at = 0; at < items.length; at += size) out.push(items.slice(at, at + size));
  return out;
}
