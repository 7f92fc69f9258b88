// The Apple ID that bought an app, as the phone's app list tells it: its
// record, the key that names it, merging the records of one account, the
// account a whole phone was filled from, matching against the signed-in
// Apple ID, and the texts that name it. Every function is pure.
import type { AccountStatus } from '../ipc/records';

/** The account fields of an app as read here (a phone's DeviceApp and the transfer list's additions). */
export interface AccountFields {
  accountDsid?: string | null;
  accountEmailFull?: string | null;
  accountEmailMasked?: string | null;
  accountEmailHash?: string | null;
  accountEmailAmbiguous?: boolean;
  accountEmailLabelMasked?: string | null;
  accountEmailAliasesMasked?: string[];
  signerIdentity?: string | null;
  appStoreId?: string | null;
  storeCountry?: string | null;
  isPlaceholder?: boolean;
  isDemoted?: boolean;
  certificateBased?: boolean;
  accountSubstituted?: boolean;
  accountBorrowed?: boolean;
}

export interface AppAccount {
  dsid: string | null;
  emailHash: string | null;
  emailMasked: string | null;
  email: string | null;
  emailAliases?: string[];
  emailAmbiguous?: true;
  partial?: true;
}

/** The signed-in account as this module reads it. */
export type SignedIn = Pick<AccountStatus, 'available' | 'dsid' | 'emailHash' | 'email'> | null | undefined;

const APPLE_SIGNER = 'Apple iPhone OS Application Signing';

const present = (text: string | null | undefined): text is string => typeof text === 'string' && text !== '';

export function app_account(app: AccountFields): AppAccount | null {
  if (!present(app.accountDsid) && !present(app.accountEmailHash)) return null;
  const ambiguous = app.accountEmailAmbiguous === true;
  const account: AppAccount = {
    dsid: app.accountDsid ?? null,
    emailHash: ambiguous ? null : (app.accountEmailHash ?? null),
    emailMasked: ambiguous ? (app.accountEmailLabelMasked ?? null) : (app.accountEmailMasked ?? null),
    email: ambiguous ? null : (app.accountEmailFull ?? null),
  };
  if (app.accountEmailAliasesMasked && app.accountEmailAliasesMasked.length > 0) {
    account.emailAliases = [...app.accountEmailAliasesMasked];
  }
  if (ambiguous) account.emailAmbiguous = true;
  return account;
}

export function account_key(account: AppAccount | null | undefined): string {
  if (account && present(account.dsid)) return `dsid:${account.dsid}`;
  if (account && present(account.emailHash)) return `email:${account.emailHash}`;
  return 'unknown';
}

interface EmailGroup {
  key: string;
  count: number;
  hashes: Set<string>;
  emailHash: string | null;
  emailMasked: string | null;
  email: string | null;
}

function join_group(group: EmailGroup, record: AppAccount): void {
  group.count += 1;
  if (present(record.emailHash)) group.hashes.add(record.emailHash);
  if (!present(group.emailHash) && present(record.emailHash)) group.emailHash = record.emailHash;
  if (!present(group.emailMasked) && present(record.emailMasked)) group.emailMasked = record.emailMasked;
  if (!present(group.email) && present(record.email)) group.email = record.email;
}

const new_group = (key: string): EmailGroup => ({ key, count: 0, hashes: new Set(), emailHash: null, emailMasked: null, email: null });

