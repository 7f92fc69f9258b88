// Builders of the journal's per-app items and codes, shared by the transfer
// run (which writes attempts) and the journal pages (which read them).
import type { AccountInput } from '../ipc/records';

export type ItemOrigin = 'lib' | 'stub' | 'src';

export interface JournalApp {
  bundleId: string;
  name: string;
  appStoreId?: string | null;
  version?: string | null;
  isPlaceholder?: boolean;
  isDemoted?: boolean;
  fromLibrary?: boolean;
  accountSubstituted?: boolean;
  accountBorrowed?: boolean;
  accountEmailFull?: string | null;
  accountEmailMasked?: string | null;
  accountEmailHash?: string | null;
  inAppStore?: boolean | null;
  storeIn?: string[] | string | null;
}

export interface JournalItem {
  bundleId: string;
  name: string;
  appStoreId: string | null;
  version: string;
  from: ItemOrigin;
  buy: AccountInput | null;
  store: boolean | null;
  storeIn: string[] | string | null;
}

export function item_origin(app: JournalApp): ItemOrigin {
  if (app.fromLibrary) return 'lib';
  if (app.isPlaceholder || app.isDemoted) return 'stub';
  return 'src';
}

/** The account that bought the app; a substituted account is not a purchase fact. */
export function item_purchase(app: JournalApp): AccountInput | null {
  if (app.accountSubstituted || app.accountBorrowed) return null;
  const email = app.accountEmailFull || app.accountEmailMasked || null;
  const hash = app.accountEmailHash || null;
  if (email === null && hash === null) return null;
  return { email, hash };
}

export function journal_items_of(apps: readonly JournalApp[]): JournalItem[] {
  return apps.map((app) => ({
    bundleId: app.bundleId,
    name: app.name,
    appStoreId: app.appStoreId || null,
    version: app.version || '',
    from: item_origin(app),
    buy: item_purchase(app),
    store: app.inAppStore ?? null,
    storeIn: app.storeIn ?? null,
  }));
}

export type JournalStage = 'download' | 'install' | 'check';

const DOWNLOAD_CODES = new Set([
  'app_not_available',
  'purchase_refused',
  'purchase_unverified',
  'download_failed',
  'purchase_account_mismatch',
  'app_delisted',
  'version_unavailable',
]);

/** The journal stage at which an error code stopped an app. */
export function stage_of_code(code: string | null | undefined): JournalStage {
  if (code && DOWNLOAD_CODES.has(code)) return 'download';
  if (code === 'install_not_verified') return 'check';
  return 'install';
}

export function download_failure_code(result: { status: string; code?: string | null }): string {
  return result.status === 'unavailable' && !result.code ? 'app_not_available' : 'download_failed';
}

export type RunOutcome = 'ok' | 'failed' | 'stopped' | 'skipped';

/** A transfer that reached no app has no outcome of its own; the journal files it as failed. */
export function record_outcome(outcome: RunOutcome | 'none'): RunOutcome {
  return outcome === 'none' ? 'failed' : outcome;
}
