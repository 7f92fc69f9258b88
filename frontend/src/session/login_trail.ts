// The page-wide trail of sign-in steps, kept with a journal attempt so a
// failed sign-in can be told apart afterwards.

export type LoginEventName =
  | 'window_open'
  | 'email_sent'
  | 'password_sent'
  | 'code_sent'
  | 'prepare_wait'
  | 'prepare_ready'
  | 'prepare_failed'
  | 'apple_check'
  | 'code_asked'
  | 'code_wrong'
  | 'signed_in'
  | 'wrong_account'
  | 'cancelled'
  | 'login_failed'
  | 'email_edit'
  | 'password_again'
  | 'code_help'
  | 'retry'
  | 'password_wrong'
  | 'apple_limit'
  | 'account_locked'
  | 'apple_no_answer'
  | 'keychain_failed';

/** One step: the journal's LoginEvent form, at in milliseconds by the page clock. */
export interface LoginEvent {
  e: LoginEventName;
  at: number;
}

export const LOGIN_TRAIL_LIMIT = 120;

let trail: readonly LoginEvent[] = [];
const followers = new Set<(trail: readonly LoginEvent[]) => void>();

/** Records one step; the step just recorded, repeated, is dropped. */
export function record_login_event(e: LoginEventName, at: number = Date.now()): void {
  if (trail.length > 0 && trail[trail.length - 1]!.e === e) return;
  // A new list each time: readers may hold the old one.
  trail = [...trail.slice(-(LOGIN_TRAIL_LIMIT - 1)), { e, at }];
  for (const follower of [...followers]) follower(trail);
}

export function current_login_trail(): readonly LoginEvent[] {
  return trail;
}

/** Empties the trail; followers are not told. */
export function clear_login_trail(): void {
  trail = [];
}

/** The listener receives the whole new list after every recorded step. */
export function follow_login_trail(listener: (trail: readonly LoginEvent[]) => void): () => void {
  followers.add(listener);
  return () => {
    followers.delete(listener);
  };
}

const OWN_EVENTS: ReadonlySet<string> = new Set([
  'password_wrong',
  'code_wrong',
  'apple_limit',
  'account_locked',
  'apple_no_answer',
  'keychain_failed',
  'prepare_failed',
]);

/** The trail step of a sign-in failure reason. */
export function login_failure_event(reason: string | null | undefined): LoginEventName {
  return reason && OWN_EVENTS.has(reason) ? (reason as LoginEventName) : 'login_failed';
}
