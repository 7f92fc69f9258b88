// The phone panel's view: each phone's status, the summary rows, the dots of
// the drawn phones and the Apple ID badge.
import {
  account_emails,
  account_matches_login,
  bought_under_prefix,
  phone_app_account,
  type SignedIn,
} from '../accounts/purchase_accounts';
import type { DeviceApp, DeviceInfo } from '../ipc/records';
import { phone_model_label } from '../labels/models';
import { plural_ru } from '../labels/plural';
import { shorten_email } from '../session/shorten_email';
import type { PhoneDot } from '../shared/PhoneMockup';
import type { SummaryRow } from '../shared/SummaryRows';
import { phone_account } from './phone_account';
import type { AppCandidate } from './candidates';
import type { ListLayout } from './list_view';
import { is_placeholder_app, type PhoneRoles } from './roles';
import { in_app_store, store_state, type StoreStatuses } from './store_states';

export interface ReadState {
  loading: boolean;
  error?: string;
}

export interface PhoneScan {
  device: DeviceInfo;
  apps: DeviceApp[];
}

export type PhoneStatus = 'untrusted' | 'error' | 'reading' | 'ready';

export function phone_status(phone: DeviceInfo, read: ReadState | undefined, scan: PhoneScan | undefined): { status: PhoneStatus; error: string } {
  if (!phone.accessible) return { status: 'untrusted', error: '' };
  if (read?.error) return { status: 'error', error: read.error };
  if (read?.loading || !scan) return { status: 'reading', error: '' };
  return { status: 'ready', error: '' };
}

export interface Buckets {
  all: AppCandidate[];
  ent: AppCandidate[];
  other: AppCandidate[];
  miss: AppCandidate[];
  cloud: AppCandidate[];
  noId: AppCandidate[];
  pending: AppCandidate[];
  unknown: AppCandidate[];
  inStore: AppCandidate[];
}

export function placeholder_buckets(candidates: readonly AppCandidate[], statuses: StoreStatuses): Buckets {
  const all = candidates.filter((c) => c.targetPlaceholder && c.installed !== true);
  const ent = all.filter((c) => c.certificateBased);
  const plain = all.filter((c) => !c.certificateBased);
  const other = plain.filter((c) => c.otherAccount);
  const rest = plain.filter((c) => !c.otherAccount);
  const miss: AppCandidate[] = [];
  const cloud: AppCandidate[] = [];
  const noId: AppCandidate[] = [];
  const pending: AppCandidate[] = [];
  const unknown: AppCandidate[] = [];
  for (const c of rest) {
    const state = store_state(c, statuses);
    if (state === 'miss') miss.push(c);
    else if (state === 'store') cloud.push(c);
    else if (state === 'noid') noId.push(c);
    else if (state === 'pending') pending.push(c);
    else unknown.push(c);
  }
  return { all, ent, other, miss, cloud, noId, pending, unknown, inStore: plain.filter((c) => in_app_store(c, statuses)) };
}

export function selected_count(candidates: readonly AppCandidate[], selected: readonly string[]): number {
  const on = new Set(selected);
  return candidates.filter((c) => on.has(c.bundleId) && c.installed !== true && !c.certificateBased).length;
}

export function selection_note(buckets: Buckets, selected: readonly string[], count: number): string {
  if (count === 0) return 'отметьте приложения ниже';
  if (buckets.all.length === 0) return '';
  const on = new Set(selected);
  const m = buckets.miss.length;
  const om = buckets.miss.filter((c) => on.has(c.bundleId)).length;
  const os = buckets.inStore.filter((c) => on.has(c.bundleId)).length;
  if (m > 0) {
    const head = om === m && count === m ? 'все, которых нет в App Store' : `${om} из ${m} без App Store`;
    return os > 0 ? `${head}, ещё ${os} из App Store` : head;
  }
  return os > 0 ? `${os} из App Store` : '';
}

