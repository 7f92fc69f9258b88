// The rows of the transfer list: the phones' apps side by side, with the apps
// added from the library (or kept from a phone that went away) merged in.
import {
  account_key,
  app_account,
  fill_app_account,
  is_certificate_app,
  type AppAccount,
} from '../accounts/purchase_accounts';
import type { DeviceApp } from '../ipc/records';
import { phone_account } from './phone_account';
import { is_placeholder_app } from './roles';

export interface AppCandidate extends DeviceApp {
  installed: boolean | null;
  differentVersion: boolean;
  targetPlaceholder: boolean;
  accountUnknown: boolean;
  certificateBased: boolean;
  otherAccount: boolean;
  accountSubstituted?: boolean;
  accountBorrowed?: boolean;
  fromLibrary?: boolean;
  fromCatalog?: boolean;
  versionSource?: string | null;
}

/** An app added to the list from outside the phones. */
export type ExtraApp = Partial<DeviceApp> & Pick<DeviceApp, 'bundleId' | 'name'> & {
  version?: string | null;
  fromCatalog?: boolean;
  versionSource?: string | null;
};

interface VersionFields {
  version: string;
  externalVersionId: string | null;
  versionSource?: string | null;
}

function version_of(app: Partial<DeviceApp> & { versionSource?: string | null }): VersionFields {
  const externalVersionId = app.externalVersionId ?? null;
  const fields: VersionFields = { version: app.version ?? '', externalVersionId };
  if (externalVersionId !== null && app.versionSource !== undefined) fields.versionSource = app.versionSource;
  return fields;
}

type Based = DeviceApp & { versionSource?: string | null };

/** The source's apps (or the target's without a source) with the target's placeholders combined in. */
export function merge_phone_apps(sourceApps: readonly DeviceApp[] | null, targetApps: readonly DeviceApp[] | null): AppCandidate[] {
  const base = new Map<string, Based>();
  for (const app of sourceApps ?? targetApps ?? []) if (!base.has(app.bundleId)) base.set(app.bundleId, app);
  const stubs = new Set<string>();
  for (const t of targetApps ?? []) {
    if (!is_placeholder_app(t)) continue;
    stubs.add(t.bundleId);
    const b = base.get(t.bundleId);
    if (!b) {
      base.set(t.bundleId, t);
      continue;
    }
    if (b === t) continue;
    const bv = version_of(b);
    const tv = version_of(t);
    const takeTarget =
      bv.version === '' ||
      tv.externalVersionId !== null ||
      (tv.version !== '' && !(bv.externalVersionId !== null && bv.version === tv.version));
    const v = takeTarget ? tv : bv;
    const { versionSource: _dropped, ...both } = { ...b, ...t } as Based;
    const merged: Based = { ...both, appStoreId: t.appStoreId ?? b.appStoreId, version: v.version, externalVersionId: v.externalVersionId };
    if (v.versionSource !== undefined) merged.versionSource = v.versionSource;
    base.set(t.bundleId, merged);
  }
  const present = new Map<string, DeviceApp>();
  for (const t of targetApps ?? []) if (!is_placeholder_app(t) && !present.has(t.bundleId)) present.set(t.bundleId, t);
  // Every row gets the same fields in the same order (the account flags are completed by the
  // caller): a list of thousands stays fast to walk.
  return [...base.values()].map((app) => {
    const there = present.get(app.bundleId);
    const row: AppCandidate = {
      bundleId: app.bundleId,
      name: app.name,
      version: app.version,
      appStoreId: app.appStoreId,
      externalVersionId: app.externalVersionId,
      storeCountry: app.storeCountry,
      isPlaceholder: app.isPlaceholder,
      isDemoted: app.isDemoted,
      accountDsid: app.accountDsid,
      accountEmailFull: app.accountEmailFull,
      accountEmailMasked: app.accountEmailMasked,
      accountEmailHash: app.accountEmailHash,
      accountEmailAmbiguous: app.accountEmailAmbiguous,
      accountEmailLabelMasked: app.accountEmailLabelMasked,
      accountEmailAliasesMasked: app.accountEmailAliasesMasked,
      signerIdentity: app.signerIdentity,
      accountBinding: app.accountBinding,
      installed: targetApps === null ? null : there !== undefined,
      differentVersion: there !== undefined && there.version !== app.version,
      targetPlaceholder: stubs.has(app.bundleId),
      accountUnknown: false,
      certificateBased: false,
      otherAccount: false,
    };
    if (app.versionSource !== undefined) row.versionSource = app.versionSource;
    return row;
  });
}

const account_unknown = (app: DeviceApp) =>
  is_placeholder_app(app) && app_account(app) === null && !is_certificate_app(app) && !!app.appStoreId;

