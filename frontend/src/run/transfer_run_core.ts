// One transfer run: it opens a journal attempt, walks the chosen apps in groups
// by purchase Apple ID, makes sure the right Apple ID is signed in (or installs
// saved files without a sign-in), runs each group's pipeline, and at the end
// closes the transfer, applies the logout choice, cleans up personal downloads
// and records the run. Kept apart from Preact so the whole walk can be driven
// by tests; the TransferRun component feeds it the session and draws its state.
import {
  account_matches_login,
  clear_app_account,
  group_apps_by_account,
  type AppAccount,
} from '../accounts/purchase_accounts';
import { cleanup_personal_queued, set_account_mode_queued, type AccountMode } from '../ipc/account_mode_chain';
import { in_desktop, invoke, listen } from '../ipc/bridge';
import { error_text } from '../ipc/errors';
import type { AccountStatus, DeviceInfo, DownloadProgress, ExpectedAccount, InstallPackage, InstallProgress, Stop } from '../ipc/records';
import type { Progress, RunInput, RunItemInput } from '../journal/commands_map';
import { journal_items_of, record_outcome } from '../journal/items';
import { model_name } from '../labels/models';
import { blocked_reason, stop_record } from '../labels/stops';
import { clear_login_trail, follow_login_trail } from '../session/login_trail';
import '../session/commands_map';
import { start_resting_poll } from '../shared/poll_rest';
import type { IconMap } from '../shell/pages';
import { update_gate } from '../update/update_store';
import { update_required_text } from '../update/update_texts';
import { JournalChain } from './journal_chain';
import { run_pipeline, type PipelineRun, type StepResult } from './pipeline';
import { same_drawn_progress, same_email, signed_in, type FilesChoice, type RowPhase, type RunApp, type RunOutcomeView, type RunRow } from './run_view';

export const UNCONFIRMED_TEXT = 'Итог не подтверждён. Проверьте iPhone перед повтором.';
export const PROGRESS_POLL_MS = 700;
/** The longest wait, in poll beats, while the download stands still: 5.6 s. */
export const PROGRESS_REST_BEATS = 8;

export interface SavedChoice extends FilesChoice {
  apps: RunApp[];
}

/** What the run publishes for its panel and app list. */
export interface RunState {
  rows: RunRow[];
  progress: DownloadProgress | null;
  installProgress: InstallProgress | null;
  running: boolean;
  stopping: boolean;
  finished: boolean;
  ready: boolean;
  mode: AccountMode;
  error: string;
  loginPending: boolean;
  awaitingAccount: AppAccount | null;
  choice: SavedChoice | null;
  offer: boolean;
  switchable: boolean;
  outcome: RunOutcomeView | null;
  logoutSkippedEmail: string | null;
  logoutFailed: boolean;
  filesCleaned: boolean;
  filesOnly: boolean;
  accountFiles: { count: number; bytes: number } | null;
}

/** The page-wide session as the run reads it. */
export interface SessionView {
  account: AccountStatus | null;
  autoLogout: boolean;
  authenticating: boolean;
  preferenceSaving: boolean;
  loginCancelled: number;
}

export interface SessionPort {
  setBusy(flag: boolean): void;
  setAccount(account: AccountStatus | null): void;
  requestLogin(expected?: AppAccount | null): void;
  closeLogin(silent?: boolean): Promise<void>;
}

export interface RunInputs {
  apps: RunApp[];
  icons: IconMap;
  devices: DeviceInfo[];
  targetUdid: string;
  sourceUdid?: string | null;
  placeholders: number;
  mode: AccountMode;
  autoStart: boolean;
  onDownloadBusyChange(busy: boolean): void;
  onInstallationBusyChange(busy: boolean): void;
  onBack(): void;
  onHome(): void;
}

type Answer = 'ok' | 'other' | 'stop' | { skip: 'user' | 'cancel' } | { files: string };

interface Group {
  account: AppAccount | null;
  apps: RunApp[];
  remainder: boolean;
}

interface Prompt {
  expected: AppAccount | null;
  choice: SavedChoice | null;
  showingChoice: boolean;
  showingOffer: boolean;
  resolve(answer: Answer): void;
}

interface AppResult {
  status: string;
  message: string;
  version: string;
  account: string | null;
  installing: boolean;
  code: string | null;
}

const INITIAL_ROW_MESSAGE = 'Ожидает установки';
const NO_STORE_ROW_MESSAGE = 'iPhone не передал данные App Store';

