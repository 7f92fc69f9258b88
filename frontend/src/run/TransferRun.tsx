// The transfer run as the transfer page mounts it from its hand-off: the run
// itself lives in TransferRunCore; this component feeds it the session, the
// phones and its own lifetime, and draws its app list and dock.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { read_library } from '../library/operations';
import { use_apple_session } from '../session/AppleSession';
import type { TransferRunProps } from '../transfer/handoff';
import { RunAppList } from './RunAppList';
import { RunPanel, type RunHandle } from './RunPanel';
import type { RunApp } from './run_view';
import { TransferRunCore, type RunState } from './transfer_run_core';
// This screen's own rules come with its script, loaded before it is drawn.
import '../styles/run.css';

export function TransferRun(props: TransferRunProps) {
  const session = use_apple_session();
  const core = useRef<TransferRunCore | null>(null);
  if (core.current === null) {
    core.current = new TransferRunCore(
      {
        apps: props.apps as RunApp[],
        icons: props.icons,
        devices: props.phones,
        targetUdid: props.preferredTargetId,
        sourceUdid: props.sourceId || null,
        placeholders: props.placeholders,
        mode: props.accountMode,
        autoStart: props.startNow,
        onDownloadBusyChange: props.onWorkflowBusy,
        onInstallationBusyChange: props.onInstallBusy,
        onBack: props.onBack,
        onHome: props.onHome,
      },
      {
        account: session.account,
        autoLogout: session.autoLogout,
        authenticating: session.authenticating,
        preferenceSaving: session.preferenceSaving,
        loginCancelled: session.loginCancelled,
      },
      {
        setBusy: session.setBusy,
        setAccount: session.setAccount,
        requestLogin: session.requestLogin,
        closeLogin: session.closeLogin,
      },
    );
  }
  const run = core.current;
  const [state, setState] = useState<RunState>(run.state);
  const [savedIds, setSavedIds] = useState<ReadonlySet<string>>(new Set());

  useEffect(() => {
    const stop = run.subscribe(setState);
    run.mount();
    read_library().then(
      (data) => setSavedIds(new Set(data.apps.map((a) => a.bundleId))),
      () => undefined,
    );
    return () => {
      stop();
      run.unmount();
    };
  }, []);

  useEffect(() => {
    run.session_changed({
      account: session.account,
      autoLogout: session.autoLogout,
      authenticating: session.authenticating,
      preferenceSaving: session.preferenceSaving,
      loginCancelled: session.loginCancelled,
    });
  }, [session.account, session.autoLogout, session.authenticating, session.preferenceSaving, session.loginCancelled]);

  useEffect(() => run.devices_changed(props.phones), [props.phones]);
  useEffect(() => run.shown_changed(props.shown), [props.shown]);

  const target = props.phones.find((p) => p.udid === props.preferredTargetId);
  const handle: RunHandle = useMemo(
    () => ({
      state,
      phoneAccessible: target?.accessible === true,
      start: () => void run.start(),
      cancel: () => run.cancel(),
      leave: (next) => void run.leave(next),
      chooseFiles: () => run.chooseFiles(),
      chooseLogin: () => run.chooseLogin(),
      chooseOther: () => run.chooseOther(),
      chooseSkip: () => run.chooseSkip(),
    }),
    [state, target?.accessible],
  );

  return props.renderPage({
    grid: <RunAppList run={handle} savedIds={savedIds} icons={props.icons} />,
    panel: <RunPanel run={handle} />,
  });
}
