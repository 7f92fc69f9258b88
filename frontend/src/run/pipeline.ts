// The apps of one purchase-account group go through two loops side by side: a
// downloader that fetches one package after another (or takes a saved one),
// and an installer that puts each on the phone while the next downloads.
import {
  main_store_country,
  other_store_note,
  refusal_message,
  type AccountRelation,
  type AppAccount,
} from '../accounts/purchase_accounts';
import { invoke } from '../ipc/bridge';
import { download_request_of } from '../ipc/download';
import { error_code, error_text } from '../ipc/errors';
import type { AccountStatus, DownloadResult, InstallPackage } from '../ipc/records';
import type { Progress } from '../journal/commands_map';
import { download_failure_code, stage_of_code } from '../journal/items';
import { read_library, record_installation, save_to_library } from '../library/operations';
import type { IconMap } from '../shell/pages';
import type { InstallResult } from './commands_map';
import './commands_map';
import { same_email, type RowPhase, type RunApp } from './run_view';

/** What one app's download or installation came to. */
export interface StepResult {
  status: string;
  message: string;
  code?: string | null;
  /** The app's work never began (it is not "installing" for the journal). */
  notStarted?: boolean;
  /** The journal's text when it differs from the shown message. */
  journalText?: string;
}

export const HALT_DETAILS_OF_STOP = new Set(['apple_rate_limit', 'apple_login', 'network', 'apple_prepare', 'apple_unavailable']);
const PINNED_REFUSAL_CODES = new Set(['app_delisted', 'version_unavailable', 'app_not_available']);

export const NO_STORE_DATA = 'Нет данных App Store: iPhone не передал их для скачивания.';
export const NOT_BOTH_VERSIONS = 'Apple не выдаёт это приложение этому Apple ID: ни последнюю версию, ни версию с iPhone.';
export const UNKNOWN_ACCOUNT_NOTE = 'iPhone не сохранил, с какого Apple ID его ставили.';
export const LIBRARY_AFTER_DOWNLOAD = 'Файл сохранён, но библиотеку не удалось обновить. ';
export const LIBRARY_AFTER_INSTALL = 'Установка подтверждена, но библиотеку не удалось обновить. ';

/** The run's working records and operations as the pipeline uses them. */
export interface PipelineRun {
  readonly halted: boolean;
  readonly userStopped: boolean;
  readonly mode: 'personal' | 'service';
  readonly targetUdid: string;
  /** Every chosen app, for the store country most of them came from. */
  readonly allApps: readonly RunApp[];
  readonly icons: IconMap;
  /** The Apple ID of the group, as recorded with each result. */
  readonly groupAppleId: string | null;
  /** The Apple ID whose saved files the group goes from, or null. */
  readonly filesEmail: string | null;
  account(): AccountStatus | null;
  /** The purchase account the run remembered for an app when it grouped them. */
  purchaseOf(bundleId: string): AppAccount | null;
  halt(): void;
  recordHalt(detail: string): void;
  setError(text: string): void;
  setLastError(text: string): void;
  journal(bundleId: string, change: Progress): void;
  journalDrained(): Promise<void>;
  mark(app: RunApp, phase: RowPhase, result?: StepResult): void;
  /** The app's working copy and its row take new version fields or a saved-file mark. */
  update(app: RunApp, fields: Partial<RunApp>, row?: { fromFile?: string; noLogin?: boolean }): void;
}


async function saved_packages(): Promise<InstallPackage[] | null> {
  try {
    return await invoke('list_install_packages', {});
  } catch {
    return null;
  }
}

function package_of(packages: readonly InstallPackage[] | null, app: RunApp, email: string): InstallPackage | null {
  return packages?.find((p) => p.bundleId === app.bundleId && p.appStoreId === app.appStoreId && same_email(p.accountEmail, email)) ?? null;
}

function version_journal(app: RunApp): Progress {
  const change: Progress = { step: 'file', ok: true, file: true };
  if (app.version) change.version = app.version;
  return change;
}

function take_package(run: PipelineRun, app: RunApp, pkg: InstallPackage, row: { fromFile: string; noLogin?: boolean }): void {
  const fields: Partial<RunApp> = { externalVersionId: pkg.externalVersionId ?? null };
  if (pkg.version) fields.version = pkg.version;
  run.update(app, fields, row);
}

