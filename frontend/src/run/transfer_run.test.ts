import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { install_fake_backend, Refusal, type FakeBackend } from '../../tests/support/fake_backend';
import { run_backend_handlers } from '../../tests/support/run_backend';
import type { AppAccount } from '../accounts/purchase_accounts';
import type { AccountStatus, DeviceInfo, DownloadRequest, DownloadResult, InstallPackage } from '../ipc/records';
import type { Progress } from '../journal/commands_map';
import type { InstallResult } from './commands_map';
import type { RunApp } from './run_view';
import type { RunInputs, SessionView, TransferRunCore } from './transfer_run_core';

let backend: FakeBackend;
let Core: typeof TransferRunCore;

const OWNER = { dsid: '7', emailHash: 'h-owner', email: 'owner@example.com' };
const owner_signed: AccountStatus = { available: true, email: OWNER.email, dsid: OWNER.dsid, emailHash: OWNER.emailHash, storefront: '143469' };
const other_signed: AccountStatus = { available: true, email: 'me@example.com', dsid: '9', emailHash: 'h-me' };
const nobody: AccountStatus = { available: false, email: null, dsid: null, emailHash: null };

const phone: DeviceInfo = { udid: 'T-1', name: 'Новый', model: 'iPhone14,5', iosVersion: '17.5', accessible: true, activationDate: null };

function app(id: string, extra: Partial<RunApp> = {}): RunApp {
  return {
    bundleId: 'com.example.' + id,
    name: 'App ' + id.toUpperCase(),
    appStoreId: String(1000 + id.charCodeAt(0)),
    version: '1.0',
    externalVersionId: null,
    accountDsid: OWNER.dsid,
    accountEmailHash: OWNER.emailHash,
    accountEmailFull: OWNER.email,
    accountEmailMasked: 'own***er@example.com',
    ...extra,
  };
}

const pkg = (a: RunApp, email: string, extra: Partial<InstallPackage> = {}): InstallPackage => ({
  name: a.name,
  bundleId: a.bundleId,
  appStoreId: a.appStoreId!,
  version: '2.0',
  externalVersionId: '555',
  accountEmail: email,
  bytes: 1000,
  ...extra,
});

const ready = (request: DownloadRequest): DownloadResult => ({
  status: 'ready',
  message: '',
  version: request.version ?? '3.0',
  externalVersionId: request.externalVersionId ?? '900',
  bytes: 4096,
});

interface Deferred<T> {
  promise: Promise<T>;
  resolve(value: T): void;
}
function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

// Taken before any test holds the clock, so that waiting goes on in real time.
const real_timeout = globalThis.setTimeout;

/** Waits on real time until the condition holds; the run's own work is all promises. */
async function until(condition: () => boolean, what = 'condition'): Promise<void> {
  for (let i = 0; i < 400; i++) {
    if (condition()) return;
    await new Promise((r) => real_timeout(r, 2));
  }
  throw new Error('timed out waiting for ' + what);
}

interface Journal {
  changes: Array<{ bundleId: string | null; change: Progress }>;
  overlaps: number;
  inFlight: number;
}

interface Driver {
  core: TransferRunCore;
  session: SessionView;
  port: { busy: boolean[]; logins: Array<AppAccount | null | undefined>; closes: boolean[]; accounts: Array<AccountStatus | null> };
  journal: Journal;
  busy: boolean[];
  left: string[];
  set(fields: Partial<SessionView>): void;
  commands(): string[];
  args(command: string): any[];
}