function placeholder_rows(b: Buckets): SummaryRow[] {
  const rows: SummaryRow[] = [{ key: 'ph', mark: 'cloud', count: b.all.length, label: plural_ru(b.all.length, 'placeholder'), sub: 'иконка есть, приложения нет' }];
  const more: Array<[string, string, AppCandidate[], string, string, string | null]> = [
    ['miss', 'miss', b.miss, 'нет в App Store', 'поставим только отсюда', 'miss'],
    ['cloud', 'cloudok', b.cloud, 'есть в App Store', 'можно загрузить с телефона', 'cloud'],
    ['pending', 'wait', b.pending, 'проверяем App Store', 'ждём ответа магазина', null],
    ['unknown', 'q', b.unknown, 'App Store не проверен', 'не удалось получить ответ', null],
    ['noid', 'q', b.noId, 'без данных App Store', 'скачать не получится', null],
    ['oth', 'accm', b.other, 'под другим Apple ID', 'нужен вход в другой Apple ID', 'oth'],
    ['ent', 'entm', b.ent, 'не из App Store', 'по сертификату, скачать нельзя', 'ent'],
  ];
  for (const [key, mark, list, label, sub, go] of more) {
    if (list.length > 0) rows.push({ key, mark, count: list.length, label, sub, go });
  }
  return rows;
}

export interface StatsInput {
  layout: ListLayout;
  candidates: readonly AppCandidate[];
  statuses: StoreStatuses;
  selected: readonly string[];
  sourceApps: readonly DeviceApp[];
  targetApps: readonly DeviceApp[];
}

export function phone_stats(input: StatsInput): SummaryRow[] {
  const { layout, candidates, statuses, selected } = input;
  const b = placeholder_buckets(candidates, statuses);
  const count = selected_count(candidates, selected);
  const selRow: SummaryRow = {
    key: 'sel',
    mark: 'sel',
    count,
    label: 'отмечено ' + (layout === 'source' ? 'к скачиванию' : layout === 'pair' ? 'к переносу' : 'к установке'),
    sub: selection_note(b, selected, count),
  };
  const ph = b.all.length > 0 ? placeholder_rows(b) : [];
  if (layout === 'source') {
    const n = input.sourceApps.length;
    return [{ key: 'all', mark: 'inst', count: n, label: plural_ru(n, 'app') + ' на телефоне' }, selRow];
  }
  if (layout === 'pair') {
    const n = input.sourceApps.length;
    const onSource = new Set(input.sourceApps.map((a) => a.bundleId));
    const have = candidates.filter((c) => c.installed === true && onSource.has(c.bundleId)).length;
    const absent = candidates.filter((c) => c.installed === false && !c.targetPlaceholder && onSource.has(c.bundleId)).length;
    return [
      { key: 'all', mark: 'inst', count: n, label: plural_ru(n, 'app') + ' на источнике' },
      { key: 'have', mark: 'inst', count: have, label: 'уже есть на получателе', sub: 'их не трогаем' },
      ...ph,
      ...(absent > 0 ? [{ key: 'absent', mark: 'gap', count: absent, label: 'нет на получателе' }] : []),
      selRow,
    ];
  }
  const real = input.targetApps.filter((a) => !is_placeholder_app(a)).length;
  const rows: SummaryRow[] = [];
  if (real > 0) {
    const n = real + b.all.length;
    rows.push({ key: 'all', mark: 'inst', count: n, label: plural_ru(n, 'app') + ' на телефоне', sub: b.all.length > 0 ? 'вместе с заглушками' : null });
  }
  return [...rows, ...ph, selRow];
}

export const WELCOME_DOTS: PhoneDot[] = ['inst', 'fill', 'inst', 'fill', 'fill', 'inst', 'fill', 'inst'];

