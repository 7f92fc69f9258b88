// What the page-wide flags keep from starting. Screens ask these while they
// draw; nothing waits behind a flag.

export interface SessionFlags {
  busy: boolean;
  authenticating: boolean;
  transferOpen: boolean;
  preferenceSaving: boolean;
}

export const WAIT_FOR_TRANSFER = 'Дождитесь окончания переноса';
export const WAIT_FOR_TRANSFER_OR_LOGIN = 'Дождитесь окончания переноса или входа';
export const UPDATE_AFTER_TRANSFER = 'Обновим после переноса';
export const AVAILABLE_AFTER_TRANSFER = 'Доступно после переноса';

/** The account picker in the side bar; a locked action shows the toast WAIT_FOR_TRANSFER. */
export const account_picker_locked = (f: SessionFlags) => f.busy || f.authenticating;

/** The catalog's availability checks; button title WAIT_FOR_TRANSFER_OR_LOGIN. */
export const catalog_checks_blocked = (f: SessionFlags) =>
  f.busy || f.authenticating || f.transferOpen;

/** Deleting an app or its files in the library; button title WAIT_FOR_TRANSFER. */
export const library_delete_blocked = (f: SessionFlags) => f.transferOpen || f.busy;

/** The library's purchase check; button title WAIT_FOR_TRANSFER. */
export const library_purchase_check_blocked = (f: SessionFlags) =>
  f.transferOpen || f.busy || f.authenticating;

/** The library's sign-in link. */
export const library_login_link_blocked = (f: SessionFlags) => f.authenticating;

/** Starting a transfer on the transfer page. */
export const transfer_start_blocked = (f: SessionFlags) => f.authenticating || f.preferenceSaving;

/** A running transfer holds back its account-mode change until this is false. */
export const account_mode_change_held = (f: SessionFlags) => f.authenticating || f.preferenceSaving;

/** A change of the logout preference is ignored. */
export const logout_preference_locked = (f: SessionFlags, saveRunning: boolean) =>
  f.busy || saveRunning;

/** The account-mode choice (keep downloads) in the account picker. */
export const keep_downloads_locked = (f: SessionFlags) => f.transferOpen;

/** A sign-in that starts now is recorded as a journal attempt of its own. */
export const login_is_own_attempt = (f: SessionFlags) => !(f.busy || f.transferOpen);
