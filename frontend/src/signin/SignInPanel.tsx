// The one place where the user signs in to an Apple ID: the plaque in the
// side bar (drawn by the host's renderer), an alert under it, and the modal
// dialog while a sign-in runs. The behaviour lives in SignInMachine.
import type { ComponentChildren } from 'preact';
import { useEffect, useLayoutEffect, useReducer, useState } from 'preact/hooks';
import type { AppAccount } from '../accounts/purchase_accounts';
import type { AccountStatus } from '../ipc/records';
import { lazy_page } from '../shell/lazy_page';
import { watch_login_preparation } from './preparation';
import type { SignInDialogProps } from './SignInDialog';
import { SignInMachine, type PanelHost } from './sign_in_machine';

// The dialog, its texts and its stylesheet are fetched when a sign-in first opens: the plaque
// and the machine behind it are all the start draws.
export const SignInDialog = lazy_page<SignInDialogProps>(() => import('./SignInDialog').then((m) => m.SignInDialog));

export interface PlaqueInput {
  account: AccountStatus | null;
  checking: boolean;
  loginOpen: boolean;
  login(): void;
  logout(deleteFiles?: boolean): Promise<boolean>;
}

export interface SignInPanelProps extends Omit<PanelHost, 'expectedAccount'> {
  expectedAccount: AppAccount | null;
  autoLogout: boolean;
  preferenceError: string;
  onAutoLogoutChange?: (value: boolean) => void;
  renderPlaque(input: PlaqueInput): ComponentChildren;
}

export function SignInPanel(props: SignInPanelProps) {
  const [machine] = useState(() => new SignInMachine(props));
  const [, redraw] = useReducer((n: number, _: undefined) => n + 1, 0);
  const preparation = watch_login_preparation();

  useLayoutEffect(() => {
    const stop = machine.subscribe(() => redraw(undefined));
    machine.start();
    return () => {
      stop();
      machine.stop();
    };
  }, [machine]);
  // Every drawing hands the machine the host's latest inputs; it serves each request counter value once.
  useEffect(() => machine.update_host(props));
  useEffect(() => machine.set_preparation(preparation.view), [preparation.view]);

  const state = machine.state;
  const open = state.view !== null;
  const [plaque] = useState(() => ({
    login: () => machine.open(null),
    logout: (deleteFiles = false) => machine.logout(deleteFiles),
  }));
  const sideError = state.error || props.preferenceError;
  return (
    <>
      {props.renderPlaque({ account: state.account, checking: state.checking, loginOpen: open, ...plaque })}
      {state.toolError !== '' && (
        // Kept while the dialog is open too: the navigation under it keeps its place.
        <div class="connection-warning error" role="alert">
          {state.toolError}
        </div>
      )}
      {!open && sideError !== '' && (
        <div class="connection-warning error" role="alert">
          {sideError}
        </div>
      )}
      {open && (
        <SignInDialog
          machine={machine}
          state={state}
          preparation={preparation}
          busy={props.busy}
          autoLogout={props.autoLogout}
          preferenceSaving={props.preferenceSaving}
          preferenceError={props.preferenceError}
          onAutoLogoutChange={props.onAutoLogoutChange}
        />
      )}
    </>
  );
}
