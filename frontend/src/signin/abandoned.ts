// A sign-in started outside a transfer that ends without success is still
// journalled, as a failed attempt of the apps the transfer page holds, so the
// journal shows that the person tried and where it stopped.
import { transfer_context } from '../apps/transfer_context';
import { invoke } from '../ipc/bridge';
import type { DeviceInfo } from '../ipc/records';
import { journal_items_of } from '../journal/items';
import type { BeginInput, RunInput } from '../journal/commands_map';
import { model_name } from '../labels/models';
import { blocked_reason } from '../labels/stops';
import { current_login_trail, type LoginEvent } from '../session/login_trail';

export const WINDOW_OPEN_GRACE_MS = 60_000;

/** The start of a sign-in: the dialog's opening when it was just recorded, else now. */
export function sign_in_start_time(now: number): number {
  const trail = current_login_trail();
  for (let i = trail.length - 1; i >= 0; i--) {
    if (trail[i]!.e !== 'window_open') continue;
    return now - trail[i]!.at < WINDOW_OPEN_GRACE_MS ? trail[i]!.at : now;
  }
  return now;
}

const REACHED_APPLE = ['apple_check', 'code_sent', 'prepare_failed'];
const FAILURES = [
  'password_wrong',
  'code_wrong',
  'apple_limit',
  'account_locked',
  'apple_no_answer',
  'keychain_failed',
  'prepare_failed',
  'login_failed',
  'wrong_account',
];

export interface AbandonedSignIn {
  begin: BeginInput;
  trail: LoginEvent[];
  record: RunInput;
}

const phone_of = (phone: DeviceInfo) => ({ model: phone.model, label: model_name(phone) });

export function abandoned_sign_in_record(start: number, end: number, id: string): AbandonedSignIn | null {
  const trail = current_login_trail().filter((entry) => entry.at >= start);
  const events = new Set<string>(trail.map((entry) => entry.e));
  if (events.has('signed_in') || !REACHED_APPLE.some((e) => events.has(e))) return null;
  const failed = FAILURES.some((e) => events.has(e));
  const { reasonCode, reason } = blocked_reason('login', { loginSkipped: !failed });
  const context = transfer_context();
  if (!context || !context.target || context.apps.length === 0) return null;
  const target = context.target;
  const startedAt = Math.min(start, end);
  const begin: BeginInput = {
    id,
    startedAt,
    target: phone_of(target),
    source: context.source ? phone_of(context.source) : null,
    placeholders: context.placeholders,
    udid: target.udid,
    items: journal_items_of(context.apps),
  };
  const record: RunInput = {
    id,
    startedAt,
    finishedAt: end,
    outcome: 'failed',
    reasonCode,
    reason,
    device: { model: target.model, name: target.name, ios: target.iosVersion },
    placeholders: context.placeholders,
    items: context.apps.map((app) => ({
      bundleId: app.bundleId,
      name: app.name,
      appStoreId: app.appStoreId ?? null,
      version: app.version ?? '',
      code: null,
      status: 'cancelled',
      reason: null,
      account: null,
      fromFile: false,
    })),
  };
  return { begin, trail, record };
}

/** Four journal calls, each after the previous one answered; a failure stops none of them. */
export async function record_abandoned_sign_in({ begin, trail, record }: AbandonedSignIn): Promise<void> {
  const calls: Array<() => Promise<unknown>> = [
    () => invoke('history_attempt_begin', { input: begin }),
    () => invoke('history_attempt_progress', { id: begin.id, bundleId: null, change: { stage: 'login' } }),
    () => invoke('history_attempt_progress', { id: begin.id, bundleId: null, change: { loginTrail: trail } }),
    () => invoke('history_record', { run: record, icons: {} }),
  ];
  for (const call of calls) {
    try {
      await call();
    } catch {
      // The journal is a record of what happened; a refused entry changes nothing here.
    }
  }
}
