import { describe, expect, it } from 'vitest';
import type { AppAccount } from '../accounts/purchase_accounts';
import type { AccountStatus, DownloadProgress, InstallProgress } from '../ipc/records';
import {
  app_download_percent,
  downloaded_row,
  logout_reminder,
  panel_view,
  row_counts,
  run_percent,
  run_status,
  run_summary,
  same_drawn_progress,
  unconfirmed_row,
  type PanelInput,
  type RunResultFacts,
  type RunRow,
} from './run_view';

const app = (id: string, extra: Partial<RunRow['app']> = {}): RunRow['app'] => ({
  bundleId: 'com.example.' + id,
  name: 'App ' + id.toUpperCase(),
  appStoreId: String(100 + id.charCodeAt(0)),
  version: '1.0',
  ...extra,
});

const row = (id: string, fields: Partial<RunRow> = {}, appExtra: Partial<RunRow['app']> = {}): RunRow => ({
  app: app(id, appExtra),
  phase: 'queued',
  status: 'queued',
  message: 'Ожидает установки',
  ...fields,
});

const done = (id: string, status: string, message = '', extra: Partial<RunRow> = {}): RunRow =>
  row(id, { phase: 'done', status, message, ...extra });

const progress = (appStoreId: string, fields: Partial<DownloadProgress> = {}): DownloadProgress => ({
  appStoreId,
  phase: 'downloading',
  bytes: 0,
  totalBytes: null,
  percent: null,
  speedBytesPerSecond: 0,
  elapsedSeconds: 0,
  secondsSinceProgress: 0,
  ...fields,
});

const signed = (email: string | null = 'me@example.com', extra: Partial<AccountStatus> = {}): AccountStatus => ({
  available: true,
  email,
  dsid: '111',
  emailHash: 'h-me',
  ...extra,
});
const nobody: AccountStatus = { available: false, email: null, dsid: null, emailHash: null };

const UNCONFIRMED = 'Итог не подтверждён. Проверьте iPhone перед повтором.';

describe('row tests', () => {
  const cases: Array<[string, RunRow, boolean, boolean]> = [
    // why, row, unconfirmed, downloaded
    ['installed', done('a', 'installed'), false, true],
    ['installed from a file', done('a', 'installed', '', { fromFile: 'x@y.z' }), false, false],
    ['unconfirmed installation', done('a', 'cancelled', UNCONFIRMED), true, true],
    ['phone wording, other case', done('a', 'cancelled', 'ПРОВЕРЬТЕ ТЕЛЕФОН'), true, true],
    ['downloaded and waiting', done('a', 'cancelled', 'Скачано, но не установлено'), false, true],
    ['never ran', done('a', 'cancelled', 'Не выполнялось: очередь завершена'), false, false],
    ['skipped', done('a', 'skipped'), false, false],
    ['the words without a space', done('a', 'cancelled', 'проверьтеiPhone'), false, false],
  ];
  it.each(cases)('%s', (_why, r, unconfirmed, downloaded) => {
    expect(unconfirmed_row(r)).toBe(unconfirmed);
    expect(downloaded_row(r)).toBe(downloaded);
  });
});

describe('app_download_percent', () => {
  const r = row('a', { phase: 'downloading' });
  const id = r.app.appStoreId!;
  const cases: Array<[string, DownloadProgress | null, RunRow, number | null]> = [
    ['no progress', null, r, null],
    ['another app', progress('999', { percent: 50 }), r, null],
    ['an app without App Store id', progress(id, { percent: 50 }), row('a', {}, { appStoreId: null }), null],
    ['verifying is whole', progress(id, { phase: 'verifying', percent: 10 }), r, 100],
    ['processing is whole', progress(id, { phase: 'processing' }), r, 100],
    ['the percent', progress(id, { percent: 42.7 }), r, 42.7],
    ['bytes of the total', progress(id, { bytes: 25, totalBytes: 100 }), r, 25],
    ['no total', progress(id, { bytes: 25, totalBytes: 0 }), r, null],
    ['clamped', progress(id, { percent: 140 }), r, 100],
    ['bytes past a rounded-down total', progress(id, { bytes: 20000000, totalBytes: 19922944 }), r, 100],
  ];
  it.each(cases)('%s', (_why, p, rr, expected) => {
    expect(app_download_percent(rr, p)).toBe(expected);
  });
});