/** The answer's texts as the user should read them. */
function unavailable_texts(run: PipelineRun, app: RunApp, answer: DownloadResult, pinned: boolean): StepResult {
  let message = answer.message;
  let journalText: string | undefined;
  if (app.accountUnknown) {
    const note = other_store_note([app], main_store_country(run.allApps));
    message += ' ' + (note ?? UNKNOWN_ACCOUNT_NOTE);
  }
  if (answer.refusal === 'license') {
    const refusal = refusal_message((answer.purchase ?? null) as AccountRelation | null, run.purchaseOf(app.bundleId), run.account());
    if (refusal) {
      message = refusal.message;
      journalText = refusal.history;
    }
  }
  if (pinned && !answer.refusal && answer.code && PINNED_REFUSAL_CODES.has(answer.code)) message = NOT_BOTH_VERSIONS;
  return { status: answer.status, message, code: answer.code ?? null, journalText };
}

async function keep_in_library(run: PipelineRun, app: RunApp): Promise<void> {
  try {
    const data = await read_library();
    const group = data.apps.find((a) => a.bundleId === app.bundleId)?.groupId ?? null;
    await save_to_library([app], run.icons, group, run.account()?.email ?? null);
  } catch (error) {
    run.setError(LIBRARY_AFTER_DOWNLOAD + error_text(error));
  }
}

export async function download_one(run: PipelineRun, app: RunApp): Promise<StepResult> {
  if (!app.appStoreId) return { status: 'error', message: NO_STORE_DATA };
  if (run.filesEmail !== null) {
    const pkg = package_of(await saved_packages(), app, run.filesEmail);
    if (pkg) take_package(run, app, pkg, { fromFile: run.filesEmail, noLogin: true });
    else run.update(app, {}, { fromFile: run.filesEmail, noLogin: true });
    run.journal(app.bundleId, version_journal(app));
    return { status: 'ready', message: 'Из файла · под ' + run.filesEmail };
  }
  const signedIn = run.account();
  if (signedIn?.available && signedIn.email) {
    const pkg = package_of(await saved_packages(), app, signedIn.email);
    if (pkg) {
      take_package(run, app, pkg, { fromFile: signedIn.email, noLogin: false });
      run.journal(app.bundleId, version_journal(app));
      return { status: 'ready', message: 'Есть сохранённый файл: скачивать не нужно' };
    }
  }
  const pinned = app.externalVersionId && app.versionSource !== 'library' ? { id: app.externalVersionId, version: app.version ?? null } : null;
  if (run.halted) return { status: 'cancelled', message: 'Остановлено до скачивания' };

  let secondTry = false;
  let usedPin = false;
  let answer: DownloadResult;
  try {
    await run.journalDrained();
    answer = await invoke('download_app', { request: download_request_of({ ...app, externalVersionId: null }) });
    if (pinned && answer.status === 'unavailable' && answer.versionRetry && !answer.journalWarning && !run.halted) {
      run.journal(app.bundleId, { step: 'download', ok: false, latestCode: answer.code || 'app_not_available', status: 'pending' });
      if (run.userStopped) return { status: 'cancelled', message: 'Остановлено до скачивания версии с iPhone' };
      if (!run.halted) {
        secondTry = true;
        await run.journalDrained();
        answer = await invoke('download_app', {
          request: download_request_of({ ...app, externalVersionId: pinned.id, version: pinned.version }),
        });
        usedPin = true;
      }
    }
  } catch (error) {
    if (!secondTry) run.setLastError(error_text(error));
    const code = error_code(error);
    if (code === 'update_required') {
      run.journal(app.bundleId, { status: 'pending' });
      run.halt();
      run.recordHalt('update_required');
      return { status: 'cancelled', message: 'Не скачивалось: нужна новая версия программы', notStarted: true };
    }
    if (code === 'invalid_app') return { status: 'error', message: error_text(error) };
    run.recordHalt('apple');
    return { status: 'stop', message: error_text(error) };
  }

  let result: StepResult = { status: answer.status, message: answer.message, code: answer.code ?? null };
  if (answer.status === 'unavailable') result = unavailable_texts(run, app, answer, usedPin);
  if (answer.status === 'stop') run.recordHalt(answer.code && HALT_DETAILS_OF_STOP.has(answer.code) ? answer.code : 'apple');
  if (answer.journalWarning) {
    run.halt();
    run.recordHalt('journal');
    run.setError(answer.journalWarning);
  }
  const step = usedPin ? 'download_pinned' : 'download';
  if (answer.status === 'ready') {
    const change: Progress = { step, ok: true, versionFrom: usedPin ? 'phone' : 'latest' };
    if (answer.bytes) change.size = answer.bytes;
    if (answer.version) change.version = answer.version;
    run.journal(app.bundleId, change);
    run.update(app, {
      externalVersionId: answer.externalVersionId ?? pinned?.id ?? null,
      version: answer.version || pinned?.version || app.version,
    });
    if (run.mode === 'service') await keep_in_library(run, app);
  } else if (answer.status === 'unavailable' || (answer.status as string) === 'error') {
    const code = answer.code || download_failure_code(answer);
    run.journal(app.bundleId, { step, ok: false, code, status: 'failed' });
    result.code = code;
  }
  return result;
}

