// What the user sees of a transfer run: each app's status on its card, the
// counts and the overall percent, the final summary and the dock's view. Every
// function is pure; the run's published state goes in, texts come out.
import {
  account_email,
  account_email_or_other,
  account_key,
  account_relation,
  app_account,
  under_other_apple_id_text,
  under_purchase_apple_id_text,
  type AccountFields,
  type AppAccount,
} from '../accounts/purchase_accounts';
import type { DownloadableApp } from '../ipc/download';
import type { AccountStatus, DownloadProgress, InstallProgress } from '../ipc/records';
import type { JournalApp } from '../journal/items';
import { plural_ru } from '../labels/plural';
import type { RunView } from '../shared/RunTag';

/** An app as the run carries it: the transfer list's record with its purchase account. */
export type RunApp = AccountFields &
  DownloadableApp &
  JournalApp & {
    appStoreId: string | null;
    /** "library" when the version was taken from the library. */
    versionSource?: string | null;
    fromLibrary?: boolean;
    /** The phone did not record the Apple ID the app was installed with. */
    accountUnknown?: boolean;
  };

export type RowPhase = 'queued' | 'downloading' | 'ready' | 'installing' | 'done';

export interface RunRow {
  app: RunApp;
  phase: RowPhase;
  /** The phase, or the result's status once the row is done. */
  status: string;
  message: string;
  /** The Apple ID whose saved package was installed. */
  fromFile?: string;
  noLogin?: boolean;
}

export type RunOutcomeView = 'ok' | 'failed' | 'stopped' | 'skipped' | 'none';

export const signed_in = (account: AccountStatus | null | undefined): account is AccountStatus => account?.available === true;

/** Two Apple ID addresses name the same account: both given, equal once trimmed, whatever the case. */
export const same_email = (a: string | null | undefined, b: string | null | undefined): boolean =>
  !!a && !!b && a.trim().toLowerCase() === b.trim().toLowerCase();

function lower(text: string | null | undefined): string {
  return (text ?? '').toLowerCase();
}

// ---------- rows ----------

export function unconfirmed_row(row: RunRow): boolean {
  if (row.status !== 'cancelled') return false;
  const message = lower(row.message);
  return message.includes('проверьте iphone') || message.includes('проверьте телефон');
}

/** A package of this app was fetched in this run (and is therefore among the downloads). */
export function downloaded_row(row: RunRow): boolean {
  if (row.fromFile) return false;
  if (row.status === 'installed' || unconfirmed_row(row)) return true;
  return row.status === 'cancelled' && lower(row.message).startsWith('скачано');
}

const clamp = (n: number) => Math.min(100, Math.max(0, n));

export function app_download_percent(row: RunRow, progress: DownloadProgress | null | undefined): number | null {
  if (!progress || !row.app.appStoreId || progress.appStoreId !== row.app.appStoreId) return null;
  if (progress.phase === 'verifying' || progress.phase === 'processing') return 100;
  if (typeof progress.percent === 'number' && Number.isFinite(progress.percent)) return clamp(progress.percent);
  if (progress.bytes && progress.totalBytes) return clamp((progress.bytes / progress.totalBytes) * 100);
  return null;
}

function checking_package(row: RunRow, progress: DownloadProgress | null | undefined): boolean {
  return (
    !!progress &&
    !!row.app.appStoreId &&
    progress.appStoreId === row.app.appStoreId &&
    (progress.phase === 'verifying' || progress.phase === 'processing')
  );
}

function failed_view(row: RunRow): RunView {
  return { kind: 'failed', text: 'Не удалось', why: row.message || null, bar: null, spin: false, tone: 'err' };
}

/** The first sentence of a notice for the pill (without its full stop), the rest for under it. */
export function pill_and_note(message: string): [string, string | null] {
  const end = message.search(/\.\s/);
  if (end < 0) return [message.replace(/\.$/, ''), null];
  return [message.slice(0, end), message.slice(end + 1).trim() || null];
}