/** Account flags of the phones' rows (the comparison account is the target's for its placeholders). */
export function phone_candidates(sourceApps: readonly DeviceApp[] | null, targetApps: readonly DeviceApp[] | null): AppCandidate[] {
  const s = sourceApps ? phone_account(sourceApps) : null;
  const t = targetApps ? phone_account(targetApps) : null;
  const sKey = s ? account_key(s) : null;
  const tKey = t ? account_key(t) : null;
  // The merged rows are fresh objects: they are completed in place, as a phone may hold thousands.
  return merge_phone_apps(sourceApps, targetApps).map((app) => {
    const comparison = app.targetPlaceholder ? t : sourceApps ? s : t;
    const comparisonKey = app.targetPlaceholder ? tKey : sourceApps ? sKey : tKey;
    const row = app;
    row.certificateBased = is_certificate_app(app);
    row.accountUnknown = account_unknown(app);
    const own = app_account(app);
    row.otherAccount = comparisonKey !== null && own !== null && account_key(own) !== comparisonKey;
    if (!row.certificateBased && !row.accountUnknown && own === null && comparison) Object.assign(row, fill_app_account(app, comparison));
    return row;
  });
}

const EMPTY_APP: Omit<DeviceApp, 'bundleId' | 'name'> = {
  version: '',
  appStoreId: null,
  externalVersionId: null,
  storeCountry: null,
  isPlaceholder: false,
  isDemoted: false,
  accountDsid: null,
  accountEmailFull: null,
  accountEmailMasked: null,
  accountEmailHash: null,
  accountEmailAmbiguous: false,
  accountEmailLabelMasked: null,
  accountEmailAliasesMasked: [],
  signerIdentity: null,
  accountBinding: null,
};

/** The extra apps as rows, checked against the target phone. */
export function extra_candidates(extra: readonly ExtraApp[], targetApps: readonly DeviceApp[] | null): AppCandidate[] {
  const t = targetApps ? phone_account(targetApps) : null;
  return extra.map((e) => {
    const app = { ...EMPTY_APP, ...e, version: e.version ?? '' } as DeviceApp & ExtraApp;
    const there = targetApps?.find((x) => x.bundleId === app.bundleId && !is_placeholder_app(x));
    const stub = targetApps?.some((x) => x.bundleId === app.bundleId && is_placeholder_app(x)) ?? false;
    const certificateBased = is_certificate_app(app);
    const filled = certificateBased ? app : fill_app_account(app, t);
    return {
      ...filled,
      installed: targetApps === null ? null : there !== undefined,
      differentVersion: there !== undefined && there.version !== app.version,
      targetPlaceholder: stub,
      accountUnknown: false,
      certificateBased,
      otherAccount: false,
    };
  });
}

/** The version to keep when a row and an extra app meet: a pinned one first, else the first known. */
export function pick_version(candidate: VersionFields, extra: VersionFields): VersionFields {
  if (candidate.externalVersionId !== null) return candidate;
  if (extra.externalVersionId !== null) return extra;
  return candidate.version !== '' ? candidate : extra;
}

export function merge_extra_apps(
  rows: readonly AppCandidate[],
  extras: readonly AppCandidate[],
  targetAccount: AppAccount | null,
  libraryIds: ReadonlyMap<string, string | null>,
): AppCandidate[] {
  const out = [...rows];
  const extraIds = new Set(extras.map((e) => e.bundleId));
  for (const e of extras) {
    const at = out.findIndex((c) => c.bundleId === e.bundleId);
    if (at < 0) {
      out.push(e);
      continue;
    }
    const c = out[at]!;
    const v = pick_version(version_of(c), version_of(e));
    const merged: AppCandidate = {
      ...e,
      ...c,
      appStoreId: c.appStoreId ?? e.appStoreId,
      version: v.version,
      externalVersionId: v.externalVersionId,
      fromCatalog: c.fromCatalog ?? e.fromCatalog,
    };
    if (e.versionSource === 'library' || e.fromCatalog) merged.versionSource = 'library';
    out[at] = merged;
  }
  const tKey = targetAccount ? account_key(targetAccount) : null;
  return out.map((c) => {
    let next = c;
    if (extraIds.has(c.bundleId) && tKey !== null && account_key(app_account(c)) === tKey) next = { ...next, fromLibrary: true };
    if (!next.appStoreId && libraryIds.has(c.bundleId)) {
      const id = libraryIds.get(c.bundleId);
      if (id) next = { ...next, appStoreId: id };
    }
    return next;
  });
}

/** The whole list. */
export function build_candidates(
  sourceApps: readonly DeviceApp[] | null,
  targetApps: readonly DeviceApp[] | null,
  extra: readonly ExtraApp[],
  libraryIds: ReadonlyMap<string, string | null>,
): AppCandidate[] {
  const rows = phone_candidates(sourceApps, targetApps);
  const t = targetApps ? phone_account(targetApps) : null;
  return merge_extra_apps(rows, extra_candidates(extra, targetApps), t, libraryIds);
}