/** The group's purchase account as the back end checks it: under the binding of one of its phone apps. */
function group_expected_account(account: AppAccount, apps: readonly RunApp[]): ExpectedAccount {
  const expected: ExpectedAccount = { dsid: account.dsid, emailHash: account.emailHash };
  const binding = apps.find((a) => !a.accountBorrowed && a.accountBinding)?.accountBinding;
  if (binding) expected.bindingToken = binding;
  return expected;
}

function skip_label(account: AppAccount | null): string {
  if (!account || account.emailAmbiguous) return 'Apple ID';
  return account.email || account.emailMasked || 'Apple ID';
}

/** The state of a run that has not started: every app queued. */
export function initial_run_state(apps: readonly RunApp[], mode: AccountMode): RunState {
  return {
    rows: apps.map((app) => ({
      app,
      phase: 'queued' as RowPhase,
      status: 'queued',
      message: app.appStoreId ? INITIAL_ROW_MESSAGE : NO_STORE_ROW_MESSAGE,
    })),
    progress: null,
    installProgress: null,
    running: false,
    stopping: false,
    finished: false,
    ready: false,
    mode,
    error: '',
    loginPending: false,
    awaitingAccount: null,
    choice: null,
    offer: false,
    switchable: false,
    outcome: null,
    logoutSkippedEmail: null,
    logoutFailed: false,
    filesCleaned: false,
    filesOnly: false,
    accountFiles: null,
  };
}

export class TransferRunCore {
  state: RunState;
  private session: SessionView;
  private readonly listeners = new Set<(state: RunState) => void>();

  // Flags of the component.
  private halted = false;
  private userStopped = false;
  private inProgress = false;
  private mounted = true;
  private transferOpen = false;
  private keepLogin = false;
  private modeApplied = false;
  private leaving = false;
  private autoStarted = false;
  private updateCheckRunning = false;
  private readinessGeneration = 0;

  // Working records of one run.
  private attemptId = '';
  private startedAt = 0;
  private device = { model: '', name: '', ios: '' };
  private stage = 'device';
  private results = new Map<string, AppResult>();
  private fromFileSet = new Set<string>();
  private installingSet = new Set<string>();
  private groupOutcomes: Array<'ok' | 'failed' | 'stopped' | 'skipped'> = [];
  private groupsFromFiles = 0;
  private groupsSignedIn = 0;
  private keptEmails = new Set<string>();
  private failedLogout: { email: string } | null = null;
  private haltRecord: Stop | null = null;
  private loginSkipped = false;
  private userSkipped = false;
  private lastError = '';
  private crashed = false;
  private stopSent = false;
  private lastGroupCleaned = false;
  private purchases = new Map<string, AppAccount>();
  private chain: JournalChain = new JournalChain('');
  private prompt: Prompt | null = null;
  private stopTrail: (() => void) | null = null;
  private stopInstallEvents: (() => void) | null = null;
  /** Stops the progress poll while it runs. */
  private poll: (() => void) | null = null;
  /** A download runs, so its progress is wanted whenever the page is shown. */
  private polling = false;
  private shown = true;

  constructor(
    private readonly inputs: RunInputs,
    session: SessionView,
    private readonly port: SessionPort,
  ) {
    this.session = session;
    this.state = initial_run_state(inputs.apps, inputs.mode);
  }

