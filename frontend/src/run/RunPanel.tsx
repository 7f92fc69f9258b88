// The dock of a running transfer: what happens now, the overall bar, the
// account prompts and, once the run has finished, its summary and the logout
// choice. It keeps no state of the run; it redraws from the run's state.
import { useEffect, useRef, useState } from 'preact/hooks';
import { format_size } from '../labels/format_size';
import { plural_ru } from '../labels/plural';
import { use_apple_session } from '../session/AppleSession';
import { use_bottom_cover } from '../shared/bottom_cover';
import { CheckIcon, LogoutIcon, StopSignIcon, WarningIcon } from '../shared/icons';
import { settle_guard } from '../shared/settle_guard';
import { key_selector } from '../shared/focus_keeper';
import { RUN_MAIN } from '../transfer/handoff';
import { show_toast } from '../toast/toast';
import { UpdateHint } from '../update/UpdateBanner';
import { logout_reminder, panel_view, type PanelAction, type PanelView } from './run_view';
import type { RunState } from './transfer_run_core';

/** The run as its panel sees it: the published state and the operations. */
export interface RunHandle {
  state: RunState;
  /** The receiving phone is connected and trusts this computer. */
  phoneAccessible: boolean;
  start(): void;
  cancel(): void;
  leave(next: 'back' | 'home'): void;
  chooseFiles(): void;
  chooseLogin(): void;
  chooseOther(): void;
  chooseSkip(): void;
}

interface LogoutState {
  pending: boolean;
  done: boolean;
  failed: boolean;
}

const IDLE: LogoutState = { pending: false, done: false, failed: false };

function DoneIcon({ done }: { done: NonNullable<PanelView['done']> }) {
  return (
    <span class={'qd-rico ' + done} aria-hidden="true">
      {done === 'ok' ? <CheckIcon size={24} /> : done === 'stop' ? <StopSignIcon size={20} /> : <WarningIcon size={22} />}
    </span>
  );
}

function Lines({ lines, cls }: { lines: readonly string[]; cls?: string }) {
  return (
    <>
      {lines.map((line, i) => (
        <span key={i} class={cls}>
          {line}
        </span>
      ))}
    </>
  );
}

