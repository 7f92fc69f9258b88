// The start of the interface: inside the desktop the personal clean-up must
// succeed before anything else is reachable; a failure leaves only the gate.
import { render } from 'preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { in_desktop } from '../ipc/bridge';
import { cleanup_personal_queued } from '../ipc/account_mode_chain';
import { AppleSessionProvider } from '../session/AppleSession';
import { AccountWidget } from '../signin/AccountWidget';
import { AppShell, type AppShellProps } from './AppShell';
import { start_motion_rest } from './motion_rest';

type Stage = 'start' | 'gate' | 'ready';

// A page loaded again after its process died under a transfer finds the back end still ending that
// page's run, and the clean-up answers "busy" until it has (a download winds down within seconds,
// at most two minutes). Nothing is wrong then: the start waits for it instead of asking for a retry.
const BUSY_RETRY_MS = 250;
const BUSY_WAIT_MS = 120_000;

function is_busy(error: unknown): boolean {
  return typeof error === 'object' && error !== null && (error as { code?: unknown }).code === 'busy';
}

function StartScreen() {
  return (
    <main class="content qd-start">
      <p>Подготавливаем приложение…</p>
    </main>
  );
}

function CleanupGate({ onRetry }: { onRetry(): void }) {
  const retry = useRef<HTMLButtonElement>(null);
  useLayoutEffect(() => retry.current?.focus(), []);
  return (
    <main class="content qd-gate">
      <h1>Нужно завершить очистку</h1>
      <p>
        Не удалось удалить временные данные прошлого переноса.
        <br />
        Проверьте доступ к защищённому хранилищу и временным файлам, затем повторите.
      </p>
      <button ref={retry} type="button" class="primary" onClick={onRetry}>
        Повторить очистку
      </button>
    </main>
  );
}

export function StartUi(props: AppShellProps) {
  const [stage, setStage] = useState<Stage>(in_desktop ? 'start' : 'ready');
  const [attempt, setAttempt] = useState(0);

  useEffect(() => {
    if (!in_desktop) return;
    let alive = true;
    let again: ReturnType<typeof setTimeout> | undefined;
    const until = Date.now() + BUSY_WAIT_MS;
    const ask = () =>
      cleanup_personal_queued().then(
        () => alive && setStage('ready'),
        (error) => {
          if (!alive) return;
          if (is_busy(error) && Date.now() < until) again = setTimeout(ask, BUSY_RETRY_MS);
          else setStage('gate');
        },
      );
    ask();
    return () => {
      alive = false;
      clearTimeout(again);
    };
  }, [attempt]);

  if (stage === 'start') return <StartScreen />;
  if (stage === 'gate') {
    return (
      <CleanupGate
        onRetry={() => {
          setStage('start');
          setAttempt((n) => n + 1);
        }}
      />
    );
  }
  return (
    <AppleSessionProvider>
      <AppShell account={<AccountWidget />} {...props} />
    </AppleSessionProvider>
  );
}

/** Runs once when the page's script starts. */
export function start_ui(root: HTMLElement): void {
  start_motion_rest();
  render(<StartUi />, root);
}