function drive(apps: RunApp[], options: { account?: AccountStatus; mode?: 'personal' | 'service'; autoLogout?: boolean; icons?: Record<string, string | null> } = {}): Driver {
  const journal: Journal = { changes: [], overlaps: 0, inFlight: 0 };
  backend.handle('history_attempt_progress', async (args: { bundleId: string | null; change: Progress }) => {
    journal.inFlight += 1;
    if (journal.inFlight > 1) journal.overlaps += 1;
    journal.changes.push({ bundleId: args.bundleId, change: args.change });
    // A slow journal, so a run that does not wait for it would be seen overtaking it.
    await new Promise((r) => real_timeout(r, 1));
    journal.inFlight -= 1;
    return null;
  });
  const check_drained = (command: string) => (args: unknown) => {
    if (journal.inFlight !== 0) throw new Error(`${command} sent while the journal chain was busy`);
    return args;
  };
  const downloads = backend_handlers.download;
  const installs = backend_handlers.install;
  backend.handle('download_app', async (args: { request: DownloadRequest }) => {
    check_drained('download_app')(args);
    return downloads(args.request);
  });
  backend.handle('install_app', async (args: { udid: string; request: DownloadRequest }) => {
    check_drained('install_app')(args);
    return installs(args.request);
  });

  const session: SessionView = {
    account: options.account ?? owner_signed,
    autoLogout: options.autoLogout ?? false,
    authenticating: false,
    preferenceSaving: false,
    loginCancelled: 0,
  };
  const port = { busy: [] as boolean[], logins: [] as Array<AppAccount | null | undefined>, closes: [] as boolean[], accounts: [] as Array<AccountStatus | null> };
  const busy: boolean[] = [];
  const left: string[] = [];
  const inputs: RunInputs = {
    apps,
    icons: options.icons ?? {},
    devices: [phone],
    targetUdid: phone.udid,
    sourceUdid: null,
    placeholders: 0,
    mode: options.mode ?? 'personal',
    autoStart: true,
    onDownloadBusyChange: (b) => busy.push(b),
    onInstallationBusyChange: () => undefined,
    onBack: () => left.push('back'),
    onHome: () => left.push('home'),
  };
  const core = new Core(inputs, { ...session }, {
    setBusy: (b) => port.busy.push(b),
    setAccount: (a) => {
      port.accounts.push(a);
      driver.set({ account: a });
    },
    requestLogin: (expected) => port.logins.push(expected),
    closeLogin: async (silent = false) => {
      port.closes.push(silent);
    },
  });
  const driver: Driver = {
    core,
    session,
    port,
    journal,
    busy,
    left,
    set(fields) {
      Object.assign(session, fields);
      core.session_changed({ ...session });
    },
    commands: () => backend.commands().filter((c) => c !== 'history_attempt_progress' && c !== 'download_progress'),
    args: (command) => backend.calls.filter((c) => c.command === command).map((c) => c.args),
  };
  return driver;
}

const backend_handlers = {
  download: (request: DownloadRequest): DownloadResult | Promise<DownloadResult> => ready(request),
  install: (_request: DownloadRequest): InstallResult | Promise<InstallResult> => ({ status: 'installed', message: 'Установлено', started: true }),
};

beforeEach(async () => {
  // The account-mode chain lives for the page's life: a fresh page for every test.
  vi.resetModules();
  Core = (await import('./transfer_run_core')).TransferRunCore;
  backend_handlers.download = (request) => ready(request);
  backend_handlers.install = () => ({ status: 'installed', message: 'Установлено', started: true });
  backend = install_fake_backend({
    ...run_backend_handlers(),
    cancel_downloads: () => null,
    cancel_installation: () => null,
    apple_logout: () => null,
    apple_account: () => nobody,
    set_logout_preference: () => null,
    library_read: () => ({ schemaVersion: 1, apps: [], groups: [] }),
    library_save_apps: (args: { apps: unknown[] }) => ({ schemaVersion: 1, apps: args.apps, groups: [] }),
  });
});
afterEach(() => {
  backend.uninstall();
  vi.useRealTimers();
});

async function run_to_end(d: Driver): Promise<void> {
  d.core.mount();
  await until(() => d.core.state.finished, 'the run to finish');
  await until(() => d.commands().includes('history_record'), 'the record');
}

const record_of = (d: Driver) => (d.args('history_record')[0] as { run: { items: any[]; stop: any; outcome: string; reasonCode: string } }).run;
const changes_of = (d: Driver, bundleId: string | null) => d.journal.changes.filter((c) => c.bundleId === bundleId).map((c) => c.change);