export function run_status(
  row: RunRow,
  progress: DownloadProgress | null | undefined,
  installProgress: InstallProgress | null | undefined,
): RunView {
  const plain = (kind: string, text: string, tone: string | null, why: string | null = null): RunView => ({
    kind,
    text,
    why,
    bar: null,
    spin: false,
    tone,
  });
  switch (row.status) {
    case 'installed': {
      const view = plain('installed', 'Установлено', 'ok');
      if (row.fromFile) view.note = 'Из файла · под ' + row.fromFile;
      return view;
    }
    case 'skipped':
      return plain('skipped', 'Уже на телефоне', 'muted');
    case 'account_skipped':
      return plain('cancelled', 'Пропущено', 'muted', row.message || null);
    case 'unavailable':
    case 'error':
    case 'stop':
      return failed_view(row);
    case 'cancelled': {
      // The back end's notice can run to two sentences: a pill of a card's width took them in four lines.
      const [text, note] = pill_and_note(row.message || 'Не выполнялось');
      const view = plain('cancelled', text, unconfirmed_row(row) ? 'warn' : 'muted');
      if (note) view.note = note;
      return view;
    }
  }
  switch (row.phase) {
    case 'ready':
      return plain('ready', 'Скачано, ждёт установки', null);
    case 'queued':
      return plain('queued', 'В очереди', null);
    case 'downloading': {
      if (checking_package(row, progress)) {
        return { kind: 'downloading', text: 'Проверяем файл', why: null, bar: 'ind', spin: true, tone: null };
      }
      const percent = app_download_percent(row, progress);
      return {
        kind: 'downloading',
        text: percent === null ? 'Скачиваем…' : `Скачиваем ${Math.floor(percent)}%`,
        why: null,
        bar: percent === null ? 'ind' : percent,
        spin: true,
        tone: null,
      };
    }
    case 'installing': {
      const own = installProgress && installProgress.bundleId === row.app.bundleId;
      const percent = own && typeof installProgress.percent === 'number' ? clamp(installProgress.percent) : null;
      return { kind: 'installing', text: 'Ставим…', why: null, bar: percent ?? 'ind', spin: true, tone: null };
    }
  }
  return failed_view(row);
}

// ---------- counts and percent ----------

export interface RowCounts {
  installed: number;
  skipped: number;
  failed: number;
  unfinished: number;
  passed: number;
  unconfirmed: number;
  total: number;
}

export function row_counts(rows: readonly RunRow[]): RowCounts {
  const counts: RowCounts = { installed: 0, skipped: 0, failed: 0, unfinished: 0, passed: 0, unconfirmed: 0, total: rows.length };
  for (const row of rows) {
    if (row.status === 'installed') counts.installed += 1;
    else if (row.status === 'skipped') counts.skipped += 1;
    else if (row.status === 'account_skipped') counts.passed += 1;
    else if (row.status === 'cancelled') {
      counts.unfinished += 1;
      if (unconfirmed_row(row)) counts.unconfirmed += 1;
    } else if (row.phase === 'done') counts.failed += 1;
  }
  return counts;
}

/**
 * Whether two progress answers draw the same run: the page shows the app, the phase and how far
 * it is, never the speed or the times the back end also counts, which change on every answer.
 */
export function same_drawn_progress(a: DownloadProgress | null, b: DownloadProgress | null): boolean {
  if (a === null || b === null) return a === b;
  return a.appStoreId === b.appStoreId && a.phase === b.phase && a.percent === b.percent && a.bytes === b.bytes && a.totalBytes === b.totalBytes;
}