export function merge_app_accounts(records: readonly AppAccount[]): AppAccount {
  let union: AppAccount = { dsid: null, emailHash: null, emailMasked: null, email: null };
  let ambiguous = false;
  const aliases = new Set<string>();
  const groups = new Map<string, EmailGroup>();
  const aside: AppAccount[] = [];

  for (const record of records) {
    union = { ...union, ...record };
    if (record.emailAmbiguous) ambiguous = true;
    for (const alias of record.emailAliases ?? []) aliases.add(alias);
    if (present(record.email)) {
      const key = `e:${record.email}`;
      if (!groups.has(key)) groups.set(key, new_group(key));
      join_group(groups.get(key)!, record);
    } else if (present(record.emailMasked) || present(record.emailHash)) {
      aside.push(record);
    }
  }

  const email_groups = [...groups.values()];
  for (const record of aside) {
    const fits = email_groups.filter((g) =>
      present(record.emailHash) ? g.hashes.has(record.emailHash) : g.emailMasked === record.emailMasked,
    );
    let group = fits.length === 1 ? fits[0]! : null;
    if (!group) {
      const key = present(record.emailHash) ? `h:${record.emailHash}` : `m:${record.emailMasked}`;
      if (!groups.has(key)) groups.set(key, new_group(key));
      group = groups.get(key)!;
    }
    join_group(group, record);
  }

  const label = (g: EmailGroup) => g.email ?? g.emailMasked;
  const ordered = [...groups.values()].sort((a, b) => {
    if (a.count !== b.count) return b.count - a.count;
    const la = label(a);
    const lb = label(b);
    if (present(la) !== present(lb)) return present(la) ? -1 : 1;
    if (!present(la) || !present(lb) || la === lb) return 0;
    return la < lb ? -1 : 1;
  });
  const main = ordered[0];
  for (const other of ordered.slice(1)) if (present(other.emailMasked)) aliases.add(other.emailMasked);
  if (main && present(main.emailMasked)) aliases.delete(main.emailMasked);
  if (ordered.length > 1 || (main && main.hashes.size > 1) || aliases.size > 0) ambiguous = true;

  const { emailAliases: _a, emailAmbiguous: _b, ...rest } = union;
  const merged: AppAccount = {
    ...rest,
    emailHash: ambiguous ? null : (main?.emailHash ?? null),
    emailMasked: main?.emailMasked ?? null,
    email: ambiguous ? null : (main?.email ?? null),
  };
  if (aliases.size > 0) merged.emailAliases = [...aliases];
  if (ambiguous) merged.emailAmbiguous = true;
  return merged;
}

function group_by_key(accounts: readonly AppAccount[]): Map<string, AppAccount[]> {
  const groups = new Map<string, AppAccount[]>();
  for (const account of accounts) {
    const key = account_key(account);
    const list = groups.get(key);
    if (list) list.push(account);
    else groups.set(key, [account]);
  }
  return groups;
}

export function accounts_by_key(apps: readonly AccountFields[]): Map<string, AppAccount> {
  const accounts = apps.map(app_account).filter((a): a is AppAccount => a !== null);
  const merged = new Map<string, AppAccount>();
  for (const [key, list] of group_by_key(accounts)) merged.set(key, merge_app_accounts(list));
  return merged;
}

export function mark_ambiguous_accounts<T extends AccountFields>(apps: readonly T[], map: Map<string, AppAccount>): T[] {
  return apps.map((app) => {
    const merged = map.get(account_key(app_account(app)));
    if (!merged?.emailAmbiguous) return app;
    if (app.accountEmailAmbiguous && !present(app.accountEmailFull) && !present(app.accountEmailHash)) return app;
    return {
      ...app,
      accountEmailFull: null,
      accountEmailHash: null,
      accountEmailAmbiguous: true,
      accountEmailLabelMasked: merged.emailMasked ?? null,
      accountEmailAliasesMasked: merged.emailAliases ? [...merged.emailAliases] : [],
    };
  });
}

export function normalize_app_accounts<T extends AccountFields>(apps: readonly T[]): T[] {
  return mark_ambiguous_accounts(apps, accounts_by_key(apps));
}

export interface AccountGroup<T> {
  account: AppAccount | null;
  apps: T[];
}

export function group_apps_by_account<T extends AccountFields>(apps: readonly T[], signedIn: SignedIn): Array<AccountGroup<T>> {
  const map = accounts_by_key(apps);
  const marked = mark_ambiguous_accounts(apps, map);
  const groups = new Map<string, AccountGroup<T>>();
  for (const app of marked) {
    const key = account_key(app_account(app));
    let group = groups.get(key);
    if (!group) {
      group = { account: key === 'unknown' ? null : (map.get(key) ?? null), apps: [] };
      groups.set(key, group);
    }
    group.apps.push(app);
  }
  const matches = (g: AccountGroup<T>) => (g.account === null ? is_signed_in(signedIn) : account_matches_login(g.account, signedIn));
  // Array.prototype.sort is stable.
  return [...groups.values()].sort((a, b) => Number(matches(b)) - Number(matches(a)));
}