describe('same_drawn_progress', () => {
  const still = progress('1', { percent: 42.7, bytes: 427, totalBytes: 1000, speedBytesPerSecond: 0, elapsedSeconds: 30, secondsSinceProgress: 20 });
  const cases: Array<[string, DownloadProgress | null, DownloadProgress | null, boolean]> = [
    ['only the clocks moved', still, { ...still, elapsedSeconds: 31, secondsSinceProgress: 21, speedBytesPerSecond: 3 }, true],
    ['more bytes', still, { ...still, bytes: 428 }, false],
    ['another percent', still, { ...still, percent: 43 }, false],
    ['the size came', progress('1', { bytes: 10, totalBytes: null }), progress('1', { bytes: 10, totalBytes: 100 }), false],
    ['another phase', still, { ...still, phase: 'verifying' }, false],
    ['another app', still, { ...still, appStoreId: '2' }, false],
    ['the first answer', null, still, false],
    ['none both times', null, null, true],
  ];
  it.each(cases)('%s', (_why, a, b, same) => {
    expect(same_drawn_progress(a, b)).toBe(same);
    expect(same_drawn_progress(b, a)).toBe(same);
  });
});

describe('run_status', () => {
  const a = row('a');
  const id = a.app.appStoreId!;
  const inst = (percent: number | null, bundleId = a.app.bundleId): InstallProgress => ({ bundleId, phase: 'transfer', percent });
  const cases: Array<[string, RunRow, DownloadProgress | null, InstallProgress | null, Partial<ReturnType<typeof run_status>>]> = [
    ['installed', done('a', 'installed'), null, null, { kind: 'installed', text: 'Установлено', tone: 'ok', spin: false }],
    [
      'installed from a file carries a note',
      done('a', 'installed', '', { fromFile: 'me@example.com' }),
      null,
      null,
      { kind: 'installed', note: 'Из файла · под me@example.com' },
    ],
    ['already there', done('a', 'skipped'), null, null, { kind: 'skipped', text: 'Уже на телефоне', tone: 'muted' }],
    [
      'account skipped',
      done('a', 'account_skipped', 'Пропущено: нужен вход в x@y.z'),
      null,
      null,
      { kind: 'cancelled', text: 'Пропущено', why: 'Пропущено: нужен вход в x@y.z', tone: 'muted' },
    ],
    ['unavailable', done('a', 'unavailable', 'Нет'), null, null, { kind: 'failed', text: 'Не удалось', why: 'Нет', tone: 'err' }],
    ['stop without message', done('a', 'stop'), null, null, { kind: 'failed', why: null, tone: 'err' }],
    [
      'cancelled, unconfirmed: the first sentence on the pill, the rest under it',
      done('a', 'cancelled', UNCONFIRMED),
      null,
      null,
      { kind: 'cancelled', text: 'Итог не подтверждён', note: 'Проверьте iPhone перед повтором.', tone: 'warn' },
    ],
    [
      // The stop notice took four lines in a pill of the card's width.
      'a download stopped',
      done('a', 'cancelled', 'Скачивание остановлено. Неполный пакет удалён.'),
      null,
      null,
      { kind: 'cancelled', text: 'Скачивание остановлено', note: 'Неполный пакет удалён.', tone: 'muted' },
    ],
    ['cancelled with one sentence', done('a', 'cancelled', 'Скачано, но не установлено'), null, null, { kind: 'cancelled', text: 'Скачано, но не установлено', tone: 'muted' }],
    ['cancelled without message', done('a', 'cancelled'), null, null, { kind: 'cancelled', text: 'Не выполнялось', tone: 'muted' }],
    ['ready', row('a', { phase: 'ready', status: 'ready' }), null, null, { kind: 'ready', text: 'Скачано, ждёт установки', tone: null }],
    ['queued', a, null, null, { kind: 'queued', text: 'В очереди' }],
    ['downloading, size unknown', row('a', { phase: 'downloading', status: 'downloading' }), null, null, { text: 'Скачиваем…', bar: 'ind', spin: true }],
    [
      'downloading at 42.7 %',
      row('a', { phase: 'downloading', status: 'downloading' }),
      progress(id, { percent: 42.7 }),
      null,
      { text: 'Скачиваем 42%', bar: 42.7, spin: true },
    ],
    [
      'verifying',
      row('a', { phase: 'downloading', status: 'downloading' }),
      progress(id, { phase: 'verifying' }),
      null,
      { text: 'Проверяем файл', bar: 'ind', spin: true },
    ],
    ['installing at the event percent', row('a', { phase: 'installing', status: 'installing' }), null, inst(63), { kind: 'installing', text: 'Ставим…', bar: 63 }],
    ['installing, event of another app', row('a', { phase: 'installing', status: 'installing' }), null, inst(63, 'com.other'), { bar: 'ind' }],
    ['installing, event without percent', row('a', { phase: 'installing', status: 'installing' }), null, inst(null), { bar: 'ind' }],
    ['done with an unknown status', done('a', 'weird', 'Что-то'), null, null, { kind: 'failed', why: 'Что-то', tone: 'err' }],
  ];
  it.each(cases)('%s', (_why, r, p, ip, expected) => {
    expect(run_status(r, p, ip)).toMatchObject(expected);
  });
});