export function run_percent(rows: readonly RunRow[], progress: DownloadProgress | null | undefined): number {
  if (rows.length === 0) return 0;
  let sum = 0;
  for (const row of rows) {
    if (row.phase === 'done') sum += 1;
    else if (row.phase === 'installing') sum += 0.9;
    else if (row.phase === 'ready') sum += 0.8;
    else if (row.phase === 'downloading') sum += (0.8 * (app_download_percent(row, progress) ?? 0)) / 100;
  }
  return Math.round((sum / rows.length) * 100);
}

// ---------- summary ----------

export interface RunResultFacts {
  outcome: RunOutcomeView | null;
  error?: string | null;
  reminder?: readonly string[];
  account: AccountStatus | null;
  autoLogout: boolean;
  mode: 'personal' | 'service' | null;
  filesCleaned: boolean;
  /** The panel's own logout succeeded. */
  loggedOut: boolean;
  filesOnly: boolean;
}

export type SummaryIcon = 'ok' | 'stop' | 'warn';

export interface RunSummary {
  kind: 'done' | 'stop' | 'err';
  title: string;
  lines: string[];
  icon: SummaryIcon;
}

function counts_line(counts: RowCounts, allThere: boolean): string | null {
  const pairs: Array<[string, number]> = [
    ['Уже были', allThere ? 0 : counts.skipped],
    ['Не удалось', counts.failed],
    ['Пропущено', counts.passed],
    ['Не завершено', counts.unfinished - counts.unconfirmed],
  ];
  const kept = pairs.filter(([, n]) => n > 0);
  if (kept.length === 0) return null;
  if (kept.length === 1 && kept[0]![0] === 'Уже были') return 'Уже были на телефоне: ' + counts.skipped;
  return kept.map(([label, n]) => `${label} ${n}`).join(' · ');
}

function saved_file_lines(rows: readonly RunRow[]): string[] {
  const quiet = rows.filter((r) => r.status === 'installed' && r.fromFile && r.noLogin);
  if (quiet.length === 0) return [];
  const emails = new Set(quiet.map((r) => lower(r.fromFile).trim()));
  if (emails.size === 1) {
    return [`Откройте ${quiet.length === 1 ? 'его' : 'их'} на iPhone и войдите в ${quiet[0]!.fromFile}, когда попросит.`];
  }
  return ['Откройте их на iPhone и войдите в Apple ID, указанный на карточке.'];
}

/** The one purchase account of every app of the run, as a masked address. */
function single_masked_account(rows: readonly RunRow[]): string | null {
  const accounts = rows.map((r) => app_account(r.app));
  if (accounts.length === 0) return null;
  const first = accounts[0];
  const key = account_key(first);
  if (!first || key === 'unknown' || accounts.some((a) => account_key(a) !== key)) return null;
  if (first.emailAmbiguous) return null;
  return first.emailMasked || null;
}

function account_lines(rows: readonly RunRow[], result: RunResultFacts): string[] {
  if (result.reminder && result.reminder.length > 0) return [...result.reminder];
  const someone = signed_in(result.account);
  if (result.loggedOut && !someone) return ['Вы вышли из аккаунта'];
  if (result.autoLogout && result.outcome === 'ok' && !someone && !result.filesOnly) {
    return ['Вы вышли из ' + (single_masked_account(rows) ?? 'Apple ID')];
  }
  if (someone && result.account!.email) return ['Вы остались в ' + result.account!.email];
  return [];
}

function copy_lines(rows: readonly RunRow[], result: RunResultFacts): string[] {
  if (result.mode === 'personal') {
    return result.filesCleaned && rows.some(downloaded_row) ? ['Скачанные файлы удалены'] : [];
  }
  if (result.mode === 'service') {
    return rows.some((r) => r.status === 'installed' && !r.fromFile) ? ['Копии сохранены в программе'] : [];
  }
  return [];
}