export function phone_dots(role: 'source' | 'target' | null, layout: ListLayout, buckets: Buckets | null): PhoneDot[] {
  if (role === 'source' || !buckets) return Array(8).fill('inst');
  const M = buckets.miss.length > 0;
  const C = buckets.cloud.length + buckets.pending.length + buckets.unknown.length > 0;
  if (M || C) {
    const pattern: PhoneDot[] = ['inst', 'miss', 'cloud', 'inst', 'miss', 'cloud', 'miss', 'inst'];
    return pattern.map((d) => (d === 'miss' && !M ? 'cloud' : d === 'cloud' && !C ? 'miss' : d));
  }
  if (layout === 'pair') return ['inst', 'inst', 'gap', 'gap', 'gap', 'gap', 'gap', 'gap'];
  return Array(8).fill('inst');
}

export interface AccountBadge {
  state: 'ok' | 'unchecked' | 'other' | 'login';
  email: string;
  more: number;
  hint: string;
  tooltip: string;
  clickable: boolean;
  account: NonNullable<ReturnType<typeof phone_app_account>>;
}

export function phone_account_badge(apps: readonly DeviceApp[], signedIn: SignedIn, compact: boolean, locked: boolean): AccountBadge | null {
  const A = phone_account(apps);
  if (!A) return null;
  const M = account_matches_login(A, signedIn);
  const signedEmail = signedIn?.available ? signedIn.email : null;
  const E = M && signedEmail ? [signedEmail] : account_emails(A);
  const first = E[0] ?? 'почта неизвестна';
  const more = Math.max(0, E.length - 1);
  let X: string;
  if (E.length > 0) {
    X = A.emailAmbiguous && !M ? 'В покупках встречаются адреса: ' + E.join(', ') + '.\nПочта могла смениться.' : 'Почта Apple ID: ' + E.join(', ') + '.';
  } else {
    X = 'Почту этого Apple ID с телефона узнать не удалось.\nЕё можно поискать на iPhone с этими покупками: App Store → значок профиля.';
  }
  const N = A.dsid && !A.emailHash ? '\nСверить вход с ним не получится: с телефона известен только номер.' : '';
  const short = (state: AccountBadge['state']) => (compact ? shorten_email(first, state === 'other' || state === 'unchecked' ? 18 : 26) : first);
  if (M) {
    return { state: 'ok', email: short('ok'), more, hint: 'совпадает со входом', tooltip: 'Apple ID телефона совпадает с вашим входом.' + (E.length > 0 ? '\n' + E.join(', ') : ''), clickable: false, account: A };
  }
  const signed = !!signedIn?.available;
  const U = !!A.dsid && !A.emailHash && !signedIn?.dsid;
  if (signed && U) {
    return {
      state: 'unchecked',
      email: short('unchecked'),
      more,
      hint: 'вход не сверить',
      tooltip: 'Вы вошли в ' + (signedEmail || 'Apple ID') + '.\n' + X + N + '\nПеренос этих приложений будет ждать входа, который можно сверить.',
      clickable: false,
      account: A,
    };
  }
  const S = signed && !U;
  const state = S ? 'other' : 'login';
  const head = S
    ? 'Вы вошли в ' + (signedEmail || 'другой Apple ID') + '.\n' + bought_under_prefix(A) + ' Apple ID с другой почтой.\n'
    : bought_under_prefix(A) + ' этим Apple ID.\n';
  return {
    state,
    email: short(state),
    more,
    hint: S ? 'не совпадает со входом' : 'войти',
    tooltip: head + X + N + (locked ? '' : '\nНажмите, чтобы войти в него.'),
    clickable: !locked,
    account: A,
  };
}

// ---------- the panel ----------

export interface PhoneCard {
  udid: string;
  model: string;
  name: string;
  ios: string;
  status: PhoneStatus;
  error: string;
  preview: string | null;
  badge: AccountBadge | null;
  dots: PhoneDot[];
}

