// How the journal's records read: counts, states, stops, store presence and
// the accounts behind each app. Pure functions over the query answers.
import type { Stop } from '../ipc/records';
import { mask_address, short_mask_address } from '../labels/addresses';
import { phone_model_label } from '../labels/models';
import { halt_details, stage_labels, stop_labels } from '../labels/stops';
import type { Account, DeviceRef, Item, Run, StatusCounts, TransferAppStatus } from './records';
import {
  storefront_adjectives,
  storefront_names,
  unstarted_labels,
  type Tone,
  type WordForms,
} from './vocabulary';

/** The signed-in Apple ID with the fingerprint the journal stores for it. */
export interface JournalAccount {
  email: string;
  fp: string;
}

export type AppState = 'installed' | 'skipped' | 'cancelled' | 'pending' | 'installing' | 'failed' | 'none';

const upper_first = (text: string) => text.charAt(0).toLocaleUpperCase('ru') + text.slice(1);
export const lower_first = (text: string) => text.charAt(0).toLocaleLowerCase('ru') + text.slice(1);

export function count_text(n: number, forms: WordForms): string {
  const d = Math.abs(n) % 100;
  const e = d % 10;
  const form = d >= 11 && d <= 19 ? forms[2] : e === 1 ? forms[0] : e >= 2 && e <= 4 ? forms[1] : forms[2];
  return `${n} ${form}`;
}

export function phone_label(phone: DeviceRef | null | undefined): string {
  if (!phone) return 'iPhone';
  if (phone.label) return phone.label;
  return phone_model_label(phone.model);
}

export function display_status(status: string): Exclude<AppState, 'none'> {
  switch (status) {
    case 'installed':
    case 'skipped':
    case 'pending':
      return status;
    case 'cancelled':
    case 'account_skipped':
      return 'cancelled';
    case 'downloading':
    case 'installing':
      return 'installing';
    default:
      return 'failed';
  }
}

const own = (table: Readonly<Record<string, string>>, key: string | null | undefined) =>
  key != null && Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined;

export function stop_text(stop: Stop | null | undefined): string {
  if (!stop) return 'Остановлено';
  const halt = stop.code === 'queue_halted' ? own(halt_details, stop.detail) : undefined;
  if (halt) return upper_first(halt);
  return own(stop_labels, stop.code) ?? 'Остановлено';
}

export function unstarted_text(stop: Stop | null | undefined): string {
  if (stop?.code === 'queue_halted') {
    return 'Не запускалось: ' + (own(halt_details, stop.detail) ?? 'программа остановила очередь');
  }
  return own(unstarted_labels, stop?.code) ?? 'Не запускалось';
}

/**
 * A duration in whole seconds, minutes, or hours and minutes (halves round up). A number keeps its
 * unit on its line: they are joined by a no-break space.
 */
export function duration_text(ms: number): string {
  const s = Math.max(0, Math.round(ms / 1000));
  if (s < 60) return `${s}\u00a0с`;
  // Whole minutes first, so 59 min 59 s reads as an hour, never "60 мин".
  const m = Math.round(s / 60);
  if (m < 60) return `${m}\u00a0мин`;
  return `${Math.floor(m / 60)}\u00a0ч ${m % 60}\u00a0мин`;
}

export function blocked_text(attempt: Run): string {
  const stage = own(stage_labels, attempt.stage) ?? 'До установки';
  let tail: string;
  if (attempt.stop) {
    tail = stop_text(attempt.stop);
    const quiet = attempt.stop.code === 'user_stopped' || attempt.stop.code === 'app_closed';
    if (attempt.reason && !quiet) tail += ' · ' + attempt.reason;
  } else {
    tail = attempt.reason || 'причина не сохранилась';
  }
  return `${stage}: ${lower_first(tail)}`;
}

export interface StopNote {
  desc: string;
  tone: Tone;
}

export function attempt_stop_note(attempt: Run): StopNote | null {
  if (attempt.running || attempt.kind === 'blocked') return null;
  const begun = attempt.items.filter((item) => (item.steps?.length ?? 0) > 0).length;
  const started = `${begun} из ${attempt.items.length} начато`;
  const stop = attempt.stop;
  if (stop) {
    let desc = stop_text(stop);
    if (stop.at !== null && stop.at !== undefined) desc += ' через ' + duration_text(stop.at - attempt.startedAt);
    return { desc: `${desc} · ${started}`, tone: stop.code === 'user_stopped' ? 'mute' : 'warn' };
  }
  if (attempt.outcome === 'stopped') return { desc: 'Остановлено · ' + started, tone: 'mute' };
  return null;
}

const has_step = (item: Item, names: readonly string[], ok?: boolean) =>
  (item.steps ?? []).some((s) => names.includes(s.step) && (ok === undefined || s.ok === ok));