export function run_summary(rows: readonly RunRow[], result: RunResultFacts): RunSummary {
  const counts = row_counts(rows);
  const clean = counts.failed === 0 && counts.unfinished === 0 && counts.passed === 0;
  const kind: RunSummary['kind'] =
    result.outcome === 'stopped'
      ? 'stop'
      : clean && !result.error && result.outcome !== 'failed' && result.outcome !== 'skipped'
        ? 'done'
        : 'err';
  const allThere = rows.length > 0 && counts.skipped === rows.length;
  const title =
    kind === 'stop'
      ? `Остановлено: установлено ${counts.installed} из ${counts.total}`
      : kind === 'done'
        ? allThere
          ? 'Все приложения уже были на телефоне'
          : `Всё готово: установлено ${counts.installed}`
        : `Установлено ${counts.installed} из ${counts.total}`;
  const lines: string[] = [];
  const countLine = counts_line(counts, allThere);
  if (countLine !== null) lines.push(countLine);
  if (counts.unconfirmed > 0) lines.push(`Итог не подтверждён ${counts.unconfirmed} — проверьте iPhone`);
  lines.push(...saved_file_lines(rows), ...account_lines(rows, result), ...copy_lines(rows, result));
  return { kind, title, lines, icon: kind === 'done' ? 'ok' : kind === 'stop' ? 'stop' : 'warn' };
}

/** The reminder to log out by hand when the run did not log out as asked. */
export function logout_reminder(
  outcome: RunOutcomeView | null,
  logoutSkippedEmail: string | null,
  logoutFailed: boolean,
  account: AccountStatus | null,
  autoLogout: boolean,
): string[] {
  if (!autoLogout || !outcome || !logoutSkippedEmail) return [];
  if (!signed_in(account) || !account.email) return [];
  const email = account.email;
  if (email.trim().toLowerCase() !== logoutSkippedEmail.trim().toLowerCase()) return [];
  if (logoutFailed) return [`Не удалось выйти из ${email} — выйдите вручную`];
  if (outcome === 'ok' || outcome === 'none') return [];
  return [`Из ${email} не вышли — выйдите вручную`];
}

// ---------- the dock ----------

export type PanelAction = 'start' | 'stop' | 'done' | 'files' | 'login' | 'other' | 'skip' | 'logoutDone';
export type PanelPhase = 'prepare' | 'work' | 'login' | 'stopping' | 'done';

export interface PanelButton {
  label: string;
  action: PanelAction;
}

export interface PanelView {
  phase: PanelPhase;
  title: string;
  lines: string[];
  now: string | null;
  percent: number | null;
  error: string | null;
  done?: SummaryIcon;
  /**
   * `underway`: the press was taken and is being carried out. Unavailable, yet the button stays
   * enabled, so that the focus of the person who pressed it stays there.
   */
  primary: PanelButton & { disabled: boolean; count: number | null; kind: 'primary' | 'sec'; underway?: boolean };
  secondary?: PanelButton;
  alt?: PanelButton;
  back: boolean;
  logout: boolean;
  deleteFiles?: { count: number; bytes: number };
}

export interface FilesChoice {
  count: number;
  email: string;
}

export interface PanelInput {
  rows: readonly RunRow[];
  progress: DownloadProgress | null;
  running: boolean;
  stopping: boolean;
  finished: boolean;
  error: string | null;
  loginPending: boolean;
  awaitingAccount: AppAccount | null;
  ready: boolean;
  choice: FilesChoice | null;
  accountFiles: { count: number; bytes: number } | null;
  phoneAccessible: boolean;
  preferenceSaving: boolean;
  authenticating: boolean;
  reminder: readonly string[];
  switchTo: { email: string | null; signed: boolean } | null;
  tryCurrent: AccountStatus | null;
  result: RunResultFacts;
}

function queued_of(rows: readonly RunRow[], account: AppAccount | null): RunRow[] {
  const key = account_key(account);
  return rows.filter((r) => r.phase === 'queued' && account_key(app_account(r.app)) === key);
}

