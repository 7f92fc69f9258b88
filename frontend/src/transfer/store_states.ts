// App Store states of the list's apps, and the rules of what is reported to
// the catalog service and which icons it is sent. Every function is pure.
import { is_certificate_app, type AccountFields } from '../accounts/purchase_accounts';
import type { DeviceApp, SeenApp, SeenDevice, StoreAvailability } from '../ipc/records';
import { model_name, iphone_model_names } from '../labels/models';

export type Country = 'ru' | 'us';
export const COUNTRIES: readonly Country[] = ['ru', 'us'];

/** Answers by country + ":" + appStoreId; a missing entry means no answer yet. */
export type StoreStatuses = Readonly<Record<string, StoreAvailability>>;

export type StoreState = 'noid' | 'store' | 'miss' | 'pending' | 'unknown';

export interface StoreFields {
  appStoreId?: string | null;
  targetPlaceholder?: boolean;
}

export const status_key = (country: Country, id: string) => `${country}:${id}`;

function status_of(statuses: StoreStatuses, country: Country, id: string) {
  return Object.hasOwn(statuses, status_key(country, id)) ? statuses[status_key(country, id)]!.status : undefined;
}

export function in_app_store(app: StoreFields, statuses: StoreStatuses): boolean {
  const id = app.appStoreId;
  if (!id) return false;
  return status_of(statuses, 'ru', id) === 'available' || status_of(statuses, 'us', id) === 'available';
}

export function missing_everywhere(app: StoreFields, statuses: StoreStatuses): boolean {
  const id = app.appStoreId;
  if (!id) return false;
  return status_of(statuses, 'ru', id) === 'notFound' && status_of(statuses, 'us', id) === 'notFound';
}

export function availability_pending(app: StoreFields, statuses: StoreStatuses): boolean {
  const id = app.appStoreId;
  if (!id) return false;
  return status_of(statuses, 'ru', id) === undefined || status_of(statuses, 'us', id) === undefined;
}

export function store_state(app: StoreFields, statuses: StoreStatuses): StoreState {
  const id = app.appStoreId;
  if (!id) return 'noid';
  if (app.targetPlaceholder) {
    if (in_app_store(app, statuses)) return 'store';
    if (missing_everywhere(app, statuses)) return 'miss';
    if (availability_pending(app, statuses)) return 'pending';
    return 'unknown';
  }
  const r = status_of(statuses, 'ru', id);
  const u = status_of(statuses, 'us', id);
  if (r === 'available' || u === 'available') return 'store';
  if (r === 'unknown') return 'unknown';
  if (r !== 'notFound') return 'pending';
  if (u === 'notFound') return 'miss';
  if (u === 'unknown') return 'unknown';
  return 'pending';
}

/** The storefronts that offer the app; null while an answer is missing or unknown. */
export function store_countries(app: StoreFields, statuses: StoreStatuses): Country[] | null {
  const id = app.appStoreId;
  if (!id) return null;
  const settled = COUNTRIES.map((c) => status_of(statuses, c, id));
  if (settled.some((s) => s !== 'available' && s !== 'notFound')) return null;
  return COUNTRIES.filter((_, i) => settled[i] === 'available');
}

// ---------- catalog report ----------

const STORE_ID = /^[1-9][0-9]{0,19}$/;
const MODEL_CODE = /^[A-Za-z0-9,]{1,40}$/;
export const REPORT_LIMIT = 300;

export function catalog_report_apps(apps: readonly DeviceApp[], statuses: StoreStatuses): SeenApp[] {
  const seen = new Set<string>();
  const out: SeenApp[] = [];
  for (const app of apps) {
    if (out.length >= REPORT_LIMIT) break;
    const id = app.appStoreId;
    if (!id || !STORE_ID.test(id)) continue;
    if (is_certificate_app(app as AccountFields)) continue;
    if (seen.has(app.bundleId)) continue;
    if (status_of(statuses, 'ru', id) !== 'notFound' || status_of(statuses, 'us', id) !== 'notFound') continue;
    seen.add(app.bundleId);
    out.push({
      bundleId: app.bundleId,
      appStoreId: id,
      name: app.name,
      version: app.version ?? '',
      placeholder: app.isPlaceholder || app.isDemoted,
    });
  }
  return out;
}

