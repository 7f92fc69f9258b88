// The start bar: why the start waits, or what a start would do.
import {
  account_email_or_other,
  account_matches_login,
  group_apps_by_account,
  type SignedIn,
} from '../accounts/purchase_accounts';
import type { DeviceInfo } from '../ipc/records';
import { phone_model_label } from '../labels/models';
import type { StartView } from '../shared/StartBar';
import type { AppCandidate } from './candidates';
import type { ListLayout } from './list_view';
import type { PhoneScan, ReadState } from './phone_view';
import { availability_pending, type StoreStatuses } from './store_states';

export interface StartInput {
  phones: readonly DeviceInfo[];
  source: DeviceInfo | null;
  target: DeviceInfo | null;
  scans: Readonly<Record<string, PhoneScan>>;
  reads: Readonly<Record<string, ReadState>>;
  scanning: boolean;
  appsVisible: boolean;
  layout: ListLayout;
  candidates: readonly AppCandidate[];
  selected: readonly string[];
  touched: ReadonlySet<string>;
  statuses: StoreStatuses;
  signedIn: SignedIn;
  authenticating: boolean;
  preferenceSaving: boolean;
  autoLogout: boolean;
}

export interface Reason {
  title?: string;
  lines: string[];
}

const READING: Reason = { title: 'Читаем приложения…', lines: ['Это займёт несколько секунд.'] };

function pending_check(input: StartInput): boolean {
  const on = new Set(input.selected);
  return input.candidates.some(
    (c) => on.has(c.bundleId) && c.installed !== true && c.targetPlaceholder && !input.touched.has(c.bundleId) && !!c.appStoreId && availability_pending(c, input.statuses),
  );
}

export function start_bar_reason(input: StartInput): Reason | null {
  if (input.phones.length > 2) return { lines: ['Подключено больше двух iPhone.', 'Оставьте старый и новый телефон.'] };
  if (input.phones.length === 0) return { title: 'iPhone не подключён', lines: ['Подключите iPhone кабелем и разблокируйте его.'] };
  if (input.scanning) return { lines: ['Ищем подключённые iPhone…'] };
  if (Object.values(input.reads).some((r) => r.loading)) return READING;
  if (!input.appsVisible) {
    const shown = [input.source, input.target].filter((p): p is DeviceInfo => !!p);
    if (shown.some((p) => !p.accessible)) return { title: 'Список приложений не прочитан', lines: ['Разблокируйте iPhone и нажмите «Доверять».'] };
    if (shown.some((p) => input.reads[p.udid]?.error)) return { title: 'Список приложений не прочитан', lines: ['Перечитайте телефон и попробуйте снова.'] };
    return READING;
  }
  if (!input.target) return { lines: ['Подключите новый iPhone.', 'Установим на него отмеченные приложения.'] };
  if (!input.target.accessible) return { lines: ['Разблокируйте новый iPhone и нажмите «Доверять».'] };
  if (!input.scans[input.target.udid]) return READING;
  if (input.authenticating) return { lines: ['Идёт вход в Apple ID.', 'Кнопка станет доступна после входа.'] };
  if (input.preferenceSaving) return { lines: ['Сохраняем настройку выхода из аккаунта…'] };
  if (input.selected.length === 0) return { lines: ['Отметьте приложения в списке.'] };
  if (pending_check(input)) return { lines: ['Проверяем, какие приложения есть в App Store.', 'Кнопка станет доступна после ответа.'] };
  return null;
}

export function start_bar_summary(input: StartInput): string[] {
  const on = new Set(input.selected);
  const apps = input.candidates.filter((c) => on.has(c.bundleId) && c.installed !== true);
  const signedIn = input.signedIn?.available ? input.signedIn : null;
  const groups = group_apps_by_account(apps, signedIn);
  const name = (g: (typeof groups)[number]) => {
    if (!g.account) return 'текущего Apple ID';
    if (account_matches_login(g.account, signedIn) && signedIn?.email) return signedIn.email;
    return account_email_or_other(g.account);
  };
  const foreign = groups.filter((g) => g.account && !account_matches_login(g.account, signedIn));
  if (groups.length > 1 && foreign.length > 0) {
    return [groups.map((g) => `${g.apps.length} под ${name(g)}`).join(' · ') + '.', 'Попросим войти в нужный Apple ID перед частью другого аккаунта.'];
  }
  if (foreign.length > 0) return ['Эти приложения скачивали под ' + name(foreign[0]!) + '.', 'Попросим войти в этот Apple ID перед установкой.'];
  if (!signedIn) return ['Потребуется вход в Apple ID.', 'Предложим его при нажатии.'];
  const who = signedIn.email || 'текущего Apple ID';
  const first =
    input.source && input.target && input.source.udid !== input.target.udid
      ? `С ${phone_model_label(input.source)} на ${phone_model_label(input.target)} под ${who}.`
      : `Установим из покупок ${who}.`;
  return [first, input.autoLogout ? 'После установки выйдем из аккаунта.' : 'Вход в аккаунт сохранится.'];
}

const CHOOSE = 'Выберите приложения';
const CHECKING = 'Проверяем App Store…';
const START = 'Скачать и установить';

export interface StartBarView {
  view: StartView;
  disabled: boolean;
  reason: Reason | null;
}

export function start_bar_view(input: StartInput): StartBarView {
  const reason = start_bar_reason(input);
  const n = input.selected.length;
  const m = input.candidates.filter((c) => c.installed !== true).length;
  const pending = n > 0 && pending_check(input);
  const title = reason?.title ?? (n === 0 ? 'Ничего не выбрано' : `Выбрано ${n} из ${m}`);
  const sub = reason ? reason.lines : start_bar_summary(input);
  const label = n === 0 ? CHOOSE : pending ? CHECKING : START;
  const ready =
    input.phones.length <= 2 &&
    !!input.target &&
    input.target.accessible &&
    !!input.scans[input.target.udid] &&
    !input.scanning &&
    !Object.values(input.reads).some((r) => r.loading);
  const disabled = pending || input.authenticating || input.preferenceSaving || n === 0 || !input.appsVisible || !ready;
  const most = Math.max(n, input.candidates.length);
  const room = [{ label: CHOOSE }, { label: CHECKING }, { label: START, count: most }];
  return { view: { title, sub, label, count: n > 0 && !pending ? n : null, room }, disabled, reason };
}
