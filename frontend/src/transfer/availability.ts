// The App Store check: which of the list's apps the Russian and the American
// storefronts still offer. The back end keeps a cache and answers one call at
// a time; this pass asks the cache first and then the rest in small batches.
import type { StoreAvailability } from '../ipc/records';
import { chunks, status_key, type Country, type StoreStatuses } from './store_states';

export const LOOKUP_BATCH = 40;
/** The back end refuses a longer list, so the cache is asked in pieces of this size. */
export const CACHE_CHUNK = 1000;

export interface AvailabilityAsk {
  (ids: string[], country: Country, cachedOnly: boolean): Promise<StoreAvailability[]>;
}

export interface AvailabilitySink {
  /** False once the pass was replaced, the tab left, the page closed or a run started. */
  current(): boolean;
  merge(records: StoreAvailability[]): void;
  /** The ids lose their earlier answer in that storefront: they are pending again. */
  forget(country: Country, ids: string[]): void;
}

export interface AvailabilityIds {
  ru: string[];
  us: string[];
}

interface ListApp {
  appStoreId?: string | null;
  fromCatalog?: boolean;
  targetPlaceholder?: boolean;
}

/** "ru": every app's id; "us": the target placeholders'. Catalog apps are known to be missing and never asked. */
export function availability_ids(candidates: readonly ListApp[]): AvailabilityIds {
  const ru = new Set<string>();
  const us = new Set<string>();
  for (const app of candidates) {
    if (!app.appStoreId || app.fromCatalog) continue;
    ru.add(app.appStoreId);
    if (app.targetPlaceholder) us.add(app.appStoreId);
  }
  const sorted = (s: Set<string>) => [...s].sort();
  return { ru: sorted(ru), us: sorted(us) };
}

const unknown_of = (ids: readonly string[], country: Country): StoreAvailability[] =>
  ids.map((appStoreId) => ({ appStoreId, country, status: 'unknown', checkedAt: 0 }));

async function check_country(
  ids: readonly string[],
  country: Country,
  ask: AvailabilityAsk,
  sink: AvailabilitySink,
  noted: Set<string>,
): Promise<void> {
  if (ids.length === 0) return;
  const take = (records: StoreAvailability[]) => {
    if (!sink.current()) return;
    for (const r of records) if (r.country === 'ru' && r.status === 'notFound') noted.add(r.appStoreId);
    sink.merge(records);
  };
  const cached = new Set<string>();
  const toAsk: string[] = [];
  for (const piece of chunks(ids, CACHE_CHUNK)) {
    let answer: StoreAvailability[];
    try {
      answer = await ask(piece, country, true);
    } catch {
      // A cache that cannot answer gives nothing to go on: the piece is unknown, not asked again.
      take(unknown_of(piece, country));
      continue;
    }
    if (!sink.current()) return;
    take(answer);
    for (const r of answer) if (r.country === country) cached.add(r.appStoreId);
    for (const id of piece) if (!cached.has(id)) toAsk.push(id);
  }
  if (!sink.current() || toAsk.length === 0) return;
  sink.forget(country, toAsk);
  for (const batch of chunks(toAsk, LOOKUP_BATCH)) {
    let answer: StoreAvailability[];
    try {
      answer = await ask(batch, country, false);
    } catch {
      answer = unknown_of(batch, country);
    }
    if (!sink.current()) return;
    take(answer);
  }
}

/** One pass: both storefronts side by side, then "us" for what "ru" did not find. */
export async function check_availability(ids: AvailabilityIds, ask: AvailabilityAsk, sink: AvailabilitySink): Promise<void> {
  const noted = new Set<string>();
  await Promise.all([check_country(ids.ru, 'ru', ask, sink, noted), check_country(ids.us, 'us', ask, sink, new Set())]);
  if (!sink.current()) return;
  const inUs = new Set(ids.us);
  const more = [...noted].filter((id) => !inUs.has(id)).sort();
  await check_country(more, 'us', ask, sink, new Set());
}

/** Merges answers into the map; `forget` drops the named ids' entries of one storefront. */
export function merge_statuses(statuses: StoreStatuses, records: readonly StoreAvailability[]): StoreStatuses {
  if (records.length === 0) return statuses;
  const next: Record<string, StoreAvailability> = { ...statuses };
  for (const r of records) next[status_key(r.country, r.appStoreId)] = r;
  return next;
}

export function forget_statuses(statuses: StoreStatuses, country: Country, ids: readonly string[]): StoreStatuses {
  const next: Record<string, StoreAvailability> = { ...statuses };
  let changed = false;
  for (const id of ids) {
    const key = status_key(country, id);
    if (Object.hasOwn(next, key)) {
      delete next[key];
      changed = true;
    }
  }
  return changed ? next : statuses;
}
