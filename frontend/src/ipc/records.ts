// JSON shapes exchanged with the back end. Keys are exactly the back end's
// writers'; optional fields arrive as null unless a field says it is left out.

export interface CommandError {
  code: string;
  message: string;
}

export interface ToolState {
  name: string;
  available: boolean;
}

export interface DeviceInfo {
  udid: string;
  name: string;
  model: string;
  iosVersion: string;
  accessible: boolean;
  activationDate: string | null;
}

export interface DeviceApp {
  bundleId: string;
  name: string;
  version: string;
  appStoreId: string | null;
  externalVersionId: string | null;
  storeCountry: string | null;
  isPlaceholder: boolean;
  isDemoted: boolean;
  accountDsid: string | null;
  accountEmailFull: string | null;
  accountEmailMasked: string | null;
  accountEmailHash: string | null;
  accountEmailAmbiguous: boolean;
  accountEmailLabelMasked: string | null;
  accountEmailAliasesMasked: string[];
  signerIdentity: string | null;
  accountBinding: string | null;
}

export interface AppIcon {
  bundleId: string;
  dataUrl: string | null;
}

export interface AccountStatus {
  available: boolean;
  email: string | null;
  dsid: string | null;
  emailHash: string | null;
  /** Left out while unknown. */
  storefront?: string;
}

export interface ExpectedAccount {
  dsid: string | null;
  emailHash: string | null;
  /** The app's `accountBinding` from the phone's list: the back end checks the purchase account under it. */
  bindingToken?: string;
}

export interface DownloadRequest {
  name: string;
  bundleId: string;
  appStoreId: string | null;
  expectedAccount: ExpectedAccount | null;
  externalVersionId: string | null;
  version: string | null;
}

export type DownloadStatus = 'ready' | 'cancelled' | 'unavailable' | 'stop';

export interface DownloadResult {
  journalWarning?: string;
  version: string | null;
  externalVersionId?: string | null;
  status: DownloadStatus;
  message: string;
  bytes: number;
  refusal?: string;
  purchase?: string;
  code?: string;
  versionRetry?: boolean;
  started?: boolean;
}

export interface DownloadProgress {
  appStoreId: string;
  /** Empty before the first download. */
  phase: 'requesting' | 'downloading' | 'processing' | 'verifying' | '';
  bytes: number;
  /** Null until the size is known. */
  totalBytes: number | null;
  percent: number | null;
  speedBytesPerSecond: number;
  elapsedSeconds: number;
  secondsSinceProgress: number;
}

export interface InstallPackage {
  name: string;
  bundleId: string;
  appStoreId: string;
  version: string;
  externalVersionId: string | null;
  accountEmail: string | null;
  bytes: number;
}

export interface InstallProgress {
  bundleId: string;
  phase: 'transfer' | 'install' | 'confirm';
  percent: number | null;
}

export interface StoreAvailability {
  appStoreId: string;
  status: 'available' | 'notFound' | 'unknown';
  country: 'ru' | 'us';
  checkedAt: number;
}

export interface SeenApp {
  bundleId: string;
  appStoreId: string;
  name: string;
  version: string;
  placeholder: boolean;
}

export interface SeenDevice {
  model: string;
  label: string;
}

export interface IconItem {
  bundleId: string;
  dataUrl: string;
}

export interface IconUploadResult {
  accepted: number;
  failed: string[];
}

export interface CatalogApp {
  key: string;
  name: string;
  tag: string | null;
  version: string;
  group: string | null;
  keywords: string;
  iconSha256: string | null;
  match: string | null;
}

export interface CatalogList {
  available: boolean;
  stale: boolean;
  groups: string[];
  apps: CatalogApp[];
}

/** A check that ended early: [code, Russian message]. */
export type CheckStop = [string, string];

export interface CatalogTaken {
  key: string;
  bundleId: string;
  appStoreId: string;
}

export interface PurchaseCheck {
  status: 'available' | 'unavailable' | 'unknown' | 'stop';
  stop: CheckStop | null;
}

export interface UpdateState {
  version: string | null;
  enabled: boolean;
  required: boolean;
  found: string | null;
  downloaded: number;
  total: number | null;
  failed: boolean;
  noRelease: boolean;
}

export interface UpdateProgress {
  version: string;
  downloaded: number;
  total: number | null;
}

/** Why a journal run stopped. */
export interface Stop {
  code: string;
  detail?: string | null;
  phase?: string | null;
  at?: number | null;
}

export interface AccountInput {
  email: string | null;
  hash: string | null;
}

export interface LibraryGroup {
  id: string;
  name: string;
}

export interface LibraryVersion {
  externalVersionId: string;
  version: string;
  seenAt: string;
}

export interface LibraryApp {
  bundleId: string;
  name: string;
  version: string;
  appStoreId: string | null;
  icon: string | null;
  accounts: string[];
  groupId: string | null;
  savedAt: string;
  updatedAt: string;
  source: 'manual' | 'installed';
  lastInstalledAt: string | null;
  versions: LibraryVersion[];
}

export interface LibraryData {
  schemaVersion: number;
  groups: LibraryGroup[];
  apps: LibraryApp[];
  path?: string;
}