function installed_package(packages: readonly InstallPackage[] | null, app: RunApp, email: string | null): InstallPackage | null {
  const fits = (packages ?? []).filter(
    (p) => p.bundleId === app.bundleId && p.appStoreId === app.appStoreId && (!app.externalVersionId || p.externalVersionId === app.externalVersionId),
  );
  return (email ? fits.find((p) => same_email(p.accountEmail, email)) : undefined) ?? fits.find((p) => !!p.accountEmail) ?? null;
}

async function record_in_library(run: PipelineRun, app: RunApp): Promise<void> {
  try {
    const pkg = installed_package(await saved_packages(), app, run.filesEmail ?? run.account()?.email ?? null);
    if (pkg && !app.externalVersionId) run.update(app, { version: pkg.version || app.version, externalVersionId: pkg.externalVersionId ?? null });
    await record_installation(app, run.icons[app.bundleId] ?? null, pkg?.accountEmail ?? null);
  } catch (error) {
    run.setError(LIBRARY_AFTER_INSTALL + error_text(error));
  }
}

export async function install_one(run: PipelineRun, app: RunApp): Promise<StepResult> {
  if (run.halted) return { status: 'cancelled', message: 'Не устанавливалось: перенос остановлен', notStarted: true };
  run.journal(app.bundleId, { step: 'verify', ok: true });
  let answer: InstallResult;
  try {
    await run.journalDrained();
    answer = await invoke('install_app', { udid: run.targetUdid, request: download_request_of(app) });
  } catch (error) {
    run.setLastError(error_text(error));
    if (error_code(error) === 'update_required') {
      run.journal(app.bundleId, { status: 'pending' });
      run.halt();
      run.recordHalt('update_required');
      return { status: 'cancelled', message: 'Не устанавливалось: нужна новая версия программы', notStarted: true };
    }
    return { status: 'error', message: error_text(error), notStarted: true };
  }
  const result: StepResult = { status: answer.status, message: answer.message, code: answer.code ?? null };
  if (answer.status === 'installed') {
    run.journal(app.bundleId, { step: 'install', ok: true });
    run.journal(app.bundleId, { step: 'check', ok: true, status: 'installed' });
  } else if (answer.status === 'skipped') {
    run.journal(app.bundleId, { status: 'skipped' });
  } else if (answer.status === 'error') {
    const code = answer.code || 'install_failed';
    const step = stage_of_code(code);
    if (step === 'check') run.journal(app.bundleId, { step: 'install', ok: true });
    const change: Progress = { step, ok: false, code, status: 'failed' };
    if (answer.detail) change.detail = answer.detail;
    run.journal(app.bundleId, change);
    result.code = code;
  }
  if (answer.journalWarning) {
    run.halt();
    run.recordHalt('journal');
    run.setError(answer.journalWarning);
  }
  if (answer.status === 'cancelled') {
    run.halt();
    void invoke('cancel_downloads', {}).catch(() => undefined);
    if (!answer.started) result.notStarted = true;
  }
  if (answer.status === 'installed' && run.mode === 'service') await record_in_library(run, app);
  return result;
}

/**
 * Runs one group's apps through both loops. At most one download and one
 * installation are in flight, and apps install in download order. An error in
 * either loop ends that loop and is thrown again once both have ended.
 */
export async function run_pipeline(run: PipelineRun, apps: readonly RunApp[]): Promise<void> {
  const queue: RunApp[] = [];
  let downloaderEnded = false;
  let installerThrew = false;
  let wake: (() => void) | null = null;
  const fire = () => {
    const resolve = wake;
    wake = null;
    resolve?.();
  };
  let failure: { error: unknown } | null = null;

  const downloader = async () => {
    try {
      for (const app of apps) {
        if (run.halted || installerThrew) break;
        run.mark(app, 'downloading');
        const result = await download_one(run, app);
        if (result.status === 'ready') {
          run.mark(app, 'ready', result);
          queue.push(app);
          fire();
          continue;
        }
        run.mark(app, 'done', result);
        if (result.status === 'stop' || result.status === 'cancelled') break;
      }
    } catch (error) {
      failure ??= { error };
    } finally {
      downloaderEnded = true;
      fire();
    }
  };

  const installer = async () => {
    try {
      while (!run.halted) {
        const app = queue.shift();
        if (!app) {
          if (downloaderEnded) break;
          await new Promise<void>((resolve) => (wake = resolve));
          continue;
        }
        run.mark(app, 'installing');
        run.mark(app, 'done', await install_one(run, app));
      }
    } catch (error) {
      installerThrew = true;
      failure ??= { error };
    }
  };

  await Promise.all([downloader(), installer()]);
  if (failure) throw (failure as { error: unknown }).error;
}