describe('a two-app run under the matching account', () => {
  it("calls the back end in the run's order, installs A while B downloads and records last", async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const a = app('a');
    const b = app('b');
    const installA = deferred<void>();
    const releaseB = deferred<void>();
    backend_handlers.download = async (request) => {
      // B's download ends only once A's installation has started: the two overlap.
      if (request.bundleId === b.bundleId) await releaseB.promise;
      return ready(request);
    };
    backend_handlers.install = async (request) => {
      if (request.bundleId === a.bundleId) {
        installA.resolve();
        releaseB.resolve();
      }
      return { status: 'installed', message: 'Установлено', started: true };
    };
    const d = drive([a, b]);
    d.core.mount();
    await installA.promise;
    const polled = backend.commands().filter((c) => c === 'download_progress').length;
    vi.advanceTimersByTime(700);
    expect(backend.commands().filter((c) => c === 'download_progress').length).toBe(polled + 1);
    await until(() => d.core.state.finished);
    await until(() => d.commands().includes('history_record'));

    expect(d.commands()).toEqual([
      'set_account_mode', // readiness
      'app_update_state',
      'history_attempt_begin',
      'prepare_installation',
      'set_account_mode', // the group
      'prepare_downloads',
      'list_install_packages', // saved file of the signed-in account? (A)
      'download_app',
      'list_install_packages', // (B)
      'install_app',
      'download_app',
      'install_app',
      'end_transfer',
      'cleanup_personal_downloads', // after the group
      'cleanup_personal_downloads', // at the end of the run
      'list_install_packages', // the account's files at the end
      'history_record',
    ]);
    expect(d.journal.overlaps).toBe(0);
    expect(d.port.logins).toEqual([]);
    expect(d.args('prepare_downloads')[0]).toEqual({ mode: 'personal', useSaved: false, savedAccount: null, expectedAccount: { dsid: '7', emailHash: 'h-owner' } });
    // The journal: the stage once, the account of each app, then its steps in order.
    expect(changes_of(d, null)).toContainEqual({ stage: 'login' });
    expect(changes_of(d, a.bundleId)).toEqual([
      { use: { email: OWNER.email, hash: OWNER.emailHash }, storefront: '143469' },
      { step: 'download', ok: true, versionFrom: 'latest', size: 4096, version: '3.0' },
      { step: 'verify', ok: true },
      { step: 'install', ok: true },
      { step: 'check', ok: true, status: 'installed' },
    ]);
    expect(d.core.state).toMatchObject({ outcome: 'ok', running: false, finished: true, error: '' });
    expect(d.core.state.rows.map((r) => r.status)).toEqual(['installed', 'installed']);
    expect(record_of(d)).toMatchObject({ outcome: 'ok', stop: null });
    expect(record_of(d).items.map((i: any) => [i.status, i.code, i.reason, i.account])).toEqual([
      ['installed', null, null, OWNER.email],
      ['installed', null, null, OWNER.email],
    ]);
    // Polling ends with the run.
    const after = backend.commands().filter((c) => c === 'download_progress').length;
    vi.advanceTimersByTime(2100);
    expect(backend.commands().filter((c) => c === 'download_progress').length).toBe(after);
    expect(d.busy).toEqual([true, false]);
  });
});

describe('the progress poll', () => {
  // Guards against a run left behind another page asking for a progress nobody sees.
  it('asks only while the transfer page is shown, and at once when it is shown again', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const release = deferred<void>();
    const started = deferred<void>();
    backend_handlers.download = async (request) => {
      started.resolve();
      await release.promise;
      return ready(request);
    };
    const d = drive([app('a')]);
    const polls = () => backend.commands().filter((c) => c === 'download_progress').length;
    d.core.mount();
    await started.promise;
    vi.advanceTimersByTime(700);
    await until(() => polls() === 1, 'the first question');

    d.core.shown_changed(false);
    vi.advanceTimersByTime(60_000);
    expect(polls()).toBe(1);

    d.core.shown_changed(true);
    vi.advanceTimersByTime(0);
    await until(() => polls() === 2, 'the question on coming back');
    // Two beats: the wait after an answer that changed nothing.
    vi.advanceTimersByTime(1400);
    await until(() => polls() >= 3, 'the beat going on');

    release.resolve();
    await until(() => d.core.state.finished, 'the end');
    const last = polls();
    d.core.shown_changed(false);
    d.core.shown_changed(true);
    vi.advanceTimersByTime(60_000);
    expect(polls()).toBe(last);
  });
});

