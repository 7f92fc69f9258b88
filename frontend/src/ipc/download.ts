import type { DownloadRequest, ExpectedAccount } from './records';

/** The fields of an app record that decide what is downloaded and under whom. */
export interface DownloadableApp {
  name: string;
  bundleId: string;
  appStoreId: string | null;
  version?: string | null;
  externalVersionId?: string | null;
  accountDsid?: string | null;
  accountEmailHash?: string | null;
  accountBorrowed?: boolean;
  /** The key under which the phone's list recorded the app's purchase account. */
  accountBinding?: string | null;
}

function present(text: string | null | undefined): text is string {
  return typeof text === 'string' && text !== '';
}

/**
 * The purchase account a download must be made under. An account borrowed
 * from the phone is a guess, so it must not make the back end refuse the
 * package.
 */
export function expected_account_of(app: DownloadableApp): ExpectedAccount | null {
  if (app.accountBorrowed) return null;
  if (!present(app.accountDsid) && !present(app.accountEmailHash)) return null;
  const account: ExpectedAccount = { dsid: app.accountDsid ?? null, emailHash: app.accountEmailHash ?? null };
  // Without it the back end refuses the account as unconfirmed; an app not read from a phone has none.
  if (present(app.accountBinding)) account.bindingToken = app.accountBinding;
  return account;
}

export function download_request_of(app: DownloadableApp): DownloadRequest {
  const pinned = present(app.externalVersionId) ? app.externalVersionId : null;
  return {
    name: app.name,
    bundleId: app.bundleId,
    appStoreId: app.appStoreId,
    expectedAccount: expected_account_of(app),
    externalVersionId: pinned,
    // A version text alone cannot be asked for: only the pinned id names a build.
    version: pinned !== null ? (app.version ?? null) : null,
  };
}