export type PhoneView =
  | { kind: 'empty' }
  | { kind: 'pair'; source: PhoneCard; target: PhoneCard; stats: SummaryRow[] | null }
  | { kind: 'single'; phone: PhoneCard; role: 'source' | 'target' | null; chooser: boolean; stats: SummaryRow[] | null; second: 'source' | 'target' | null };

export interface PanelInput {
  phones: readonly DeviceInfo[];
  roles: PhoneRoles;
  scans: Readonly<Record<string, PhoneScan>>;
  reads: Readonly<Record<string, ReadState>>;
  previews: Readonly<Record<string, string>>;
  candidates: readonly AppCandidate[];
  statuses: StoreStatuses;
  selected: readonly string[];
  signedIn: SignedIn;
  running: boolean;
}

export function list_layout(input: Pick<PanelInput, 'phones' | 'roles'>): ListLayout {
  const source = input.phones.some((p) => p.udid === input.roles.sourceId);
  const target = input.phones.some((p) => p.udid === input.roles.targetId);
  if (source && target) return 'pair';
  return target ? 'target' : 'source';
}

export function phone_view(input: PanelInput): PhoneView {
  const source = input.phones.find((p) => p.udid === input.roles.sourceId);
  const target = input.phones.find((p) => p.udid === input.roles.targetId);
  if (!source && !target) return { kind: 'empty' };
  const layout: ListLayout = source && target ? 'pair' : target ? 'target' : 'source';
  const shown = [source, target].filter((p): p is DeviceInfo => !!p);
  const statuses = shown.map((p) => phone_status(p, input.reads[p.udid], input.scans[p.udid]));
  const ready = statuses.every((s) => s.status === 'ready');
  const stats = ready
    ? phone_stats({
        layout,
        candidates: input.candidates,
        statuses: input.statuses,
        selected: input.selected,
        sourceApps: source ? (input.scans[source.udid]?.apps ?? []) : [],
        targetApps: target ? (input.scans[target.udid]?.apps ?? []) : [],
      })
    : null;
  const buckets = ready && target ? placeholder_buckets(input.candidates, input.statuses) : null;
  const card = (p: DeviceInfo, role: 'source' | 'target' | null, compact: boolean): PhoneCard => {
    const s = phone_status(p, input.reads[p.udid], input.scans[p.udid]);
    const scan = input.scans[p.udid];
    const apps = scan?.apps ?? [];
    // A phone read again keeps the badge of the apps read before: it changes when a read names
    // another account, and does not blink out for the seconds of every read.
    const badged = s.status === 'ready' || (s.status === 'reading' && scan !== undefined);
    return {
      udid: p.udid,
      model: phone_model_label(p),
      name: p.name,
      ios: p.iosVersion,
      status: s.status,
      error: s.error,
      preview: input.previews[p.udid] ?? null,
      badge: badged ? phone_account_badge(apps, input.signedIn, compact, input.running) : null,
      dots: phone_dots(role, layout, role === 'target' ? buckets : null),
    };
  };
  if (source && target) return { kind: 'pair', source: card(source, 'source', true), target: card(target, 'target', true), stats };
  const phone = (source ?? target)!;
  const role: 'source' | 'target' = source ? 'source' : 'target';
  const status = statuses[0]!.status;
  const apps = input.scans[phone.udid]?.apps ?? [];
  const chooser = status === 'ready' && !input.roles.manual && !apps.some(is_placeholder_app);
  return {
    kind: 'single',
    phone: card(phone, chooser ? null : role, false),
    role: chooser ? null : role,
    chooser,
    stats: chooser ? null : stats,
    second: !chooser && !input.running && status === 'ready' ? role : null,
  };
}

export function apps_visible(view: PhoneView): boolean {
  if (view.kind === 'empty') return false;
  if (view.kind === 'single' && view.chooser) return false;
  return view.stats !== null;
}

export function start_bar_hidden(view: PhoneView): boolean {
  return view.kind === 'empty' || (view.kind === 'single' && view.chooser);
}