describe('the purchase account as the back end checks it', () => {
  // Without the phone list's binding the back end refuses the account ("Обновите сведения об аккаунте с телефона.").
  it('sends the binding of the apps read from the phone with the group and with each download', async () => {
    const a = app('a', { accountBinding: 'bind-a' });
    const b = app('b', { accountBinding: 'bind-b' });
    const d = drive([a, b]);
    await run_to_end(d);
    expect(d.args('prepare_downloads')[0].expectedAccount).toEqual({ dsid: '7', emailHash: 'h-owner', bindingToken: 'bind-a' });
    expect(d.args('download_app').map((x) => x.request.expectedAccount.bindingToken)).toEqual(['bind-a', 'bind-b']);
    expect(d.args('install_app').map((x) => x.request.expectedAccount.bindingToken)).toEqual(['bind-a', 'bind-b']);
  });
});

describe('groups and prompts', () => {
  it('with nobody signed in and saved files, offers them and installs without a sign-in', async () => {
    const a = app('a');
    backend.handle('list_install_packages', () => [pkg(a, 'Owner@Example.com')]);
    const d = drive([a], { account: nobody });
    d.core.mount();
    await until(() => d.core.state.choice !== null, 'the saved-files choice');
    expect(d.core.state).toMatchObject({ loginPending: true, choice: { count: 1, email: 'owner@example.com' } });
    expect(d.port.busy.at(-1)).toBe(false);
    d.core.chooseFiles();
    await until(() => d.core.state.finished);
    expect(d.args('prepare_downloads')[0]).toEqual({ mode: 'personal', useSaved: true, savedAccount: 'owner@example.com', expectedAccount: null });
    expect(d.commands()).not.toContain('download_app');
    expect(d.core.state.rows[0]).toMatchObject({ status: 'installed', fromFile: 'owner@example.com', noLogin: true });
    expect(d.core.state.filesOnly).toBe(true);
    expect(changes_of(d, a.bundleId)[0]).toEqual({ use: { email: 'owner@example.com', hash: null } });
  });

  it('files for part of a group: the rest asks for the purchase account without files', async () => {
    const a = app('a');
    const b = app('b');
    backend.handle('list_install_packages', () => [pkg(a, 'owner@example.com')]);
    const d = drive([a, b], { account: nobody });
    d.core.mount();
    await until(() => d.core.state.choice !== null);
    d.core.chooseFiles();
    await until(() => d.port.logins.length === 1, 'the sign-in request for the rest');
    expect(d.core.state).toMatchObject({ loginPending: true, choice: null, awaitingAccount: { dsid: '7' } });
    expect(d.core.state.rows.map((r) => r.status)).toEqual(['installed', 'queued']);
    d.set({ account: owner_signed });
    await until(() => d.core.state.finished);
    expect(d.core.state.rows.map((r) => r.status)).toEqual(['installed', 'installed']);
    expect(d.args('prepare_downloads').map((p) => p.useSaved)).toEqual([true, false]);
  });

  it('a cancelled sign-in with no files and nobody signed in skips the group, and the next one runs', async () => {
    const a = app('a');
    const c = app('c', { accountDsid: null, accountEmailHash: null, accountEmailFull: null, accountEmailMasked: null });
    const d = drive([a, c], { account: nobody });
    d.core.mount();
    await until(() => d.port.logins.length === 1);
    d.set({ loginCancelled: 1 });
    // The second group has no purchase account: it asks for anyone.
    await until(() => d.port.logins.length === 2);
    expect(d.port.logins[1]).toBeNull();
    d.set({ account: other_signed });
    await until(() => d.core.state.finished);
    expect(d.core.state.rows[0]).toMatchObject({ status: 'account_skipped', message: 'Вход в owner@example.com отменён' });
    expect(d.core.state.rows[1]).toMatchObject({ status: 'installed' });
    expect(changes_of(d, a.bundleId)).toEqual([{ status: 'account_skipped', code: 'login_cancelled' }]);
    await until(() => d.commands().includes('history_record'));
    expect(record_of(d).items[0]).toMatchObject({ status: 'account_skipped', code: 'login_cancelled', reason: null, account: 'owner@example.com' });
    expect(record_of(d).outcome).toBe('skipped');
  });

  it('"other" closes the panel silently and goes on under whoever signs in, without the purchase account', async () => {
    const a = app('a');
    const d = drive([a], { account: nobody });
    d.core.mount();
    await until(() => d.port.logins.length === 1);
    d.core.chooseOther();
    await until(() => d.port.logins.length === 2);
    expect(d.port.closes).toEqual([true]);
    expect(d.port.logins[1]).toBeNull();
    expect(d.core.state.rows[0]!.app.accountDsid).toBeNull();
    d.set({ account: other_signed });
    await until(() => d.core.state.finished);
    expect(d.args('prepare_downloads')[0].expectedAccount).toBeNull();
    expect(d.args('download_app')[0].request.expectedAccount).toBeNull();
  });

  it('the current-account offer: skip counts as the user skipping, login asks for the purchase account', async () => {
    const a = app('a');
    const d = drive([a], { account: other_signed });
    d.core.mount();
    await until(() => d.core.state.offer);
    expect(d.port.logins).toEqual([]);
    d.core.chooseFiles(); // no choice shown: ignored
    d.core.chooseSkip();
    await until(() => d.core.state.finished);
    expect(d.core.state.rows[0]).toMatchObject({ status: 'account_skipped', message: 'Пропущено: нужен вход в owner@example.com' });
    await until(() => d.commands().includes('history_record'));
    expect(record_of(d)).toMatchObject({ outcome: 'skipped', reasonCode: 'user_skipped' });
  });
});