export function seen_device_of(phone: { model?: string | null }): SeenDevice | null {
  const model = phone.model ?? '';
  if (!MODEL_CODE.test(model)) return null;
  const named = Object.hasOwn(iphone_model_names, model);
  return { model, label: named ? model_name(model) : '' };
}

export function catalog_report_key(udid: string, apps: readonly SeenApp[]): string {
  const parts = apps.map((a) => `${a.bundleId}:${a.version}:${a.placeholder ? '1' : '0'}`).sort();
  return `${udid}|${parts.join(',')}`;
}

// ---------- icons ----------

export const PNG_URL_PREFIX = 'data:image/png;base64,';

export interface IconSplit {
  ready: Array<{ bundleId: string; dataUrl: string }>;
  toRead: Map<string, string[]>;
  dropped: string[];
}

/** Which wanted icons can go now, which must be read from their phone first, and which are gone with it. */
export function split_icon_requests(
  wanted: ReadonlyMap<string, string>,
  icons: Readonly<Record<string, string | null | undefined>>,
  alreadyRead: ReadonlySet<string>,
  connected: ReadonlySet<string>,
): IconSplit {
  const split: IconSplit = { ready: [], toRead: new Map(), dropped: [] };
  for (const [bundleId, udid] of wanted) {
    const icon = Object.hasOwn(icons, bundleId) ? icons[bundleId] : null;
    if (typeof icon === 'string' && icon.startsWith(PNG_URL_PREFIX)) {
      split.ready.push({ bundleId, dataUrl: icon });
    } else if (connected.has(udid)) {
      if (alreadyRead.has(bundleId)) continue;
      const list = split.toRead.get(udid) ?? [];
      list.push(bundleId);
      split.toRead.set(udid, list);
    } else {
      split.dropped.push(bundleId);
    }
  }
  return split;
}

/** Per phone: which bundle ids gave which picture, and the pictures known to be the blank one. */
export interface BlankState {
  seen: Map<string, Set<string>>;
  blank: Set<string>;
}

export const new_blank_state = (): BlankState => ({ seen: new Map(), blank: new Set() });

export interface IconAnswer {
  bundleId: string;
  dataUrl: string | null;
}

/**
 * A phone answers the same generic picture for every app it does not really
 * hold; a picture two placeholders share is that one. Changes `state`.
 */
export function drop_blank_icons(
  state: BlankState,
  answer: readonly IconAnswer[],
  placeholders: ReadonlySet<string>,
): { icons: IconAnswer[]; retracted: Array<{ bundleId: string; dataUrl: string }> } {
  const retracted: Array<{ bundleId: string; dataUrl: string }> = [];
  for (const icon of answer) {
    if (!icon.dataUrl || !placeholders.has(icon.bundleId) || state.blank.has(icon.dataUrl)) continue;
    const ids = state.seen.get(icon.dataUrl) ?? new Set<string>();
    ids.add(icon.bundleId);
    state.seen.set(icon.dataUrl, ids);
    if (ids.size > 1) {
      state.blank.add(icon.dataUrl);
      for (const id of ids) retracted.push({ bundleId: id, dataUrl: icon.dataUrl });
    }
  }
  return {
    icons: answer.map((i) => (i.dataUrl && state.blank.has(i.dataUrl) ? { bundleId: i.bundleId, dataUrl: null } : i)),
    retracted,
  };
}

/** Splits a list into pieces of at most `size`. */
export function chunks<T>(list: readonly T[], size: number): T[][] {
  const out: T[][] = [];
  for (let at = 0; at < list.length; at += size) out.push(list.slice(at, at + size));
  return out;
}