describe('row_counts and run_percent', () => {
  it('counts each row once, first match wins', () => {
    const rows = [
      done('a', 'installed'),
      done('b', 'skipped'),
      done('c', 'account_skipped'),
      done('d', 'cancelled', UNCONFIRMED),
      done('e', 'cancelled', 'Не выполнялось: очередь завершена'),
      done('f', 'error', 'x'),
      row('g'),
    ];
    expect(row_counts(rows)).toEqual({ installed: 1, skipped: 1, failed: 1, unfinished: 2, passed: 1, unconfirmed: 1, total: 7 });
  });

  it('weighs done, installing, ready and downloading rows', () => {
    const d = row('d', { phase: 'downloading' });
    const rows = [done('a', 'installed'), row('b', { phase: 'installing' }), row('c', { phase: 'ready' }), d, row('e')];
    // (1 + 0.9 + 0.8 + 0.8 × 0.5 + 0) / 5 = 0.62
    expect(run_percent(rows, progress(d.app.appStoreId!, { percent: 50 }))).toBe(62);
    expect(run_percent(rows, null)).toBe(54);
    expect(run_percent([], null)).toBe(0);
  });
});

const facts = (fields: Partial<RunResultFacts> = {}): RunResultFacts => ({
  outcome: 'ok',
  error: null,
  reminder: [],
  account: nobody,
  autoLogout: false,
  mode: 'personal',
  filesCleaned: false,
  loggedOut: false,
  filesOnly: false,
  ...fields,
});