describe('downloads', () => {
  it('refused latest version: a failed download step with latestCode, then the pinned version', async () => {
    const a = app('a', { externalVersionId: '777', version: '1.5' });
    backend_handlers.download = (request) =>
      request.externalVersionId === null
        ? { status: 'unavailable', message: 'Нет', version: null, bytes: 0, code: 'version_unavailable', versionRetry: true }
        : ready(request);
    const d = drive([a]);
    await run_to_end(d);
    expect(d.args('download_app').map((x) => [x.request.externalVersionId, x.request.version])).toEqual([
      [null, null],
      ['777', '1.5'],
    ]);
    expect(changes_of(d, a.bundleId).slice(1, 3)).toEqual([
      { step: 'download', ok: false, latestCode: 'version_unavailable', status: 'pending' },
      { step: 'download_pinned', ok: true, versionFrom: 'phone', size: 4096, version: '1.5' },
    ]);
    expect(d.core.state.rows[0]!.status).toBe('installed');
  });

  it('both versions refused: one message for the two', async () => {
    const a = app('a', { externalVersionId: '777' });
    backend_handlers.download = () => ({ status: 'unavailable', message: 'Нет', version: null, bytes: 0, code: 'app_not_available', versionRetry: true });
    const d = drive([a]);
    await run_to_end(d);
    expect(d.core.state.rows[0]).toMatchObject({ status: 'unavailable', message: 'Apple не выдаёт это приложение этому Apple ID: ни последнюю версию, ни версию с iPhone.' });
    expect(changes_of(d, a.bundleId).at(-1)).toEqual({ step: 'download_pinned', ok: false, code: 'app_not_available', status: 'failed' });
    expect(record_of(d).items[0]).toMatchObject({ status: 'unavailable', code: 'app_not_available' });
  });

  it('a version taken from the library is not retried', async () => {
    const a = app('a', { externalVersionId: '777', versionSource: 'library' });
    backend_handlers.download = () => ({ status: 'unavailable', message: 'Нет', version: null, bytes: 0, code: 'app_not_available', versionRetry: true });
    const d = drive([a]);
    await run_to_end(d);
    expect(d.args('download_app')).toHaveLength(1);
  });

  it('update_required on the first download halts the queue', async () => {
    const a = app('a');
    const b = app('b');
    backend_handlers.download = () => {
      throw new Refusal({ code: 'update_required', message: 'Нужна новая версия' });
    };
    const d = drive([a, b]);
    await run_to_end(d);
    expect(d.args('download_app')).toHaveLength(1);
    expect(d.core.state.rows.map((r) => [r.status, r.message])).toEqual([
      ['cancelled', 'Не скачивалось: нужна новая версия программы'],
      ['cancelled', 'Не выполнялось: очередь завершена'],
    ]);
    expect(record_of(d).stop).toMatchObject({ code: 'queue_halted', detail: 'update_required' });
    expect(record_of(d).items.map((i: any) => i.status)).toEqual(['cancelled', 'cancelled']);
  });

  it('a "stop" answer records its detail and stops the group', async () => {
    const a = app('a');
    const b = app('b');
    backend_handlers.download = () => ({ status: 'stop', message: 'Apple ограничила', version: null, bytes: 0, code: 'apple_rate_limit' });
    const d = drive([a, b]);
    await run_to_end(d);
    expect(d.args('download_app')).toHaveLength(1);
    expect(record_of(d).stop).toMatchObject({ code: 'queue_halted', detail: 'apple_rate_limit' });
    expect(record_of(d).outcome).toBe('failed');
  });

  it('a journal warning is shown and halts the queue', async () => {
    const a = app('a');
    const b = app('b');
    backend_handlers.download = (request) => ({ ...ready(request), journalWarning: 'Журнал не записался' });
    const d = drive([a, b]);
    await run_to_end(d);
    expect(d.core.state.error).toBe('Журнал не записался');
    expect(d.args('download_app')).toHaveLength(1);
    expect(record_of(d).stop).toMatchObject({ detail: 'journal' });
  });
});