export function cancelled_text(item: Item | null, stop: Stop | null | undefined): string {
  if (!stop) return 'Отменено';
  if (item && has_step(item, ['download', 'download_pinned'], true) && !has_step(item, ['install'])) {
    return 'Скачано, но не установлено';
  }
  if (item && own(stop_labels, item.errorCode) && (item.steps?.length ?? 0) > 0) return stop_text(stop);
  return unstarted_text(stop);
}

export function stopped_by_user(state: string, stopCode: string | null | undefined, failed: number): boolean {
  return state === 'stopped' && stopCode === 'user_stopped' && failed === 0;
}

export interface StorePresence {
  text: string;
  why: string | null;
}

export function store_presence(item: Item | null | undefined): StorePresence | null {
  if (!item) return null;
  let unavailable = 'В App Store недоступно';
  if (has_step(item, ['download', 'download_pinned'], true)) unavailable += ' · скачивали из покупок';
  if (Array.isArray(item.storeIn)) {
    if (item.storeIn.length === 0) return { text: unavailable, why: null };
    const names = item.storeIn.map((code) => own(storefront_names, code) ?? code).join(' и ');
    const storefront = item.storefront;
    if (storefront === 'ru' || storefront === 'us') {
      if (!item.storeIn.includes(storefront)) {
        return {
          text: `Есть только в App Store ${names}, а вход — ${storefront_adjectives[storefront]}`,
          why: 'Если скачивание не удалось, причина в этом.',
        };
      }
    } else if (storefront) {
      return { text: 'Есть в App Store ' + names, why: null };
    }
    return { text: 'Есть в App Store', why: null };
  }
  if (item.store === null || item.store === undefined) return null;
  return { text: item.store ? 'Есть в App Store' : unavailable, why: null };
}

export function account_label(account: Account | null | undefined, signed: JournalAccount | null): string | null {
  if (!account) return null;
  if (signed && account.fp && account.fp === signed.fp) return signed.email;
  if (signed && !account.fp && account.mask === short_mask_address(signed.email)) return mask_address(signed.email);
  return account.mask;
}

export function item_in_attempt(attempts: readonly Run[], bundleId: string, i: number): Item | null {
  return attempts[i]?.items.find((item) => item.bundleId === bundleId) ?? null;
}

export function app_state_in_attempt(attempts: readonly Run[], bundleId: string, i: number): AppState | null {
  const item = item_in_attempt(attempts, bundleId, i);
  if (!item) return null;
  if (attempts[i]!.kind === 'blocked') return 'none';
  return display_status(item.status);
}

export function latest_item(attempts: readonly Run[], bundleId: string): Item | null {
  for (let i = attempts.length - 1; i >= 0; i--) {
    if (attempts[i]!.kind === 'blocked') continue;
    const item = item_in_attempt(attempts, bundleId, i);
    if (item) return item;
  }
  for (let i = 0; i < attempts.length; i++) {
    const item = item_in_attempt(attempts, bundleId, i);
    if (item) return item;
  }
  return null;
}

export function status_counts(apps: readonly TransferAppStatus[]): StatusCounts {
  const counts: StatusCounts = { all: apps.length, installed: 0, skipped: 0, failed: 0, cancelled: 0, pending: 0, installing: 0, none: 0 };
  for (const app of apps) {
    const key = app.status as keyof StatusCounts;
    if (key !== 'all' && key in counts) counts[key]++;
  }
  return counts;
}

/** Where an item came from; records written before the origin was kept are the old phone's. */
export const origin_of = (item: Item | null | undefined) => item?.from ?? 'src';

export function main_purchase_account(attempts: readonly Run[]): Account | null {
  const seen = new Map<string, { account: Account; count: number }>();
  for (const attempt of attempts) {
    for (const item of attempt.items) {
      if (origin_of(item) !== 'src' || !item.buy) continue;
      const entry = seen.get(item.buy.mask);
      if (entry) entry.count++;
      else seen.set(item.buy.mask, { account: item.buy, count: 1 });
    }
  }
  let best: { account: Account; count: number } | null = null;
  // Map keeps the order first met, so a tie keeps the earlier account.
  for (const entry of seen.values()) if (!best || entry.count > best.count) best = entry;
  return best?.account ?? null;
}

export function purchase_account(item: Item | null | undefined, main: Account | null): Account | null {
  if (!item) return null;
  if (item.buy) return item.buy;
  if (item.account) return { mask: item.account };
  return origin_of(item) === 'src' ? main : null;
}

export function other_purchase_account(item: Item | null | undefined, use: Account | null | undefined): boolean {
  const bought = item?.buy?.fp;
  return !!bought && !!use?.fp && bought !== use.fp;
}

/** The size fact of an app: whole megabytes, or kilobytes where megabytes would read 0. */
export function size_fact(size: number | null | undefined, kilobytes: (size: number) => string): string {
  if (!size) return '—';
  if (size < 500_000) return kilobytes(size);
  return Math.round(size / 1_000_000) + '\u00a0МБ';
}