export function is_certificate_app(app: AccountFields): boolean {
  if (app.certificateBased === true) return true;
  return !present(app.appStoreId) && app_account(app) === null && present(app.signerIdentity) && app.signerIdentity !== APPLE_SIGNER;
}

export function phone_app_account(apps: readonly AccountFields[]): AppAccount | null {
  const stubs = apps.filter((a) => a.isPlaceholder || a.isDemoted);
  const pool = (stubs.some((a) => app_account(a) !== null) ? stubs : apps).filter((a) => !is_certificate_app(a));
  const accounts = pool.map(app_account).filter((a): a is AppAccount => a !== null);
  const groups = [...group_by_key(accounts).entries()].sort((a, b) => b[1].length - a[1].length);
  const largest = groups[0];
  if (!largest) return null;
  if (groups[1] && groups[1][1].length >= largest[1].length) return null;
  const merged = merge_app_accounts(largest[1]);
  const others = apps.some((a) => !is_certificate_app(a) && account_key(app_account(a)) !== largest[0]);
  if (others) merged.partial = true;
  return merged;
}

export function fill_app_account<T extends AccountFields>(app: T, account: AppAccount | null | undefined): T {
  if (app_account(app) !== null || !account) return app;
  const ambiguous = account.emailAmbiguous === true;
  return {
    ...app,
    accountDsid: account.dsid,
    accountEmailHash: ambiguous ? null : account.emailHash,
    accountEmailMasked: ambiguous ? null : account.emailMasked,
    accountEmailFull: ambiguous ? null : account.email,
    accountEmailAmbiguous: ambiguous,
    accountEmailLabelMasked: ambiguous ? account.emailMasked : null,
    accountEmailAliasesMasked: account.emailAliases ? [...account.emailAliases] : [],
    accountSubstituted: true,
    accountBorrowed: true,
  };
}

export function clear_app_account<T extends AccountFields>(app: T): T {
  return {
    ...app,
    accountBorrowed: false,
    accountDsid: null,
    accountEmailHash: null,
    accountEmailMasked: null,
    accountEmailFull: null,
    accountEmailLabelMasked: null,
    accountEmailAmbiguous: false,
    accountEmailAliasesMasked: [],
  };
}

function is_signed_in(signedIn: SignedIn): boolean {
  return !!signedIn && signedIn.available === true;
}

export function account_matches_login(expected: AppAccount | null | undefined, signedIn: SignedIn): boolean {
  if (!is_signed_in(signedIn)) return false;
  if (!expected) return true;
  if (present(expected.dsid) && present(signedIn!.dsid)) return expected.dsid === signedIn!.dsid;
  return present(expected.emailHash) && expected.emailHash === signedIn!.emailHash;
}

export type AccountRelation = 'same' | 'other' | 'unknown';

export function account_relation(purchase: AppAccount | null | undefined, signedIn: SignedIn): AccountRelation {
  if (!purchase || !is_signed_in(signedIn)) return 'unknown';
  if (present(purchase.dsid) && present(signedIn!.dsid)) return purchase.dsid === signedIn!.dsid ? 'same' : 'other';
  if (present(purchase.emailHash) && purchase.emailHash === signedIn!.emailHash) return 'same';
  return 'unknown';
}

export function account_emails(account: AppAccount | null | undefined): string[] {
  if (!account) return [];
  const all = [account.email ?? account.emailMasked, ...(account.emailAliases ?? [])];
  const seen = new Set<string>();
  const out: string[] = [];
  for (const entry of all) {
    if (typeof entry !== 'string' || entry.trim() === '') continue;
    const folded = entry.toLowerCase();
    if (seen.has(folded)) continue;
    seen.add(folded);
    out.push(entry);
  }
  return out;
}

const UNKNOWN_EMAIL = 'почта неизвестна';