describe('run_summary', () => {
  const bought = { accountDsid: '7', accountEmailHash: 'h7', accountEmailMasked: 'ow***er@example.com', accountEmailFull: 'owner@example.com' };
  const cases: Array<[string, RunRow[], Partial<RunResultFacts>, { kind: string; title: string; lines: string[]; icon: string }]> = [
    [
      'everything was already there',
      [done('a', 'skipped'), done('b', 'skipped')],
      {},
      { kind: 'done', title: 'Все приложения уже были на телефоне', lines: [], icon: 'ok' },
    ],
    [
      'all installed, personal run cleaned, logged out automatically',
      [done('a', 'installed', '', {}), done('b', 'installed')].map((r) => ({ ...r, app: { ...r.app, ...bought } })),
      { autoLogout: true, filesCleaned: true },
      { kind: 'done', title: 'Всё готово: установлено 2', lines: ['Вы вышли из ow***er@example.com', 'Скачанные файлы удалены'], icon: 'ok' },
    ],
    [
      'one already there among installed',
      [done('a', 'installed'), done('b', 'skipped')],
      { account: signed(), mode: 'service' },
      { kind: 'done', title: 'Всё готово: установлено 1', lines: ['Уже были на телефоне: 1', 'Вы остались в me@example.com', 'Копии сохранены в программе'], icon: 'ok' },
    ],
    [
      'stopped with 2 of 5 installed',
      [done('a', 'installed'), done('b', 'installed'), done('c', 'cancelled', 'Скачано, но не установлено'), done('d', 'cancelled', 'Не выполнялось: очередь завершена'), done('e', 'cancelled', 'Не выполнялось: очередь завершена')],
      { outcome: 'stopped', account: signed() },
      { kind: 'stop', title: 'Остановлено: установлено 2 из 5', lines: ['Не завершено 3', 'Вы остались в me@example.com'], icon: 'stop' },
    ],
    [
      'one unconfirmed installation',
      [done('a', 'installed'), done('b', 'cancelled', UNCONFIRMED)],
      {},
      { kind: 'err', title: 'Установлено 1 из 2', lines: ['Итог не подтверждён 1 — проверьте iPhone'], icon: 'warn' },
    ],
    [
      'failures and skips are counted, the reminder replaces the account line',
      [done('a', 'error', 'x'), done('b', 'account_skipped'), done('c', 'skipped')],
      { outcome: 'failed', account: signed(), reminder: ['Из me@example.com не вышли — выйдите вручную'] },
      { kind: 'err', title: 'Установлено 0 из 3', lines: ['Уже были 1 · Не удалось 1 · Пропущено 1', 'Из me@example.com не вышли — выйдите вручную'], icon: 'warn' },
    ],
    [
      'saved files installed without sign-in under one address',
      [done('a', 'installed', '', { fromFile: 'Owner@example.com', noLogin: true })],
      { filesOnly: true, autoLogout: true },
      { kind: 'done', title: 'Всё готово: установлено 1', lines: ['Откройте его на iPhone и войдите в Owner@example.com, когда попросит.'], icon: 'ok' },
    ],
    [
      'saved files of several addresses',
      [done('a', 'installed', '', { fromFile: 'a@x.z', noLogin: true }), done('b', 'installed', '', { fromFile: 'b@x.z', noLogin: true })],
      {},
      { kind: 'done', title: 'Всё готово: установлено 2', lines: ['Откройте их на iPhone и войдите в Apple ID, указанный на карточке.'], icon: 'ok' },
    ],
    [
      'the panel logged out',
      [done('a', 'installed')],
      { loggedOut: true, mode: null },
      { kind: 'done', title: 'Всё готово: установлено 1', lines: ['Вы вышли из аккаунта'], icon: 'ok' },
    ],
    [
      'an error makes a clean run an err',
      [done('a', 'installed')],
      { error: 'Не удалось завершить перенос. x', mode: null },
      { kind: 'err', title: 'Установлено 1 из 1', lines: [], icon: 'warn' },
    ],
  ];
  it.each(cases)('%s', (_why, rows, result, expected) => {
    expect(run_summary(rows, facts(result))).toEqual(expected);
  });
});

describe('logout_reminder', () => {
  const me = signed('Me@Example.com');
  const cases: Array<[string, Parameters<typeof logout_reminder>, string[]]> = [
    ['failed logout', ['ok', ' me@example.com ', true, me, true], ['Не удалось выйти из Me@Example.com — выйдите вручную']],
    ['failed group', ['failed', 'me@example.com', false, me, true], ['Из Me@Example.com не вышли — выйдите вручную']],
    ['an ok run needs none', ['ok', 'me@example.com', false, me, true], []],
    ['a run that reached nothing needs none', ['none', 'me@example.com', false, me, true], []],
    ['another account is signed in', ['failed', 'other@example.com', false, me, true], []],
    ['nobody signed in', ['failed', 'me@example.com', false, nobody, true], []],
    ['automatic logout off', ['failed', 'me@example.com', true, me, false], []],
  ];
  it.each(cases)('%s', (_why, args, expected) => {
    expect(logout_reminder(...args)).toEqual(expected);
  });
});

const input = (fields: Partial<PanelInput> = {}): PanelInput => ({
  rows: [row('a'), row('b')],
  progress: null,
  running: false,
  stopping: false,
  finished: false,
  error: null,
  loginPending: false,
  awaitingAccount: null,
  ready: true,
  choice: null,
  accountFiles: null,
  phoneAccessible: true,
  preferenceSaving: false,
  authenticating: false,
  reminder: [],
  switchTo: null,
  tryCurrent: null,
  result: facts(),
  ...fields,
});

