// The sign-in panel's state and everything it does over time, apart from how
// it is drawn. One instance per panel; the component feeds it the host's
// inputs and the preparation view, and redraws when it changes.
//
// Work started for an older state of the dialog (a pending start, a wait for
// a back-end phase, a send) checks the generation after every await and ends
// without touching the dialog when it moved on.
import { account_matches_login, type AppAccount } from '../accounts/purchase_accounts';
import { invoke } from '../ipc/bridge';
import { error_code, error_text } from '../ipc/errors';
import type { AccountStatus } from '../ipc/records';
import { login_failure_event, record_login_event, type LoginEventName } from '../session/login_trail';
import { on_window_return } from '../shared/window_return';
import './commands_map';
import { INITIAL_PREPARATION } from './preparation';
import type { LoginPhase, LoginStatus, PrepareStatus } from './records';
import { has_cyrillic, METADATA_ONLY_TEXT, NO_TOOL_ANSWER_TEXT, NOT_CONFIRMED_TEXT, START_FAILED_TEXT, wrong_account_text } from './texts';

export const STATUS_POLL_MS = 350;
export const PHASE_SLEEP_MS = 100;
export const PHASE_WAIT_MS = 20_000;
export const LAYOUT_POLL_MS = 400;
export const SLOW_MS = 15_000;
export const PREPARATION_WAIT_MS = 900_000;
export const CANCEL_START_WAIT_MS = 20_000;
export const DIAGNOSTICS_CLICKS = 10;
export const DIAGNOSTICS_WINDOW_MS = 4_000;

export const ACCOUNT_CHANGED_EVENT = 'quindal-account-changed';

export interface DialogView {
  sessionId: number;
  phase: LoginPhase;
  message: string;
  reason?: string | null;
}

export interface PanelState {
  view: DialogView | null;
  account: AccountStatus | null;
  checking: boolean;
  error: string;
  /**
   * The App Store tool is missing or unsuitable: only an installation and a restart of the
   * program mend that, so its notice is not one of the passing errors a new sign-in clears.
   */
  toolError: string;
  input: string;
  submitting: boolean;
  /**
   * A cancel is under way: the dialog stays until it ends (up to CANCEL_START_WAIT_MS), its field
   * already emptied, and its buttons keep the focus they hold, unavailable.
   */
  cancelling: boolean;
  passwordShown: boolean;
  expected: AppAccount | null;
  enteredEmail: string;
  wrongPasswords: number;
  preparationWait: boolean;
  preparationShown: boolean;
  codeHelp: boolean;
  slow: boolean;
  codeSent: boolean;
  layout: string | null;
  diagnostics: string | null;
  copied: boolean;
}

/** What the panel takes from its host (the session state) and hands back. */
export interface PanelHost {
  expectedAccount: AppAccount | null;
  busy: boolean;
  account: AccountStatus | null;
  preferenceSaving: boolean;
  loginRequest: number;
  logoutRequest: number;
  logoutDeleteFiles: boolean;
  loginClose: number;
  onLoginActiveChange(open: boolean): void;
  onAccountChange(account: AccountStatus): void;
  onLoginCancel(): void;
  onLogoutHandled(result: boolean): void;
  onLoginClosed(): void;
}

/**
 * A read of the account the plaque waits for, telling the person so ('awaited': at the start,
 * after a sign-in), or one that only looks whether it changed ('background': on a focus of the
 * window, or when the page tells of a change). A background read holds nothing back: it starts when
 * a click brings the window the focus, and a plaque that waited for it dropped that very click.
 */
export type AccountRead = 'awaited' | 'background';

const TOOL_CODES: ReadonlySet<string> = new Set(['missing_tool', 'unsuitable_tool']);

const FORM_PHASES: ReadonlySet<string> = new Set(['email', 'password', 'code']);
const ENDED_PHASES: ReadonlySet<string> = new Set(['success', 'error', 'cancelled']);

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** Settles with the promise, or after ms; the timer never outlives the wait. */
function settle_within(promise: Promise<unknown>, ms: number): Promise<void> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const limit = new Promise<void>((resolve) => (timer = setTimeout(resolve, ms)));
  return Promise.race([promise.then(
    () => undefined,
    () => undefined,
  ), limit]).finally(() => clearTimeout(timer));
}