describe('stopping and the end', () => {
  it('stop during an installation: the started one is unconfirmed, the waiting one was downloaded', async () => {
    const a = app('a');
    const b = app('b');
    const c = app('c');
    const installing = deferred<void>();
    const answer = deferred<InstallResult>();
    const cDownload = deferred<DownloadResult>();
    backend_handlers.install = async () => {
      installing.resolve();
      return answer.promise;
    };
    backend_handlers.download = (request) => (request.bundleId === c.bundleId ? cDownload.promise : ready(request));
    backend.handle('cancel_downloads', () => {
      cDownload.resolve({ status: 'cancelled', message: 'Скачивание остановлено', version: null, bytes: 0 });
      return null;
    });
    const d = drive([a, b, c]);
    d.core.mount();
    await installing.promise;
    await until(() => d.core.state.rows[1]!.phase === 'ready', 'B downloaded');
    d.core.cancel();
    expect(d.core.state.stopping).toBe(true);
    answer.resolve({ status: 'cancelled', message: 'Установка остановлена', started: true });
    await until(() => d.core.state.finished);
    expect(d.core.state.rows.map((r) => [r.status, r.message])).toEqual([
      ['cancelled', 'Установка остановлена'],
      ['cancelled', 'Скачано, но не установлено'],
      ['cancelled', 'Скачивание остановлено'],
    ]);
    await until(() => d.commands().includes('history_record'));
    expect(record_of(d).items.map((i: any) => [i.status, i.code, i.reason])).toEqual([
      ['failed', 'not_confirmed', 'Итог не подтверждён. Проверьте iPhone перед повтором.'],
      ['cancelled', null, null],
      ['cancelled', null, null],
    ]);
    expect(record_of(d)).toMatchObject({ outcome: 'stopped', reasonCode: 'user_stopped', stop: { code: 'user_stopped' } });
    expect(changes_of(d, null).filter((c) => c.stop)).toHaveLength(1);
    expect(d.commands()).toEqual(expect.arrayContaining(['cancel_downloads', 'cancel_installation']));
  });

  it('automatic logout after a failed group keeps the account and reminds to log out', async () => {
    const a = app('a');
    backend_handlers.install = () => ({ status: 'error', message: 'Не хватило места', code: 'device_storage_full', started: true });
    const d = drive([a], { autoLogout: true });
    await run_to_end(d);
    expect(d.commands()).not.toContain('apple_logout');
    expect(d.args('set_logout_preference')).toEqual([{ keepLogin: true }]);
    expect(d.core.state).toMatchObject({ outcome: 'failed', logoutSkippedEmail: OWNER.email, logoutFailed: false });
    expect(changes_of(d, a.bundleId).at(-1)).toEqual({ step: 'install', ok: false, code: 'device_storage_full', status: 'failed' });
  });

  it('automatic logout after a full success logs out', async () => {
    const d = drive([app('a')], { autoLogout: true });
    await run_to_end(d);
    expect(d.commands()).toContain('apple_logout');
    expect(d.port.accounts.at(-1)).toEqual(nobody);
    expect(d.core.state).toMatchObject({ outcome: 'ok', logoutSkippedEmail: null });
  });

  // The sign-in kept after a group from saved files must not be shown as signed out at the end.
  it('a kept sign-in is read again at the end instead of being marked signed out', async () => {
    const a = app('a', { accountDsid: '5', accountEmailHash: 'h5', accountEmailFull: 'five@example.com' });
    backend.handle('list_install_packages', () => [pkg(a, 'five@example.com')]);
    backend.handle('apple_account', () => other_signed);
    const d = drive([a], { account: other_signed, autoLogout: true });
    d.core.mount();
    await until(() => d.core.state.choice !== null);
    d.core.chooseFiles();
    await until(() => d.core.state.finished);
    expect(d.args('set_logout_preference')).toEqual([{ keepLogin: true }]);
    expect(d.port.accounts).not.toContainEqual(nobody);
    expect(d.port.accounts.at(-1)).toEqual(other_signed);
    expect(d.commands()).not.toContain('apple_logout');
  });

  it('leaving a finished personal run cleans up once more, then goes home', async () => {
    const d = drive([app('a')]);
    await run_to_end(d);
    const before = d.commands().filter((c) => c === 'cleanup_personal_downloads').length;
    await d.core.leave('home');
    expect(d.commands().filter((c) => c === 'cleanup_personal_downloads').length).toBe(before + 1);
    expect(d.left).toEqual(['home']);
    d.core.unmount();
    expect(d.commands().filter((c) => c === 'cleanup_personal_downloads').length).toBe(before + 1);
  });

  it('records icons only of the items and only PNG data addresses', async () => {
    const a = app('a');
    const b = app('b');
    const d = drive([a, b], {
      icons: { [a.bundleId]: 'data:image/png;base64,AAAA', [b.bundleId]: 'https://example.com/b.png', 'com.other': 'data:image/png;base64,BBBB' },
    });
    await run_to_end(d);
    expect(d.args('history_record')[0].icons).toEqual({ [a.bundleId]: 'data:image/png;base64,AAAA' });
  });

  it('a newer program required: the run does not start and says why', async () => {
    backend.handle('app_update_state', () => ({ required: true, enabled: true }));
    const d = drive([app('a')]);
    d.core.mount();
    await until(() => d.core.state.error !== '');
    expect(d.core.state.error).toBe('Нужна новая версия программы. Обновите её в левой панели и повторите перенос.');
    expect(d.commands()).not.toContain('history_attempt_begin');
  });

  it('service mode keeps each download in the library and records each installation', async () => {
    const a = app('a');
    backend.handle('list_install_packages', () => []);
    const d = drive([a], { mode: 'service' });
    await run_to_end(d);
    const saved = d.args('library_save_apps');
    expect(saved).toHaveLength(2);
    expect(saved[0].apps[0]).toMatchObject({ bundleId: a.bundleId, source: 'manual', accounts: [OWNER.email] });
    expect(saved[1].apps[0]).toMatchObject({ bundleId: a.bundleId, source: 'installed' });
    expect(d.commands()).not.toContain('cleanup_personal_downloads');
  });
});