export function account_email_label(account: AppAccount | null | undefined): string {
  if (account?.emailAmbiguous) return UNKNOWN_EMAIL;
  return account_emails(account)[0] ?? UNKNOWN_EMAIL;
}

export function account_email(account: AppAccount | null | undefined): string | null {
  if (!account || account.emailAmbiguous) return null;
  return account.email ?? account.emailMasked ?? null;
}

export function account_email_or_other(account: AppAccount | null | undefined): string {
  return account_email(account) ?? 'другой Apple ID';
}

const last_four = (dsid: string) => dsid.slice(-4);

export function dsid_tail(account: AppAccount | null | undefined): string | null {
  return account && present(account.dsid) ? `…${last_four(account.dsid)}` : null;
}

export function account_label_or_tail(account: AppAccount | null | undefined): string | null {
  return account_email(account) ?? dsid_tail(account);
}

export function bought_under_prefix(account: AppAccount | null | undefined): string {
  return account?.partial ? 'Часть приложений куплена под' : 'Приложения куплены под';
}

export function under_other_apple_id_text(account: AppAccount | null | undefined): string {
  const email = account_email(account);
  if (email) return `под ${email}`;
  if (account && present(account.dsid)) return `под другим Apple ID (…${last_four(account.dsid)})`;
  return 'под другим Apple ID';
}

export function under_purchase_apple_id_text(account: AppAccount | null | undefined): string {
  const email = account_email(account);
  if (email) return `под ${email}`;
  if (account && present(account.dsid)) return `под Apple ID …${last_four(account.dsid)}`;
  return 'под Apple ID покупки';
}

export interface Refusal {
  message: string;
  history: string;
}

export function refusal_message(relation: AccountRelation | null | undefined, purchase: AppAccount | null | undefined, signedIn: SignedIn): Refusal | null {
  if (!relation || !purchase || !is_signed_in(signedIn)) return null;
  const who = present(signedIn!.email) ? `Под ${signedIn!.email} Apple не выдала` : 'Apple не выдала приложение этому Apple ID';
  const label = account_label_or_tail(purchase);
  if (relation === 'other') {
    const other = label ? `другим Apple ID (${label})` : 'другим Apple ID';
    return { message: `${who}: приложение куплено под ${other}.`, history: 'Apple не выдала: приложение куплено под другим Apple ID.' };
  }
  if (relation === 'same') {
    return {
      message: 'Аккаунт тот же, но Apple не выдала: покупку, вероятно, отменили или приложение сняли.',
      history: 'Apple не выдала приложение тому же Apple ID: покупка отменена или снята.',
    };
  }
  return {
    message: `${who}. Вход не удалось сверить с аккаунтом покупки (${label ?? 'неизвестен'}): возможно, приложение куплено под другим Apple ID.`,
    history: 'Apple не выдала; вход не удалось сверить с аккаунтом покупки.',
  };
}

export const store_country_adjectives: Readonly<Record<string, string>> = {
  ru: 'российского',
  us: 'американского',
  kz: 'казахстанского',
  by: 'белорусского',
  ua: 'украинского',
  gb: 'британского',
  de: 'немецкого',
  other: 'иностранного',
};

export function main_store_country(apps: readonly AccountFields[]): string | null {
  const counts = new Map<string, number>();
  for (const app of apps) {
    if (!present(app.storeCountry) || app_account(app) === null) continue;
    counts.set(app.storeCountry, (counts.get(app.storeCountry) ?? 0) + 1);
  }
  let best: string | null = null;
  let most = 0;
  // Map keeps first-met order, so a tie goes to the one met first.
  for (const [country, n] of counts) {
    if (n > most) {
      best = country;
      most = n;
    }
  }
  return best;
}

export function other_store_note(apps: readonly AccountFields[], main: string | null): string | null {
  const other = apps.find((a) => present(a.storeCountry) && a.storeCountry !== main)?.storeCountry;
  if (!main || !other) return null;
  const adjective = Object.hasOwn(store_country_adjectives, other) ? store_country_adjectives[other] : 'другого';
  return `Загружено из ${adjective} App Store — скорее всего, другим Apple ID.`;
}