export const SIGNED_OUT: AccountStatus = { available: false, email: null, dsid: null, emailHash: null };

export class SignInMachine {
  state: PanelState;
  private host: PanelHost;
  private preparation: PrepareStatus = INITIAL_PREPARATION;
  private alive = false;
  private generation = 0;
  private session = 0;
  private pendingStart: Promise<LoginStatus> | null = null;
  private cancelRunning: Promise<void> | null = null;
  private checks = 0;
  /** The last read of the account begun, and the latest whose answer the state holds (or a sign-out's). */
  private accountTurn = 0;
  private shownTurn = 0;
  private pollInFlight = false;
  private layoutInFlight = false;
  private leadClicks: number[] = [];
  private unlistenReturn: (() => void) | null = null;
  private servedLogin = 0;
  private servedLogout = 0;
  private servedClose = 0;
  private serving = false;
  private serveAgain = false;
  private pollTimer: ReturnType<typeof setInterval> | null = null;
  private layoutTimer: ReturnType<typeof setInterval> | null = null;
  private slowTimer: ReturnType<typeof setTimeout> | null = null;
  private preparationTimer: ReturnType<typeof setTimeout> | null = null;
  private listeners = new Set<() => void>();

  constructor(host: PanelHost) {
    this.host = host;
    this.state = {
      view: null,
      account: host.account,
      checking: true,
      error: '',
      toolError: '',
      input: '',
      submitting: false,
      cancelling: false,
      passwordShown: false,
      expected: null,
      enteredEmail: '',
      wrongPasswords: 0,
      preparationWait: false,
      preparationShown: false,
      codeHelp: false,
      slow: false,
      codeSent: false,
      layout: null,
      diagnostics: null,
      copied: false,
    };
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  /** The typed text has Cyrillic letters on a step that takes none. */
  get keyboardWarning(): boolean {
    const phase = this.state.view?.phase;
    return (phase === 'email' || phase === 'password') && has_cyrillic(this.state.input);
  }

  // ---------- life ----------

  start(): void {
    this.alive = true;
    this.unlistenReturn = on_window_return(window, this.onReturn);
    window.addEventListener(ACCOUNT_CHANGED_EVENT, this.onAccountChanged);
    void this.read_account('awaited');
    this.serve();
  }

  stop(): void {
    this.alive = false;
    this.generation++;
    this.unlistenReturn?.();
    this.unlistenReturn = null;
    window.removeEventListener(ACCOUNT_CHANGED_EVENT, this.onAccountChanged);
    for (const timer of [this.slowTimer, this.preparationTimer]) if (timer !== null) clearTimeout(timer);
    for (const timer of [this.pollTimer, this.layoutTimer]) if (timer !== null) clearInterval(timer);
    this.pollTimer = this.layoutTimer = this.slowTimer = this.preparationTimer = null;
    const session = this.session;
    this.session = 0;
    if (session !== 0) invoke('apple_login_cancel', { sessionId: session }).catch(() => {});
    if (this.state.view !== null) this.host.onLoginActiveChange(false);
  }

  update_host(host: PanelHost): void {
    const before = this.host;
    this.host = host;
    if (host.account !== before.account && host.account) this.set({ account: host.account });
    this.serve();
  }

  set_preparation(view: PrepareStatus): void {
    const before = this.preparation;
    this.preparation = view;
    // A cancel under way keeps the wait drawn until the dialog goes, and sends nothing.
    if (!this.alive || !this.state.preparationWait || this.state.cancelling) return;
    if (view.state === 'ready' && before.state !== 'ready') {
      this.end_preparation_wait();
      this.record('prepare_ready');
      void this.send(this.state.input);
    } else if (view.state === 'failed' && before.state !== 'failed') {
      this.record('prepare_failed');
    }
  }

  private onReturn = () => {
    if (!this.host.busy) void this.read_account('background');
    if (this.layoutTimer !== null) void this.read_layout();
  };

  private onAccountChanged = () => {
    if (!this.host.busy) void this.read_account('background');
  };

  // ---------- state ----------

  private set(patch: Partial<PanelState>): void {
    const before = this.state;
    const next = { ...before, ...patch };
    const oldPhase = before.view?.phase ?? null;
    const newPhase = next.view?.phase ?? null;
    if (oldPhase !== newPhase) {
      // Entering a step: a fresh field, nothing carried over from the last one.
      next.input = newPhase === 'email' ? next.enteredEmail || next.expected?.email || '' : '';
      next.submitting = false;
      next.passwordShown = false;
      next.codeHelp = false;
      next.slow = false;
    }
    this.state = next;
    if (oldPhase !== newPhase) this.phase_changed(newPhase);
    if ((before.view === null) !== (next.view === null) && this.alive) this.host.onLoginActiveChange(next.view !== null);
    this.sync_poll();
    for (const listener of [...this.listeners]) listener();
    this.serve();
  }

  private phase_changed(phase: LoginPhase | null): void {
    if (this.slowTimer !== null) clearTimeout(this.slowTimer);
    this.slowTimer = null;
    if (phase === 'waiting') {
      this.slowTimer = setTimeout(() => {
        this.slowTimer = null;
        if (this.alive) this.set({ slow: true });
      }, SLOW_MS);
    }
    const layout = phase === 'email' || phase === 'password';
    if (layout && this.layoutTimer === null) {
      this.layoutTimer = setInterval(() => void this.read_layout(), LAYOUT_POLL_MS);
      void this.read_layout();
    } else if (!layout && this.layoutTimer !== null) {
      clearInterval(this.layoutTimer);
      this.layoutTimer = null;
    }
  }

  private sync_poll(): void {
    const view = this.state.view;
    const follow = this.alive && !!view && view.sessionId !== 0 && !ENDED_PHASES.has(view.phase);
    if (follow && this.pollTimer === null) this.pollTimer = setInterval(() => void this.poll(), STATUS_POLL_MS);
    else if (!follow && this.pollTimer !== null) {
      clearInterval(this.pollTimer);
      this.pollTimer = null;
    }
  }

  private record(e: LoginEventName): void {
    record_login_event(e);
  }

  private begin_check(): void {
    this.checks++;
    if (!this.state.checking) this.set({ checking: true });
  }

  private end_check(): void {
    this.checks = Math.max(0, this.checks - 1);
    if (this.checks === 0 && this.alive) this.set({ checking: false });
  }

  // ---------- requests of the session state ----------

  private serve(): void {
    if (!this.alive) return;
    if (this.serving) {
      this.serveAgain = true;
      return;
    }
    this.serving = true;
    try {
      do {
        this.serveAgain = false;
        const h = this.host;
        if (h.logoutRequest > this.servedLogout) {
          this.servedLogout = h.logoutRequest;
          if (h.busy || this.state.view !== null) h.onLogoutHandled(false);
          else void this.logout(h.logoutDeleteFiles).then((result) => this.host.onLogoutHandled(result));
        }
        if (h.loginClose > this.servedClose) {
          this.servedClose = h.loginClose;
          // A sign-in asked for before the close is not wanted any more.
          this.servedLogin = h.loginRequest;
          if (this.state.view === null && this.cancelRunning === null) h.onLoginClosed();
          else void this.cancel().then(() => this.host.onLoginClosed());
        }
        if (h.loginRequest > this.servedLogin && !h.busy && !this.state.checking && this.state.view === null) {
          this.servedLogin = h.loginRequest;
          this.open(h.expectedAccount);
        }
      } while (this.serveAgain);
    } finally {
      this.serving = false;
    }
  }

  // ---------- account ----------

  /** Reads the signed-in account; null when the read failed. */
  async read_account(read: AccountRead = 'awaited'): Promise<AccountStatus | null> {
    const turn = ++this.accountTurn;
    if (read === 'awaited') this.begin_check();
    try {
      const account = await invoke('apple_account', {});
      if (this.alive && this.take_turn(turn)) {
        this.set({ account, error: '', toolError: '' });
        this.host.onAccountChange(account);
      }
      return account;
    } catch (error) {
      if (this.alive && this.take_turn(turn)) this.set_account_error(error);
      return null;
    } finally {
      if (read === 'awaited') this.end_check();
    }
  }

  /**
   * Whether the answer to the read begun at `turn` may be shown: not when a later read has
   * answered first, nor when a sign-out has ended since it began (it may tell of the account the
   * sign-out removed).
   */
  private take_turn(turn: number): boolean {
    if (turn <= this.shownTurn) return false;
    this.shownTurn = turn;
    return true;
  }

  private set_account_error(error: unknown): void {
    if (TOOL_CODES.has(error_code(error) ?? '')) this.set({ toolError: error_text(error) });
    else this.set({ error: error_text(error) });
  }

  async logout(deleteFiles = false): Promise<boolean> {
    this.begin_check();
    try {
      await invoke('apple_logout', { deletePackages: deleteFiles });
      this.shownTurn = ++this.accountTurn;
      const account = { ...SIGNED_OUT };
      if (this.alive) {
        this.set({ account, error: '' });
        this.host.onAccountChange(account);
      }
      window.dispatchEvent(new Event(ACCOUNT_CHANGED_EVENT));
      return true;
    } catch (error) {
      if (this.alive) this.set_account_error(error);
      return false;
    } finally {
      this.end_check();
    }
  }

  // ---------- the dialog ----------

  open(expected: AppAccount | null = null): void {
    if (!this.alive || this.host.busy || this.state.checking) return;
    this.generation++;
    this.session = 0;
    this.end_preparation_wait();
    this.record('window_open');
    this.set({
      enteredEmail: '',
      wrongPasswords: 0,
      preparationWait: false,
      preparationShown: false,
      error: '',
      input: '',
      expected,
      diagnostics: null,
      view: { sessionId: 0, phase: 'email', message: '' },
    });
  }

  set_input(input: string): void {
    this.set({ input });
  }

  toggle_password(): void {
    this.set({ passwordShown: !this.state.passwordShown });
  }

  toggle_code_help(): void {
    if (!this.state.codeHelp) this.record('code_help');
    this.set({ codeHelp: !this.state.codeHelp });
  }

  submit(): void {
    const s = this.state;
    const view = s.view;
    if (this.cancelRunning || !view || !FORM_PHASES.has(view.phase) || s.submitting || s.preparationWait) return;
    if (s.input === '' || this.host.preferenceSaving || this.keyboardWarning) return;
    if (view.phase === 'email') {
      this.record('email_sent');
      this.set({ enteredEmail: s.input.trim() });
    } else if (view.phase === 'password') {
      this.record('password_sent');
      if (this.preparation.state !== 'ready') {
        // The password stays in the field until the preparation is ready.
        this.set({ preparationShown: true, preparationWait: true });
        this.record('prepare_wait');
        if (this.preparation.state === 'failed') this.record('prepare_failed');
        this.preparationTimer = setTimeout(() => {
          this.preparationTimer = null;
          if (this.alive && this.state.preparationWait) this.set({ preparationWait: false, input: '' });
        }, PREPARATION_WAIT_MS);
        return;
      }
    } else {
      this.record('code_sent');
    }
    void this.send(this.state.input);
  }

  private end_preparation_wait(): void {
    this.stop_preparation_timer();
    if (this.state.preparationWait) this.set({ preparationWait: false });
  }

  private stop_preparation_timer(): void {
    if (this.preparationTimer !== null) clearTimeout(this.preparationTimer);
    this.preparationTimer = null;
  }

  /** Waits until the back end is in the phase wanted; false when the dialog moved on. */
  private async reach_phase(g: number, status: LoginStatus, wanted: LoginPhase): Promise<boolean> {
    const began = Date.now();
    let current = status;
    while (current.phase !== wanted) {
      if (g !== this.generation) return false;
      if (current.phase === 'error' || current.phase === 'cancelled') throw { message: current.message || START_FAILED_TEXT };
      if (Date.now() - began >= PHASE_WAIT_MS) throw { message: START_FAILED_TEXT };
      await sleep(PHASE_SLEEP_MS);
      current = await invoke('apple_login_status', {});
    }
    return g === this.generation;
  }

  private async send(value: string): Promise<void> {
    const view = this.state.view;
    if (!view) return;
    const step = view.phase;
    const g = this.generation;
    this.set({ submitting: true, error: '', input: '' });
    let sessionId = view.sessionId;
    try {
      if (sessionId === 0) {
        const start = invoke('apple_login_begin', {});
        this.pendingStart = start;
        let begun: LoginStatus;
        try {
          begun = await start;
        } finally {
          if (this.pendingStart === start) this.pendingStart = null;
        }
        if (g !== this.generation) {
          invoke('apple_login_cancel', { sessionId: begun.sessionId }).catch(() => {});
          return;
        }
        sessionId = begun.sessionId;
        this.session = sessionId;
        if (!(await this.reach_phase(g, begun, 'email'))) return;
        if (step === 'password') {
          // A new session after a lost one: the e-mail goes in again without the user typing it.
          await invoke('apple_login_input', { sessionId, value: this.state.enteredEmail });
          const status = await invoke('apple_login_status', {});
          if (!(await this.reach_phase(g, status, 'password'))) return;
        }
      }
      if (g !== this.generation) return;
      await invoke('apple_login_input', { sessionId, value });
      if (step === 'password') this.record('apple_check');
      if (g === this.generation) this.set({ codeSent: step === 'code', view: { sessionId, phase: 'waiting', message: '' } });
    } catch (error) {
      if (g !== this.generation || !this.alive) return;
      const had = this.session;
      this.session = 0;
      if (had !== 0) invoke('apple_login_cancel', { sessionId: had }).catch(() => {});
      this.record('login_failed');
      this.set({ view: { sessionId: 0, phase: 'error', message: error_text(error) }, submitting: false });
    }
  }

  private async poll(): Promise<void> {
    if (this.pollInFlight) return;
    this.pollInFlight = true;
    const g = this.generation;
    let answer: LoginStatus;
    try {
      answer = await invoke('apple_login_status', {});
    } catch (error) {
      if (this.alive) this.set({ error: error_text(error) });
      return;
    } finally {
      this.pollInFlight = false;
    }
    if (!this.alive || this.session === 0 || answer.sessionId !== this.session) return;
    if (answer.phase === 'code' && this.state.view?.phase === 'waiting') {
      this.record(answer.reason === 'code_wrong' ? 'code_wrong' : 'code_asked');
    }
    if (answer.phase === 'error') {
      this.end_preparation_wait();
      this.record(login_failure_event(answer.reason));
      if (answer.reason === 'password_wrong') {
        this.session = 0;
        this.set({
          wrongPasswords: this.state.wrongPasswords + 1,
          submitting: false,
          view: { sessionId: 0, phase: 'password', message: '', reason: 'password_wrong' },
        });
        return;
      }
    }
    this.set({ view: { ...answer } });
    if (answer.phase !== 'success') return;
    this.session = 0;
    const account = await this.read_account();
    // A cancel meanwhile (Escape over «Вход выполнен») closed the dialog for good.
    if (!this.alive || g !== this.generation) return;
    const expected = this.state.expected;
    if (account?.available && account_matches_login(expected, account)) {
      this.record('signed_in');
      this.set({ view: null });
      window.dispatchEvent(new Event(ACCOUNT_CHANGED_EVENT));
      return;
    }
    this.record('wrong_account');
    let view: DialogView;
    if (account?.available && expected?.dsid && !expected.emailHash && !account.dsid) {
      view = { ...answer, phase: 'error', message: METADATA_ONLY_TEXT };
    } else if (account?.available) {
      view = { ...answer, phase: 'error', reason: 'wrong_account', message: wrong_account_text(account.email, expected) };
    } else {
      view = { ...answer, phase: 'error', message: NOT_CONFIRMED_TEXT };
    }
    this.set({ view });
  }

  private async read_layout(): Promise<void> {
    if (this.layoutInFlight) return;
    this.layoutInFlight = true;
    try {
      const name = await invoke('keyboard_layout', {});
      if (this.alive) this.set({ layout: name ?? null });
    } catch {
      if (this.alive) this.set({ layout: null });
    } finally {
      this.layoutInFlight = false;
    }
  }

  /** Back to the e-mail or password step, in a new back-end session. */
  back(phase: 'email' | 'password', event?: LoginEventName): void {
    if (event) this.record(event);
    this.generation++;
    this.drop_session(true);
    this.end_preparation_wait();
    this.set({ submitting: false, view: { sessionId: 0, phase, message: '' } });
  }

  private drop_session(cancel: boolean): void {
    const had = this.session;
    this.session = 0;
    if (cancel && had !== 0) invoke('apple_login_cancel', { sessionId: had }).catch(() => {});
  }

  /** The cancel button and Escape; Escape over the diagnostics only hides them. */
  cancel_by_user(): void {
    if (this.state.diagnostics !== null) {
      this.set({ diagnostics: null });
      return;
    }
    this.record('cancelled');
    void this.cancel();
  }

  cancel(): Promise<void> {
    if (this.cancelRunning) return this.cancelRunning;
    this.generation++;
    const session = this.session;
    const pending = this.pendingStart;
    this.session = 0;
    this.pendingStart = null;
    // The typed value goes at once; the dialog, with the focus where it stands, when the cancel
    // ends: a wait for the preparation stays drawn till then, as the form in its place would have
    // taken its «Отмена» away.
    this.stop_preparation_timer();
    this.set({ input: '', submitting: false, cancelling: true });
    const counted = session !== 0 || pending !== null;
    if (counted) this.begin_check();
    const run = async () => {
      // Nothing below may finish before cancelRunning holds this run.
      await null;
      try {
        if (session !== 0) await invoke('apple_login_cancel', { sessionId: session });
        // The start, seeing the new generation, cancels its own session.
        else if (pending) await settle_within(pending, CANCEL_START_WAIT_MS);
      } catch (error) {
        if (this.alive) this.set({ error: error_text(error) });
      }
      this.cancelRunning = null;
      if (this.alive) {
        this.set({ view: null, diagnostics: null, cancelling: false, preparationWait: false });
        if (counted) this.end_check();
        // The tool may have signed in before the cancel reached it, and no status read follows
        // the session any more to tell of it.
        if (session !== 0 && !this.host.busy) void this.read_account('background');
      }
      this.host.onLoginCancel();
    };
    this.cancelRunning = run();
    return this.cancelRunning;
  }

  /** The preparation's retry button: only the trail learns of it here. */
  record_retry(): void {
    this.record('retry');
  }

  retry(): void {
    const view = this.state.view;
    if (!view) return;
    this.record('retry');
    if (view.reason === 'wrong_account') {
      this.drop_session(false);
      this.open(this.state.expected);
    } else if (this.state.enteredEmail !== '') {
      this.back('password');
    } else {
      const expected = this.state.expected;
      this.drop_session(false);
      this.set({ view: null });
      this.open(expected);
    }
  }

  // ---------- diagnostics ----------

  lead_click(now = Date.now()): void {
    this.leadClicks = [...this.leadClicks.filter((at) => now - at < DIAGNOSTICS_WINDOW_MS), now];
    if (this.leadClicks.length < DIAGNOSTICS_CLICKS) return;
    this.leadClicks = [];
    this.set({ copied: false });
    void this.open_diagnostics();
  }

  private async open_diagnostics(): Promise<void> {
    const s = this.state;
    const flag = (b: boolean) => (b ? 'true' : 'false');
    const local =
      `Окно: шаг ${s.view?.phase ?? 'нет'}, сеанс ${s.view?.sessionId ?? 0}, занято ${flag(this.host.busy)}, ` +
      `отправка ${flag(s.submitting)}, проверка ${flag(s.checking)}, сохранение настройки ${flag(this.host.preferenceSaving)}, ` +
      `отмена ${flag(s.cancelling)}, есть значение ${flag(s.input !== '')}`;
    const [status, diagnostics] = await Promise.all([
      invoke('apple_login_status', {}).catch(() => null),
      invoke('apple_login_diagnostics', {}).catch((error: unknown) => error_text(error)),
    ]);
    if (!this.alive || !this.state.view) return;
    const backend = status
      ? `Программа: шаг ${status.phase}, сеанс ${status.sessionId}, «${status.message}»`
      : 'Программа: нет ответа';
    this.set({ diagnostics: `${local}\n${backend}\n\n${diagnostics || NO_TOOL_ANSWER_TEXT}` });
  }

  close_diagnostics(): void {
    this.set({ diagnostics: null });
  }

  set_copied(): void {
    this.set({ copied: true });
  }
}
