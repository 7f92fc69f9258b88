// What the catalog tab derives from the list: match keys of the library's
// apps, the filter, the sections and the summary rows. No commands here.
import type { CatalogApp } from '../ipc/records';
import { plural_ru } from '../labels/plural';
import type { SummaryRow } from '../shared/SummaryRows';
import type { CatalogStatus } from '../library/check_memory';

export type CatalogKind = 'all' | 'inlib' | 'avail' | 'sel';

const MATCH_PREFIX = 'tezmar.catalog.match.v1\u0000';

/** The catalog's key for a bundle id: the lower-case hex SHA-256 of the prefix, a NUL and the id. */
export async function match_key(bundleId: string): Promise<string> {
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(MATCH_PREFIX + bundleId));
  return [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join('');
}

export async function owned_match_keys(bundleIds: readonly string[]): Promise<Set<string>> {
  return new Set(await Promise.all([...new Set(bundleIds)].map(match_key)));
}

export const in_library = (app: CatalogApp, owned: ReadonlySet<string>) => !!app.match && owned.has(app.match);

export const selectable = (status: CatalogStatus | undefined) => status !== 'unavailable' && status !== 'gone';

/** Apps still to ask about: never checked, or Apple gave no clear answer. */
export const unchecked = (status: CatalogStatus | undefined) => status === undefined || status === 'unknown';

export interface CatalogFilter {
  group: string;
  kind: CatalogKind;
  query: string;
  selected: readonly string[];
  statuses: Readonly<Record<string, CatalogStatus>>;
  owned: ReadonlySet<string>;
}

/** Group, then kind, then text; the catalog's order kept. */
export function catalog_filter(apps: readonly CatalogApp[], f: CatalogFilter): CatalogApp[] {
  const query = f.query.trim().toLowerCase();
  return apps
    .filter((app) => f.group === 'all' || app.group === f.group)
    .filter((app) => {
      if (f.kind === 'inlib') return in_library(app, f.owned);
      if (f.kind === 'avail') return f.statuses[app.key] === 'available';
      if (f.kind === 'sel') return f.selected.includes(app.key);
      return true;
    })
    .filter((app) => query === '' || [app.name, app.tag ?? '', app.group ?? '', app.keywords].join(' ').toLowerCase().includes(query));
}

export interface CatalogSection {
  /** Null: the apps without a known group. */
  name: string | null;
  apps: CatalogApp[];
}

/** One section per named group in the catalog's order, then the rest; empty ones left out. */
export function catalog_sections(filtered: readonly CatalogApp[], groups: readonly string[]): CatalogSection[] {
  const sections: CatalogSection[] = groups
    .map((name) => ({ name, apps: filtered.filter((app) => app.group === name) }))
    .filter((s) => s.apps.length > 0);
  const rest = filtered.filter((app) => !app.group || !groups.includes(app.group));
  if (rest.length > 0) sections.push({ name: null, apps: rest });
  return sections;
}

export function catalog_summary_rows(
  apps: readonly CatalogApp[],
  owned: ReadonlySet<string>,
  statuses: Readonly<Record<string, CatalogStatus>>,
): SummaryRow[] {
  const count = (status: CatalogStatus) => apps.filter((app) => statuses[app.key] === status).length;
  const inlib = apps.filter((app) => in_library(app, owned)).length;
  const rows: SummaryRow[] = [
    { key: 'all', mark: 'miss', count: apps.length, label: plural_ru(apps.length, 'app') + ' нет в App Store', sub: 'поставим, если покупка есть в Apple ID' },
  ];
  if (inlib !== 0) rows.push({ key: 'inlib', mark: 'ok', count: inlib, label: 'уже в вашей библиотеке' });
  if (count('available') !== 0) rows.push({ key: 'avail', mark: 'ok', count: count('available'), label: 'доступно вашему Apple ID' });
  if (count('unavailable') !== 0) rows.push({ key: 'none', mark: 'miss', count: count('unavailable'), label: 'нет в покупках' });
  return rows;
}

/** Icons go to the back end in batches of this size, one batch after another. */
export const ICONS_PER_CALL = 24;
/** The service resolves at most this many keys per call. */
export const TAKE_KEYS_PER_CALL = 300;