  subscribe(listener: (state: RunState) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private publish(fields: Partial<RunState>): void {
    this.state = { ...this.state, ...fields };
    for (const listener of [...this.listeners]) listener(this.state);
  }

  private get account(): AccountStatus | null {
    return this.session.account;
  }

  // ---------- life ----------

  /** Called once the component is drawn. */
  mount(): void {
    this.refresh_readiness();
  }

  /** Every change of the session state reaches the run here. */
  session_changed(next: SessionView): void {
    const before = this.session;
    this.session = next;
    const prompt = this.prompt;
    if (prompt) {
      if (!next.authenticating && account_matches_login(prompt.expected, next.account)) {
        this.answer('ok');
        return;
      }
      if (next.loginCancelled > before.loginCancelled) this.login_cancelled(prompt);
      else if (prompt.showingOffer && !signed_in(next.account) && !next.authenticating) {
        prompt.showingOffer = false;
        this.publish({ offer: false });
        this.port.requestLogin(prompt.expected);
      }
    }
    const readinessChanged =
      signed_in(before.account) !== signed_in(next.account) ||
      (before.account?.email ?? null) !== (next.account?.email ?? null) ||
      before.authenticating !== next.authenticating ||
      before.preferenceSaving !== next.preferenceSaving;
    if (readinessChanged && !this.inProgress) this.refresh_readiness();
    else this.try_auto_start();
  }

  /** The phones as the page now sees them; the receiving one may come and go. */
  /**
   * The transfer page is shown or left for another one. The progress is only drawn, so it is asked
   * for only while shown: each question costs both processes a little even when nothing moved,
   * and a run left behind the journal would otherwise ask all the while. Back on the page, the
   * progress is asked at once.
   */
  shown_changed(shown: boolean): void {
    if (shown === this.shown) return;
    this.shown = shown;
    if (this.polling) this.poll_while_shown(0);
  }

  devices_changed(devices: DeviceInfo[]): void {
    this.inputs.devices = devices;
    this.try_auto_start();
  }

  unmount(): void {
    this.mounted = false;
    if (this.prompt) this.answer('stop');
    this.stop_polling();
    this.port.setBusy(false);
    // A leave has already done this on its way out.
    if (!this.inProgress && !this.leaving && this.state.mode === 'personal') {
      void this.final_cleanup().catch(() => undefined);
    }
  }

  // ---------- readiness and start ----------

  private refresh_readiness(): void {
    const generation = ++this.readinessGeneration;
    this.modeApplied = false;
    this.publish({ ready: false });
    if (this.session.authenticating || this.session.preferenceSaving) return;
    set_account_mode_queued(this.state.mode, !this.session.autoLogout).then(
      () => {
        if (generation !== this.readinessGeneration || !this.mounted) return;
        this.modeApplied = true;
        this.publish({ ready: true });
        this.try_auto_start();
      },
      (error: unknown) => {
        if (generation !== this.readinessGeneration || !this.mounted) return;
        this.publish({ error: error_text(error) });
      },
    );
  }

  private target(): DeviceInfo | null {
    return this.inputs.devices.find((d) => d.udid === this.inputs.targetUdid) ?? null;
  }

  private start_blocked(): boolean {
    const target = this.target();
    return (
      this.updateCheckRunning ||
      this.leaving ||
      this.inProgress ||
      this.session.authenticating ||
      this.session.preferenceSaving ||
      !this.state.ready ||
      !this.modeApplied ||
      !target ||
      !target.accessible
    );
  }

  private try_auto_start(): void {
    if (!this.inputs.autoStart || this.autoStarted || !this.mounted || this.start_blocked()) return;
    this.autoStarted = true;
    void this.start();
  }

  /** "Установить"; resolves when the run has ended (or did not start). */
  async start(): Promise<void> {
    if (this.start_blocked()) return;
    this.updateCheckRunning = true;
    let gate;
    try {
      gate = await update_gate();
    } finally {
      this.updateCheckRunning = false;
    }
    if (gate.required) {
      this.publish({ error: update_required_text(gate) });
      return;
    }
    if (
      !this.mounted ||
      this.leaving ||
      this.inProgress ||
      !this.modeApplied ||
      this.session.authenticating ||
      this.session.preferenceSaving
    ) {
      return;
    }
    await this.run();
  }

  private reset(): void {
    this.inProgress = true;
    this.port.setBusy(true);
    this.inputs.onDownloadBusyChange(true);
    this.inputs.onInstallationBusyChange(true);
    this.halted = false;
    this.userStopped = false;
    this.keepLogin = false;
    this.crashed = false;
    this.stopSent = false;
    this.results = new Map();
    this.fromFileSet = new Set();
    this.installingSet = new Set();
    this.groupOutcomes = [];
    this.groupsFromFiles = 0;
    this.groupsSignedIn = 0;
    this.keptEmails = new Set();
    this.failedLogout = null;
    this.haltRecord = null;
    this.loginSkipped = false;
    this.userSkipped = false;
    this.lastError = '';
    this.lastGroupCleaned = false;
    this.purchases = new Map();
    this.publish({
      running: true,
      stopping: false,
      finished: false,
      error: '',
      outcome: null,
      logoutSkippedEmail: null,
      accountFiles: null,
      logoutFailed: false,
      filesCleaned: false,
      filesOnly: false,
    });
  }

  private async run(): Promise<void> {
    this.reset();
    const target = this.target()!;
    this.attemptId = crypto.randomUUID();
    this.startedAt = Date.now();
    this.device = { model: target.model ?? '', name: target.name ?? '', ios: target.iosVersion ?? '' };
    this.stage = 'device';
    this.chain = new JournalChain(this.attemptId);
    this.start_polling();

    clear_login_trail();
    this.stopTrail = follow_login_trail((trail) => this.chain.send(null, { loginTrail: [...trail] }));
    try {
      const sourceDevice =
        this.inputs.sourceUdid && this.inputs.sourceUdid !== this.inputs.targetUdid
          ? (this.inputs.devices.find((d) => d.udid === this.inputs.sourceUdid) ?? null)
          : null;
      if (in_desktop) {
        void invoke('history_attempt_begin', {
          input: {
            id: this.attemptId,
            startedAt: this.startedAt,
            target: { model: target.model ?? '', label: model_name(target) },
            source: sourceDevice ? { model: sourceDevice.model ?? '', label: model_name(sourceDevice) } : null,
            placeholders: this.inputs.placeholders,
            udid: this.inputs.targetUdid,
            deviceName: target.name,
            items: journal_items_of(this.inputs.apps),
          },
        }).catch(() => undefined);
      }
      await invoke('prepare_installation', {});
      this.set_stage('login');
      this.stopInstallEvents = null;
      const unlisten = await listen('installation-progress', (payload) => {
        if (this.mounted) this.publish({ installProgress: payload });
      });
      this.stopInstallEvents = unlisten;

      const groups: Group[] = group_apps_by_account(this.inputs.apps, this.account).map((g) => ({
        account: g.account,
        apps: g.apps,
        remainder: false,
      }));
      for (const group of groups) {
        if (!group.account) continue;
        for (const app of group.apps) {
          if (!app.accountBorrowed && !app.accountSubstituted) this.purchases.set(app.bundleId, group.account);
        }
      }
      await this.walk(groups);
    } catch (error) {
      this.crashed = true;
      if (!this.lastError) this.lastError = error_text(error);
      this.publish({ error: error_text(error) });
    }
    await this.finish();
  }

  private set_stage(stage: string): void {
    if (stage === this.stage) return;
    this.stage = stage;
    this.chain.send(null, { stage });
  }

  private record_halt(detail: string): void {
    if (this.haltRecord) return;
    this.haltRecord = { code: 'queue_halted', detail } as Stop;
    this.chain.send(null, { stop: this.haltRecord });
  }

  // ---------- the group walk ----------

  private async walk(groups: Group[]): Promise<void> {
    for (let i = 0; i < groups.length; i++) {
      if (this.halted) return;
      const group = groups[i]!;
      this.lastGroupCleaned = false;
      await set_account_mode_queued(this.state.mode, !this.session.autoLogout);

      const choice = await this.saved_choice(group);
      const switchable = !!group.account && group.apps.every((a) => a.fromLibrary === true);
      let answer = await this.ask(group.account, choice, switchable);
      if (answer === 'other') {
        await this.port.closeLogin(true);
        if (this.halted || !this.mounted) return;
        group.apps = group.apps.map(clear_app_account);
        group.account = null;
        this.publish({
          rows: this.state.rows.map((row) => (group.apps.some((a) => a.bundleId === row.app.bundleId) ? { ...row, app: clear_app_account(row.app) } : row)),
        });
        answer = await this.ask(null, null, false);
        if (answer === 'other') return;
      }
      if (answer === 'stop') return;

      let filesEmail: string | null = null;
      let apps = group.apps;
      if (typeof answer === 'object' && 'files' in answer) {
        filesEmail = answer.files;
        const now = new Set(choice!.apps.map((a) => a.bundleId));
        apps = group.apps.filter((a) => now.has(a.bundleId));
        const rest = group.apps.filter((a) => !now.has(a.bundleId));
        if (rest.length > 0) groups.splice(i + 1, 0, { account: group.account, apps: rest, remainder: true });
      } else if (typeof answer === 'object' && 'skip' in answer) {
        this.skip_group(group, answer.skip);
        continue;
      } else if (this.failedLogout && !same_email(this.account?.email, this.failedLogout.email)) {
        this.failedLogout = null;
      }
      await this.run_group(group, apps, filesEmail);
    }
  }

  private skip_group(group: Group, by: 'user' | 'cancel'): void {
    const label = skip_label(group.account);
    const message = by === 'user' ? 'Пропущено: нужен вход в ' + label : 'Вход в ' + label + ' отменён';
    const code = by === 'user' ? 'user_skipped' : 'login_cancelled';
    const account = group.account && !group.account.emailAmbiguous ? group.account.email || group.account.emailMasked || null : null;
    const ids = new Set(group.apps.map((a) => a.bundleId));
    for (const app of group.apps) {
      this.chain.send(app.bundleId, { status: 'account_skipped', code });
      this.results.set(app.bundleId, { status: 'account_skipped', message: '', code, version: app.version ?? '', account, installing: false });
    }
    this.publish({
      rows: this.state.rows.map((row) => (ids.has(row.app.bundleId) ? { ...row, phase: 'done', status: 'account_skipped', message } : row)),
    });
    if (by === 'user') this.userSkipped = true;
    else this.loginSkipped = true;
    this.groupOutcomes.push('skipped');
  }

  private async saved_choice(group: Group): Promise<SavedChoice | null> {
    if (group.remainder || account_matches_login(group.account, this.account)) return null;
    if (!group.account && signed_in(this.account)) return null;
    let packages: InstallPackage[];
    try {
      packages = await invoke('list_install_packages', {});
    } catch {
      return null;
    }
    const byEmail = new Map<string, RunApp[]>();
    for (const pkg of packages) {
      const email = (pkg.accountEmail ?? '').trim().toLowerCase();
      if (!email || byEmail.has(email)) continue;
      const apps = group.apps.filter((app) =>
        packages.some((p) => p.bundleId === app.bundleId && p.appStoreId === app.appStoreId && (p.accountEmail ?? '').trim().toLowerCase() === email),
      );
      if (apps.length > 0) byEmail.set(email, apps);
    }
    if (byEmail.size === 0) return null;
    const own = group.account && !group.account.emailAmbiguous ? (group.account.email ?? '').trim().toLowerCase() : '';
    let pick: [string, RunApp[]] | null = own && byEmail.has(own) ? [own, byEmail.get(own)!] : null;
    if (!pick) {
      for (const entry of byEmail) if (!pick || entry[1].length > pick[1].length) pick = entry;
    }
    const [email, apps] = pick!;
    return { count: apps.length, email, apps };
  }

  private async run_group(group: Group, apps: RunApp[], filesEmail: string | null): Promise<void> {
    const fromFiles = filesEmail !== null;
    const signed = signed_in(this.account) ? this.account : null;
    const appleId =
      filesEmail ?? signed?.email ?? (group.account && !group.account.emailAmbiguous ? group.account.emailMasked : null) ?? null;
    for (const app of apps) {
      const change: Progress = { use: { email: appleId, hash: fromFiles ? null : (signed?.emailHash ?? null) } };
      if (!fromFiles && signed?.storefront) change.storefront = signed.storefront;
      this.chain.send(app.bundleId, change);
    }
    if (this.halted) return;
    if (fromFiles) this.groupsFromFiles += 1;
    else this.groupsSignedIn += 1;

    await invoke('prepare_downloads', {
      mode: this.state.mode,
      useSaved: fromFiles,
      savedAccount: filesEmail,
      expectedAccount: fromFiles || !group.account ? null : group_expected_account(group.account, apps),
    });
    this.transferOpen = true;
    await run_pipeline(this.pipeline_run(appleId, filesEmail), apps.map((a) => ({ ...a })));
    if (apps.some((a) => this.results.get(a.bundleId)?.status === 'stop')) this.halted = true;
    const outcome = this.halted
      ? 'stopped'
      : apps.every((a) => ['installed', 'skipped'].includes(this.results.get(a.bundleId)?.status ?? ''))
        ? 'ok'
        : 'failed';
    this.groupOutcomes.push(outcome);
    await invoke('end_transfer', {});
    this.transferOpen = false;

    const email = this.account?.email ?? null;
    if (!fromFiles && this.session.autoLogout) {
      if (outcome === 'ok' && !(email && this.keptEmails.has(email.toLowerCase()))) {
        try {
          await invoke('apple_logout', { deletePackages: false });
          this.set_account({ available: false, email: null, dsid: null, emailHash: null });
        } catch {
          this.failedLogout = { email: email ?? '' };
        }
      } else {
        if (email) this.keptEmails.add(email.toLowerCase());
        this.keepLogin = true;
        if (this.state.mode === 'personal') await invoke('set_logout_preference', { keepLogin: true });
      }
    }
    if (fromFiles && this.state.mode === 'personal' && signed_in(this.account)) {
      await invoke('set_logout_preference', { keepLogin: true });
      this.keepLogin = true;
    }
    if (this.state.mode === 'personal') {
      await cleanup_personal_queued();
      this.lastGroupCleaned = true;
      if (fromFiles) await this.read_account();
    }
  }

  private set_account(account: AccountStatus | null): void {
    this.session = { ...this.session, account };
    this.port.setAccount(account);
    window.dispatchEvent(new Event('quindal-account-changed'));
  }

  private async read_account(): Promise<void> {
    try {
      this.set_account(await invoke('apple_account', {}));
    } catch {
      // The account widget keeps what it showed; the next read mends it.
    }
  }

  private pipeline_run(groupAppleId: string | null, filesEmail: string | null): PipelineRun {
    const core = this;
    return {
      get halted() {
        return core.halted;
      },
      get userStopped() {
        return core.userStopped;
      },
      mode: this.state.mode,
      targetUdid: this.inputs.targetUdid,
      allApps: this.inputs.apps,
      icons: this.inputs.icons,
      groupAppleId,
      filesEmail,
      account: () => this.account,
      purchaseOf: (bundleId) => this.purchases.get(bundleId) ?? null,
      halt: () => {
        this.halted = true;
      },
      recordHalt: (detail) => this.record_halt(detail),
      setError: (text) => {
        if (this.mounted) this.publish({ error: text });
      },
      setLastError: (text) => {
        this.lastError = text;
      },
      journal: (bundleId, change) => this.chain.send(bundleId, change),
      journalDrained: () => this.chain.drained(),
      mark: (app, phase, result) => this.mark(app, phase, groupAppleId, result),
      update: (app, fields, row) => {
        Object.assign(app, fields);
        if (row?.fromFile) this.fromFileSet.add(app.bundleId);
        this.publish({
          rows: this.state.rows.map((r) => (r.app.bundleId === app.bundleId ? { ...r, app: { ...r.app, ...fields }, ...(row ?? {}) } : r)),
        });
      },
    };
  }

  private mark(app: RunApp, phase: RowPhase, appleId: string | null, result?: StepResult): void {
    const id = app.bundleId;
    if (phase === 'installing') this.installingSet.add(id);
    if (phase === 'done' && result) {
      const wasInstalling = this.installingSet.delete(id);
      this.results.set(id, {
        status: result.status,
        message: result.journalText ?? result.message ?? '',
        version: app.version ?? '',
        account: appleId,
        installing: wasInstalling && !result.notStarted,
        code: result.code ?? null,
      });
    }
    const fallback = phase === 'downloading' ? 'Скачиваем под текущим аккаунтом' : phase === 'installing' ? 'Устанавливаем на iPhone' : null;
    this.publish({
      rows: this.state.rows.map((row) =>
        row.app.bundleId === id
          ? { ...row, phase, status: result?.status ?? phase, message: result?.message || fallback || row.message }
          : row,
      ),
    });
  }

  // ---------- asking for the account ----------

  private ask(expected: AppAccount | null, choice: SavedChoice | null, switchable: boolean): Promise<Answer> {
    if (account_matches_login(expected, this.account)) return Promise.resolve('ok');
    if (this.halted || !this.mounted) return Promise.resolve('stop');
    this.port.setBusy(false);
    return new Promise<Answer>((resolve) => {
      const prompt: Prompt = { expected, choice, showingChoice: false, showingOffer: false, resolve };
      this.prompt = prompt;
      this.publish({ loginPending: true, awaitingAccount: expected, switchable });
      this.show_prompt(prompt);
    }).then((answer) => {
      this.prompt = null;
      this.publish({ choice: null, offer: false, loginPending: false, switchable: false, awaitingAccount: null });
      if (this.mounted) this.port.setBusy(true);
      return this.halted || !this.mounted ? 'stop' : answer;
    });
  }

  private show_prompt(prompt: Prompt): void {
    if (prompt.choice) {
      prompt.showingChoice = true;
      this.publish({ choice: prompt.choice });
    } else if (prompt.expected && signed_in(this.account)) {
      prompt.showingOffer = true;
      this.publish({ offer: true });
    } else {
      this.port.requestLogin(prompt.expected);
    }
  }

  private login_cancelled(prompt: Prompt): void {
    if (prompt.choice || (prompt.expected && signed_in(this.account))) this.show_prompt(prompt);
    else this.answer({ skip: 'cancel' });
  }

  private answer(answer: Answer): void {
    const prompt = this.prompt;
    if (!prompt) return;
    this.prompt = null;
    prompt.resolve(answer);
  }

  chooseFiles(): void {
    const prompt = this.prompt;
    if (prompt?.showingChoice && prompt.choice) this.answer({ files: prompt.choice.email });
  }

  chooseLogin(): void {
    const prompt = this.prompt;
    if (!prompt || (!prompt.showingChoice && !prompt.showingOffer)) return;
    prompt.showingChoice = false;
    prompt.showingOffer = false;
    this.publish({ choice: null, offer: false });
    this.port.requestLogin(prompt.expected);
  }

  chooseSkip(): void {
    if (this.prompt?.showingOffer) this.answer({ skip: 'user' });
  }

  chooseOther(): void {
    const prompt = this.prompt;
    if (prompt && !prompt.showingChoice && !this.halted) this.answer('other');
  }

  // ---------- stop, leave ----------

  cancel(): void {
    this.halted = true;
    this.userStopped = true;
    if (this.inProgress) {
      this.publish({ stopping: true });
      if (!this.stopSent) {
        this.stopSent = true;
        this.chain.send(null, { stop: { code: 'user_stopped', at: Date.now() } as Stop });
      }
    }
    if (this.prompt) {
      void this.port.closeLogin(false);
      this.answer('stop');
    }
    Promise.all([invoke('cancel_downloads', {}), invoke('cancel_installation', {})]).catch((error: unknown) => {
      if (this.mounted) this.publish({ error: error_text(error) });
    });
  }

  async leave(next: 'back' | 'home'): Promise<void> {
    if (this.inProgress) return;
    this.leaving = true;
    try {
      await this.final_cleanup();
      (next === 'back' ? this.inputs.onBack : this.inputs.onHome)();
    } catch (error) {
      this.leaving = false;
      this.publish({ error: error_text(error) });
    }
  }

  /** What leaving or going away owes the back end: the open transfer, the preference, the personal clean-up. */
  private async final_cleanup(): Promise<void> {
    if (this.transferOpen) {
      await invoke('end_transfer', {});
      this.transferOpen = false;
    }
    if (this.state.mode !== 'personal') return;
    if (this.keepLogin) await invoke('set_logout_preference', { keepLogin: true }).catch(() => undefined);
    await cleanup_personal_queued();
  }

  // ---------- progress ----------

  private start_polling(): void {
    this.polling = true;
    this.poll_while_shown(PROGRESS_POLL_MS);
  }

  private poll_while_shown(firstAfterMs: number): void {
    this.poll?.();
    this.poll = null;
    if (!this.shown) return;
    // A download standing still draws nothing new: the page is not drawn again and the poll rests,
    // so a stalled download leaves the page still; the first change brings the beat back.
    this.poll = start_resting_poll(PROGRESS_POLL_MS, PROGRESS_REST_BEATS, (answered) => {
      invoke('download_progress', {}).then(
        (progress) => {
          if (!this.mounted || this.poll === null) return;
          const changed = !same_drawn_progress(progress, this.state.progress);
          answered(changed);
          if (changed) this.publish({ progress });
        },
        () => undefined,
      );
      return true;
    }, firstAfterMs);
  }

  private stop_polling(): void {
    this.polling = false;
    this.poll?.();
    this.poll = null;
  }

  // ---------- the end ----------

  private outcome(): RunOutcomeView {
    if (this.userStopped) return 'stopped';
    if (this.crashed || this.groupOutcomes.some((o) => o === 'failed' || o === 'stopped')) return 'failed';
    if (this.groupOutcomes.includes('skipped')) return 'skipped';
    return this.groupOutcomes.length > 0 ? 'ok' : 'none';
  }

  private async finish(): Promise<void> {
    this.stopInstallEvents?.();
    this.stopInstallEvents = null;
    const outcome = this.outcome();
    const autoLogout = this.session.autoLogout;
    if (autoLogout && (outcome === 'failed' || outcome === 'stopped' || outcome === 'skipped')) this.keepLogin = true;
    if (this.failedLogout) this.keepLogin = false;
    let readAgain = !!this.failedLogout;
    try {
      if (this.transferOpen) {
        await invoke('end_transfer', {});
        this.transferOpen = false;
      }
      if (this.state.mode === 'personal') {
        if (this.keepLogin && !this.lastGroupCleaned) {
          try {
            await invoke('set_logout_preference', { keepLogin: true });
          } catch (error) {
            this.publish({ error: 'Не удалось сохранить выбор выхода. ' + error_text(error) });
            this.keepLogin = false;
            readAgain = true;
          }
        }
        await cleanup_personal_queued();
        this.publish({ filesCleaned: true });
        if (!readAgain && autoLogout && outcome === 'ok' && !this.keepLogin) {
          this.set_account({ available: false, email: null, dsid: null, emailHash: null });
        } else if (!readAgain && autoLogout && outcome === 'ok') {
          // The sign-in was kept on purpose after a group from saved files: show it as it is.
          await this.read_account();
        }
      }
    } catch (error) {
      this.publish({ error: 'Не удалось завершить перенос. ' + error_text(error) });
    }
    if (readAgain) await this.read_account();

    let accountFiles: RunState['accountFiles'] = null;
    const signed = signed_in(this.account) ? this.account : null;
    if (signed?.email) {
      try {
        const packages = (await invoke('list_install_packages', {})).filter((p) => same_email(p.accountEmail, signed.email));
        if (packages.length > 0) {
          accountFiles = { count: new Set(packages.map((p) => p.bundleId)).size, bytes: packages.reduce((sum, p) => sum + p.bytes, 0) };
        }
      } catch {
        // Without the list the panel simply offers no deletion.
      }
    }
    const stillSigned = signed_in(this.account);
    const logoutFailed = !!this.failedLogout && stillSigned;
    const skippedEmail =
      (this.failedLogout || (autoLogout && (outcome === 'failed' || outcome === 'stopped' || outcome === 'skipped'))) && stillSigned
        ? (this.account!.email ?? null)
        : null;
    this.inProgress = false;
    this.publish({
      filesOnly: this.groupsFromFiles > 0 && this.groupsSignedIn === 0,
      outcome,
      logoutFailed,
      logoutSkippedEmail: skippedEmail,
      accountFiles,
    });
    this.port.setBusy(false);
    this.inputs.onDownloadBusyChange(false);
    this.inputs.onInstallationBusyChange(false);
    this.stopTrail?.();
    this.stopTrail = null;

    const finishedAt = Date.now();
    const record = this.record(outcome, finishedAt);
    if (in_desktop) {
      void this.chain
        .drained()
        .then(() => invoke('history_record', record))
        .catch(() => undefined);
    }
    this.stop_polling();
    if (this.mounted) {
      this.publish({
        running: false,
        stopping: false,
        finished: true,
        rows: this.state.rows.map((row) => {
          if (row.phase === 'done') return row;
          const message =
            row.phase === 'ready'
              ? 'Скачано, но не установлено'
              : row.phase === 'installing'
                ? UNCONFIRMED_TEXT
                : 'Не выполнялось: очередь завершена';
          return { ...row, phase: 'done', status: 'cancelled', message };
        }),
      });
    }
  }

  private record(outcome: RunOutcomeView, finishedAt: number): { run: RunInput; icons: Record<string, string> } {
    const reason = blocked_reason(this.stage, {
      userStopped: this.userStopped,
      loginSkipped: this.loginSkipped,
      userSkipped: this.userSkipped,
      error: this.lastError || null,
    });
    const stop = stop_record({ userStopped: this.userStopped, crashed: this.crashed, halt: this.haltRecord, at: finishedAt });
    const items = this.inputs.apps.map((app) => this.item(app));
    const icons: Record<string, string> = {};
    for (const app of this.inputs.apps) {
      const icon = this.inputs.icons[app.bundleId];
      if (typeof icon === 'string' && icon.startsWith('data:image/png;base64,')) icons[app.bundleId] = icon;
    }
    return {
      run: {
        id: this.attemptId,
        startedAt: this.startedAt,
        device: this.device,
        placeholders: this.inputs.placeholders,
        finishedAt,
        outcome: record_outcome(outcome),
        reasonCode: reason.reasonCode,
        reason: reason.reason,
        stop,
        items,
      },
      icons,
    };
  }

  private item(app: RunApp): RunItemInput {
    const result = this.results.get(app.bundleId);
    const recorded = result?.status;
    let status: string;
    if (recorded === 'installed' || recorded === 'skipped' || recorded === 'unavailable' || recorded === 'account_skipped') status = recorded;
    else if (!result || recorded === 'cancelled') status = this.installingSet.has(app.bundleId) || result?.installing ? 'failed' : 'cancelled';
    else status = 'failed';
    const unconfirmed = status === 'failed' && (!result || recorded === 'cancelled');
    let code: string | null = null;
    let reason: string | null = null;
    if (unconfirmed) {
      code = 'not_confirmed';
      reason = UNCONFIRMED_TEXT;
    } else if (status === 'failed' || status === 'unavailable') {
      code = result?.code || (status === 'unavailable' ? 'app_not_available' : null);
      reason = result?.message || null;
    } else if (status === 'account_skipped') {
      code = result?.code ?? null;
    }
    return {
      bundleId: app.bundleId,
      name: app.name,
      appStoreId: app.appStoreId || null,
      version: result?.version || app.version || '',
      status,
      reason,
      account: result?.account ?? null,
      fromFile: this.fromFileSet.has(app.bundleId),
      code,
    };
  }
}