function view(input: PanelInput, fields: Omit<PanelView, 'error' | 'now' | 'back' | 'logout'> & Partial<PanelView>): PanelView {
  return { now: null, back: false, logout: false, ...fields, error: input.error || null };
}

function primary(label: string, action: PanelAction, kind: 'primary' | 'sec', disabled = false, count: number | null = null) {
  return { label, action, kind, disabled, count };
}

function finished_view(input: PanelInput): PanelView {
  const summary = run_summary(input.rows, { ...input.result, error: input.error, reminder: input.reminder });
  const someone = signed_in(input.result.account);
  const common = { phase: 'done' as const, title: summary.title, lines: summary.lines, percent: null, done: summary.icon };
  if (summary.kind === 'done' && someone && input.accountFiles && input.accountFiles.count > 0 && !input.result.loggedOut) {
    return view(input, {
      ...common,
      deleteFiles: input.accountFiles,
      primary: primary('Выйти и завершить', 'logoutDone', 'primary'),
      secondary: { label: 'Остаться в аккаунте', action: 'done' },
    });
  }
  return view(input, {
    ...common,
    primary: primary(summary.kind === 'done' ? 'Готово' : 'Закрыть', 'done', 'primary'),
    logout: summary.kind !== 'done' && someone,
  });
}

function offer_view(input: PanelInput, awaiting: AppAccount, current: AccountStatus): PanelView {
  const queued = queued_of(input.rows, awaiting);
  const borrowed = queued.filter((r) => r.app.accountBorrowed);
  const foreign = queued.some((r) => r.app.accountBorrowed || r.app.accountSubstituted);
  const kind = !foreign ? 'own' : borrowed.length === queued.length ? 'library' : 'mixed';
  const other = account_relation(awaiting, current) === 'other';
  const who = current.email || 'другой Apple ID';
  const under = other ? under_other_apple_id_text(awaiting) : under_purchase_apple_id_text(awaiting);
  let lines: string[];
  if (kind === 'library') {
    lines = [`Сейчас вход в ${who}.`, 'Приложения из библиотеки ставим под Apple ID этого iPhone.'];
  } else if (other && kind === 'mixed') {
    lines = [`Сейчас вход в ${who}, а эти приложения ставим ${under}.`, 'Под текущим входом Apple может их не выдать.'];
  } else if (other) {
    lines = [`Сейчас вход в ${who}, а эти приложения скачивали ${under}.`, 'Под текущим входом Apple может их не выдать.'];
  } else {
    lines = [
      `Вход в ${who} не удалось сверить с аккаунтом покупки.`,
      `Войдите в ${account_email(awaiting) ?? 'нужный Apple ID'} или попробуйте под текущим.`,
    ];
  }
  return view(input, {
    phase: 'login',
    title: `Дальше ${queued.length} ${under}`,
    lines,
    percent: run_percent(input.rows, input.progress),
    primary: primary('Войти в нужный Apple ID', 'login', 'primary'),
    secondary: { label: 'Попробовать под текущим', action: 'other' },
    alt: { label: 'Пропустить эти приложения', action: 'skip' },
  });
}

function login_view(input: PanelInput): PanelView {
  const awaiting = input.awaitingAccount;
  const fields: Parameters<typeof view>[1] = awaiting
    ? {
        phase: 'login',
        title: `Дальше ${queued_of(input.rows, awaiting).length} под ${account_email_or_other(awaiting)}`,
        lines: ['Войдите в этот Apple ID в окне входа.', 'Перенос продолжится сам.'],
        percent: run_percent(input.rows, input.progress),
        primary: primary('Остановить', 'stop', 'sec'),
      }
    : {
        phase: 'login',
        title: 'Нужен вход в Apple ID',
        lines: ['Войдите в Apple ID в окне входа.', 'Перенос продолжится сам.'],
        percent: run_percent(input.rows, input.progress),
        primary: primary('Остановить', 'stop', 'sec'),
      };
  if (input.switchTo && awaiting) {
    const label = input.switchTo.email
      ? 'Нет доступа? Поставить под ' + input.switchTo.email
      : input.switchTo.signed
        ? 'Нет доступа? Поставить под текущим Apple ID'
        : 'Нет доступа? Войти в другой Apple ID';
    fields.alt = { label, action: 'other' };
  }
  return view(input, fields);
}