describe('panel_view', () => {
  it('a: a full success with saved packages offers to log out and finish', () => {
    const v = panel_view(input({ finished: true, rows: [done('a', 'installed')], accountFiles: { count: 3, bytes: 5e8 }, result: facts({ account: signed() }) }));
    expect(v).toMatchObject({
      phase: 'done',
      done: 'ok',
      deleteFiles: { count: 3, bytes: 5e8 },
      primary: { label: 'Выйти и завершить', action: 'logoutDone', kind: 'primary' },
      secondary: { label: 'Остаться в аккаунте', action: 'done' },
      logout: false,
    });
  });

  it('a: a run with problems is closed, with the logout button for the signed-in account', () => {
    const v = panel_view(input({ finished: true, rows: [done('a', 'error', 'x')], accountFiles: { count: 3, bytes: 1 }, result: facts({ outcome: 'failed', account: signed() }) }));
    expect(v).toMatchObject({ phase: 'done', done: 'warn', primary: { label: 'Закрыть', action: 'done' }, logout: true });
    expect(v.deleteFiles).toBeUndefined();
    const ok = panel_view(input({ finished: true, rows: [done('a', 'installed')], result: facts({ account: signed() }) }));
    expect(ok).toMatchObject({ primary: { label: 'Готово' }, logout: false });
  });

  it('b: stopping', () => {
    const v = panel_view(input({ running: true, stopping: true, rows: [done('a', 'installed'), row('b')] }));
    expect(v).toMatchObject({
      phase: 'stopping',
      title: 'Останавливаем…',
      lines: ['Завершаем текущий шаг.', 'Готовые приложения останутся на телефоне.'],
      percent: 50,
      primary: { label: 'Останавливаем…', action: 'stop', disabled: false, underway: true, kind: 'sec' },
    });
  });

  it('c: the saved-files choice', () => {
    const one = panel_view(input({ running: true, loginPending: true, choice: { count: 1, email: 'x@y.z' } }));
    expect(one).toMatchObject({
      phase: 'login',
      title: 'Сохранённые файлы: 1',
      lines: ['Скачан под x@y.z.', 'Поставим его без входа в Apple ID.', 'На телефоне приложение попросит войти в этот аккаунт.'],
      primary: { label: 'Поставить из файлов', action: 'files', count: 1, kind: 'primary' },
      secondary: { label: 'Войти в Apple ID', action: 'login' },
    });
    const two = panel_view(input({ running: true, loginPending: true, choice: { count: 2, email: 'x@y.z' } }));
    expect(two.lines.slice(0, 2)).toEqual(['Скачаны под x@y.z.', 'Поставим их без входа в Apple ID.']);
  });

  describe('d: the current-account offer', () => {
    const buyer: AppAccount = { dsid: '7', emailHash: 'h7', emailMasked: 'ow***er@example.com', email: 'owner@example.com' };
    const fields = { accountDsid: '7', accountEmailHash: 'h7', accountEmailMasked: 'ow***er@example.com', accountEmailFull: 'owner@example.com' };
    const offer = (rows: RunRow[], current: AccountStatus, awaiting = buyer) =>
      panel_view(input({ running: true, loginPending: true, rows, awaitingAccount: awaiting, tryCurrent: current }));
    it('another Apple ID, own apps', () => {
      const v = offer([row('a', {}, fields), row('b', {}, fields)], signed());
      expect(v).toMatchObject({
        phase: 'login',
        title: 'Дальше 2 под owner@example.com',
        lines: ['Сейчас вход в me@example.com, а эти приложения скачивали под owner@example.com.', 'Под текущим входом Apple может их не выдать.'],
        primary: { label: 'Войти в нужный Apple ID', action: 'login' },
        secondary: { label: 'Попробовать под текущим', action: 'other' },
        alt: { label: 'Пропустить эти приложения', action: 'skip' },
      });
    });
    it('another Apple ID, library apps mixed with own', () => {
      const v = offer([row('a', {}, fields), row('b', {}, { ...fields, accountBorrowed: true })], signed());
      expect(v.lines).toEqual(['Сейчас вход в me@example.com, а эти приложения ставим под owner@example.com.', 'Под текущим входом Apple может их не выдать.']);
    });
    it('library apps only', () => {
      const v = offer([row('a', {}, { ...fields, accountBorrowed: true })], signed());
      expect(v.lines).toEqual(['Сейчас вход в me@example.com.', 'Приложения из библиотеки ставим под Apple ID этого iPhone.']);
    });
    it('a relation that cannot be checked', () => {
      const masked = { dsid: null, emailHash: 'h7', emailMasked: 'ow***er@example.com', email: null };
      const v = offer([row('a', {}, { accountEmailHash: 'h7', accountEmailMasked: 'ow***er@example.com' })], signed(null, { dsid: null }), masked);
      expect(v).toMatchObject({
        title: 'Дальше 1 под ow***er@example.com',
        lines: ['Вход в другой Apple ID не удалось сверить с аккаунтом покупки.', 'Войдите в ow***er@example.com или попробуйте под текущим.'],
      });
    });
  });

  it('e: waiting for a sign-in, with and without the expected account', () => {
    const buyer = { dsid: '7', emailHash: 'h7', emailMasked: null, email: 'owner@example.com' };
    const v = panel_view(
      input({
        running: true,
        loginPending: true,
        awaitingAccount: buyer,
        rows: [row('a', {}, { accountDsid: '7', accountEmailHash: 'h7' })],
        switchTo: { email: null, signed: true },
      }),
    );
    expect(v).toMatchObject({
      phase: 'login',
      title: 'Дальше 1 под owner@example.com',
      lines: ['Войдите в этот Apple ID в окне входа.', 'Перенос продолжится сам.'],
      primary: { label: 'Остановить', action: 'stop', kind: 'sec' },
      alt: { label: 'Нет доступа? Поставить под текущим Apple ID', action: 'other' },
    });
    const anyone = panel_view(input({ running: true, loginPending: true, switchTo: { email: null, signed: false } }));
    expect(anyone).toMatchObject({ title: 'Нужен вход в Apple ID', lines: ['Войдите в Apple ID в окне входа.', 'Перенос продолжится сам.'] });
    expect(anyone.alt).toBeUndefined();
    const nobodyThere = panel_view(input({ running: true, loginPending: true, awaitingAccount: buyer, switchTo: { email: null, signed: false } }));
    expect(nobodyThere.alt?.label).toBe('Нет доступа? Войти в другой Apple ID');
    const named = panel_view(input({ running: true, loginPending: true, awaitingAccount: buyer, switchTo: { email: 'me@example.com', signed: true } }));
    expect(named.alt?.label).toBe('Нет доступа? Поставить под me@example.com');
  });

  it('f: working, with what happens now', () => {
    const b = row('b', { phase: 'downloading', status: 'downloading' });
    const v = panel_view(input({ running: true, rows: [done('a', 'installed'), b, row('c')], progress: progress(b.app.appStoreId!, { percent: 42.7 }) }));
    expect(v).toMatchObject({
      phase: 'work',
      title: 'Скачиваем и ставим · 2 из 3',
      lines: ['Не отключайте кабель.', 'Готовое приложение сразу появится на экране телефона.'],
      now: 'App B · скачиваем 42%',
      primary: { label: 'Остановить', action: 'stop', kind: 'sec' },
    });
    const installing = panel_view(input({ running: true, rows: [row('a', { phase: 'installing' }), b] }));
    expect(installing.now).toBe('App A · ставим');
    const unknown = panel_view(input({ running: true, rows: [b] }));
    expect(unknown.now).toBe('App B · скачиваем');
    const allDone = panel_view(input({ running: true, rows: [done('a', 'installed'), done('b', 'installed'), done('c', 'installed')] }));
    expect(allDone.title).toBe('Скачиваем и ставим · 3 из 3');
  });

  it('g: preparing', () => {
    const cases: Array<[Partial<PanelInput>, string, string[], string, boolean]> = [
      [{}, 'Установим 2 приложения', ['Это займёт несколько секунд.'], 'Установить', false],
      [{ ready: false }, 'Готовим перенос…', ['Это займёт несколько секунд.'], 'Готовим…', true],
      [{ authenticating: true }, 'Установим 2 приложения', ['Идёт вход в Apple ID.', 'Кнопка станет доступна после входа.'], 'Установить', true],
      [{ preferenceSaving: true }, 'Установим 2 приложения', ['Сохраняем настройку выхода из аккаунта…'], 'Установить', true],
      [{ phoneAccessible: false }, 'Получатель не подключён', ['Подключите и разблокируйте новый iPhone.'], 'Установить', true],
      [{ error: 'Сбой', ready: false }, 'Не удалось подготовить перенос', [], 'Установить', true],
    ];
    for (const [fields, title, lines, label, disabled] of cases) {
      const v = panel_view(input(fields));
      expect(v).toMatchObject({ phase: 'prepare', title, lines, back: true, primary: { label, action: 'start', disabled, count: disabled ? null : 2 } });
      expect(v.error).toBe(fields.error ?? null);
    }
  });
});