export function RunPanel({ run }: { run: RunHandle }) {
  const session = use_apple_session();
  const { state } = run;
  const [logout, setLogout] = useState<LogoutState>(IDLE);
  const [deleteFiles, setDeleteFiles] = useState(state.mode !== 'service');
  const pendingRef = useRef(false);
  const dock = useRef<HTMLElement>(null);
  use_bottom_cover(dock, 'sticky');

  // The dock's main button («Остановить», «Закрыть»…) stands through every phase of the run. It
  // is owed the focus of the start button the dock replaced (`RUN_MAIN`, across a page hidden
  // meanwhile), and takes the focus of a dock control that goes with what it did (the offer's
  // choices, «Выйти из аккаунта» once signed out). It is never disabled, only unavailable while
  // the run gets ready, waits for the phone or a sign-in, or a sign-out runs, so that it takes the
  // focus at once, as «Готовим…» too, which every start shows for up to a second. Any other control
  // of the dock that goes leaves the focus in the dock, beside where it stood.
  const to_main = key_selector(RUN_MAIN);

  // A new run forgets the last logout; a finished run or another mode sets the delete choice again.
  useEffect(() => {
    if (state.running) setLogout(IDLE);
  }, [state.running]);
  useEffect(() => {
    setDeleteFiles(state.mode !== 'service');
  }, [state.finished, state.mode]);

  const account = session.account;
  const signed = account?.available === true;
  const reminder = logout_reminder(state.outcome, state.logoutSkippedEmail, state.logoutFailed, account, session.autoLogout);
  const view = panel_view({
    rows: state.rows,
    progress: state.progress,
    running: state.running,
    stopping: state.stopping,
    finished: state.finished,
    error: state.error || null,
    loginPending: state.loginPending,
    awaitingAccount: state.awaitingAccount,
    ready: state.ready,
    choice: state.choice,
    accountFiles: state.accountFiles,
    phoneAccessible: run.phoneAccessible,
    preferenceSaving: session.preferenceSaving,
    authenticating: session.authenticating,
    reminder,
    switchTo: state.switchable ? { email: signed ? (account.email ?? null) : null, signed } : null,
    tryCurrent: state.offer && signed ? account : null,
    result: {
      outcome: state.outcome,
      account,
      autoLogout: session.autoLogout,
      mode: state.mode,
      filesCleaned: state.filesCleaned,
      loggedOut: logout.done,
      filesOnly: state.filesOnly,
    },
  });

  const log_out = (withFiles: boolean, then?: () => void) => {
    if (pendingRef.current) return;
    pendingRef.current = true;
    setLogout({ pending: true, done: false, failed: false });
    session
      .requestLogout(withFiles)
      .catch(() => false)
      .then((ok) => {
        pendingRef.current = false;
        setLogout({ pending: false, done: ok, failed: !ok });
        if (ok) then?.();
      });
  };

  const act = (action: PanelAction) => {
    switch (action) {
      case 'start':
        return run.start();
      case 'stop':
        return run.cancel();
      case 'done':
        return run.leave('home');
      case 'files':
        return run.chooseFiles();
      case 'login':
        return run.chooseLogin();
      case 'other':
        return run.chooseOther();
      case 'skip':
        return run.chooseSkip();
      case 'logoutDone': {
        const withFiles = deleteFiles;
        return log_out(withFiles, () => {
          show_toast(withFiles ? 'Вышли из аккаунта, файлы удалены' : 'Вышли из аккаунта');
          run.leave('home');
        });
      }
    }
  };

  const guard = settle_guard(view.primary.action);
  const pending = logout.pending;
  const inactive = pending || view.primary.underway === true || view.primary.disabled;
  const working = view.phase === 'work' || view.phase === 'stopping';
  const percent = view.percent ?? 0;
  const showHint = !!view.error || view.done === 'warn' || view.done === 'stop';
  const showFailure = logout.failed && (view.logout || !!view.deleteFiles);

  return (
    <footer class="qd-dock" ref={dock} data-focus-region>
      <div class="qd-dock-in">
        <div class={'qd-bar-act' + (view.phase === 'done' ? ' done' : '')}>
          {view.done && <DoneIcon done={view.done} />}
          <div class="qd-dtxt">
            {working ? (
              <div class="qd-prog">
                <div class="qd-top" aria-live="polite">
                  <b class="qd-num">{view.title}</b>
                  {view.now && <span class="qd-mut">{view.now}</span>}
                </div>
                <div class="qd-big" role="progressbar" aria-label="Общий прогресс переноса" aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent}>
                  <i style={{ transform: `translateX(${percent - 100}%)` }} />
                </div>
                <Lines lines={view.lines} cls="qd-mut" />
              </div>
            ) : (
              <div class="qd-dsay" aria-live="polite">
                <b class="qd-num">{view.title}</b>
                <Lines lines={view.lines} />
              </div>
            )}
            {view.alt && (
              <button
                type="button"
                class="qd-lnk qd-dalt"
                data-focus-then={to_main}
                onClick={guard(() => act(view.alt!.action))}
              >
                {view.alt.label}
              </button>
            )}
            {view.error && (
              <p class="qd-derr" role="alert">
                {view.error}
              </p>
            )}
            {showHint && <UpdateHint busy={state.running} />}
            {view.deleteFiles && (
              <label class="qd-dfiles">
                <input type="checkbox" checked={deleteFiles} disabled={pending} onChange={(e) => setDeleteFiles((e.target as HTMLInputElement).checked)} />
                <span>
                  <b>Удалить скачанные файлы этого Apple ID</b>
                  <small>
                    {view.deleteFiles.count + ' ' + plural_ru(view.deleteFiles.count, 'app') + ' · ' + format_size(view.deleteFiles.bytes)}
                  </small>
                  <small>Снимите галочку, если это аккаунт сервиса.</small>
                </span>
              </label>
            )}
            {showFailure && (
              <p class="qd-derr" role="alert">
                {view.deleteFiles ? (
                  <>
                    Не удалось удалить файлы и выйти.
                    {deleteFiles && (
                      <>
                        <br />
                        Повторите или снимите галочку.
                      </>
                    )}
                  </>
                ) : (
                  'Не удалось выйти из аккаунта.'
                )}
              </p>
            )}
          </div>
          <div class="qd-dacts">
            {view.logout && (
              // Unavailable while it signs out, yet not disabled: a disabled button drops its focus
              // to the page's body, and a refusal leaves it in place for another try.
              <button
                type="button"
                class="qd-dbtn danger"
                disabled={session.authenticating}
                aria-disabled={pending ? 'true' : undefined}
                data-focus-then={to_main}
                onClick={() => log_out(false)}
              >
                {pending ? (
                  <>
                    <span class="qd-spin" aria-hidden="true" />
                    Выходим…
                  </>
                ) : (
                  <>
                    <LogoutIcon size={16} />
                    Выйти из аккаунта
                  </>
                )}
              </button>
            )}
            {view.back && (
              <button type="button" class="qd-dbtn sec" disabled={state.running} onClick={guard(() => run.leave('back'))}>
                Отмена
              </button>
            )}
            {view.secondary && (
              <button
                type="button"
                class="qd-dbtn sec"
                disabled={pending}
                data-focus-then={to_main}
                onClick={guard(() => act(view.secondary!.action))}
              >
                {view.secondary.label}
              </button>
            )}
            {view.phase === 'login' && view.secondary && (
              // Goes with the choice it stands beside as the run stops.
              <button
                type="button"
                class="qd-dbtn sec"
                data-focus-then={to_main}
                onClick={() => run.cancel()}
              >
                <StopSignIcon size={15} />
                Остановить
              </button>
            )}
            <button
              type="button"
              class={'qd-dbtn ' + view.primary.kind}
              data-focus-key={RUN_MAIN}
              // «Выйти и завершить» keeps its focus through the sign-out it starts, as above, and
              // «Остановить» through the stop, as «Останавливаем…», until it closes the run.
              aria-disabled={inactive ? 'true' : undefined}
              onClick={guard(() => {
                if (!inactive) act(view.primary.action);
              })}
            >
              {view.primary.action === 'stop' && <StopSignIcon size={15} />}
              {view.primary.label}
              {view.primary.count !== null && <span class="qd-cnt qd-num">{view.primary.count}</span>}
            </button>
          </div>
        </div>
      </div>
    </footer>
  );
}