function work_view(input: PanelInput): PanelView {
  const rows = input.rows;
  const n = rows.length;
  const done = rows.filter((r) => r.phase === 'done').length;
  const installing = rows.find((r) => r.phase === 'installing');
  const downloading = rows.find((r) => r.phase === 'downloading');
  let now: string | null = null;
  if (installing) now = installing.app.name + ' · ставим';
  else if (downloading) {
    const percent = app_download_percent(downloading, input.progress);
    now = downloading.app.name + ' · скачиваем' + (percent === null ? '' : ` ${Math.floor(percent)}%`);
  }
  return view(input, {
    phase: 'work',
    title: `Скачиваем и ставим · ${Math.min(done + 1, n)} из ${n}`,
    lines: ['Не отключайте кабель.', 'Готовое приложение сразу появится на экране телефона.'],
    now,
    percent: run_percent(rows, input.progress),
    primary: primary('Остановить', 'stop', 'sec'),
  });
}

function prepare_view(input: PanelInput): PanelView {
  const n = input.rows.length;
  const E = input.error || null;
  const disabled = input.authenticating || input.preferenceSaving || !input.ready || !input.phoneAccessible || n === 0;
  const title = E
    ? 'Не удалось подготовить перенос'
    : input.phoneAccessible
      ? input.ready
        ? `Установим ${n} ${plural_ru(n, 'app')}`
        : 'Готовим перенос…'
      : 'Получатель не подключён';
  const lines = E
    ? []
    : input.authenticating
      ? ['Идёт вход в Apple ID.', 'Кнопка станет доступна после входа.']
      : input.preferenceSaving
        ? ['Сохраняем настройку выхода из аккаунта…']
        : input.phoneAccessible
          ? ['Это займёт несколько секунд.']
          : ['Подключите и разблокируйте новый iPhone.'];
  const label = !input.ready && !E ? 'Готовим…' : 'Установить';
  return view(input, {
    phase: 'prepare',
    title,
    lines,
    percent: null,
    primary: primary(label, 'start', 'primary', disabled, disabled ? null : n),
    back: true,
  });
}

export function panel_view(input: PanelInput): PanelView {
  if (input.finished && !input.running) return finished_view(input);
  if (input.running && input.stopping) {
    return view(input, {
      phase: 'stopping',
      title: 'Останавливаем…',
      lines: ['Завершаем текущий шаг.', 'Готовые приложения останутся на телефоне.'],
      percent: run_percent(input.rows, input.progress),
      primary: { ...primary('Останавливаем…', 'stop', 'sec'), underway: true },
    });
  }
  if (input.running && input.loginPending && input.choice) {
    const { count, email } = input.choice;
    return view(input, {
      phase: 'login',
      title: `Сохранённые файлы: ${count}`,
      lines: [
        `${count === 1 ? 'Скачан' : 'Скачаны'} под ${email}.`,
        `Поставим ${count === 1 ? 'его' : 'их'} без входа в Apple ID.`,
        'На телефоне приложение попросит войти в этот аккаунт.',
      ],
      percent: run_percent(input.rows, input.progress),
      primary: primary('Поставить из файлов', 'files', 'primary', false, count),
      secondary: { label: 'Войти в Apple ID', action: 'login' },
    });
  }
  if (input.running && input.loginPending && input.tryCurrent && input.awaitingAccount) {
    return offer_view(input, input.awaitingAccount, input.tryCurrent);
  }
  if (input.running && input.loginPending) return login_view(input);
  if (input.running) return work_view(input);
  return prepare_view(input);
}
