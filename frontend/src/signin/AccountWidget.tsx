// The side bar's account area: the sign-in panel fed from the session state,
// the account picker as its plaque, the preparation line, the page's toast
// host, and the journal record of a sign-in abandoned outside a transfer.
import { useEffect, useRef } from 'preact/hooks';
import { in_desktop } from '../ipc/bridge';
import type { AccountStatus } from '../ipc/records';
import { package_summary } from '../library/operations';
import { use_apple_session } from '../session/AppleSession';
import { account_picker_locked, WAIT_FOR_TRANSFER } from '../session/flags';
import { ToastHost } from '../toast/ToastHost';
import { show_toast } from '../toast/toast';
import { abandoned_sign_in_record, record_abandoned_sign_in, sign_in_start_time } from './abandoned';
import { AccountsPanel, type AccountEntry } from './AccountsPanel';
import { PreparationBar } from './PreparationBar';
import { SignInPanel } from './SignInPanel';

export function account_entry(account: AccountStatus | null): AccountEntry | null {
  if (!account?.available || !account.email) return null;
  return { id: account.dsid || account.emailHash || account.email, email: account.email };
}

export function AccountWidget() {
  const session = use_apple_session();
  const start = useRef<number | null>(null);

  useEffect(() => {
    if (session.authenticating) {
      if (start.current === null && !session.busy && !session.transferOpen) start.current = sign_in_start_time(Date.now());
      return;
    }
    if (start.current === null) return;
    const began = start.current;
    start.current = null;
    const record = abandoned_sign_in_record(began, Date.now(), crypto.randomUUID());
    if (record) void record_abandoned_sign_in(record);
  }, [session.authenticating]);

  if (!in_desktop) return null;
  const locked = account_picker_locked(session);
  return (
    <>
      <SignInPanel
        expectedAccount={session.expectedAccount}
        busy={session.busy}
        account={session.account}
        autoLogout={session.autoLogout}
        preferenceSaving={session.preferenceSaving}
        preferenceError={session.preferenceError}
        loginRequest={session.loginRequest}
        logoutRequest={session.logoutRequest}
        logoutDeleteFiles={session.logoutDeleteFiles}
        loginClose={session.loginClose}
        onLoginActiveChange={session.setAuthenticating}
        onAccountChange={session.setAccount}
        onAutoLogoutChange={session.setAutoLogout}
        onLoginCancel={session.cancelLogin}
        onLogoutHandled={session.logoutHandled}
        onLoginClosed={session.loginClosed}
        renderPlaque={(plaque) => {
          const entry = account_entry(plaque.account);
          return (
            <AccountsPanel
              accounts={entry ? [entry] : []}
              activeId={entry?.id ?? null}
              checking={plaque.checking}
              locked={locked}
              autoLogout={session.autoLogout}
              preferenceSaving={session.preferenceSaving}
              onAutoLogoutChange={session.setAutoLogout}
              keepDownloads={session.keepDownloads}
              onKeepDownloadsChange={session.setKeepDownloads}
              keepDownloadsLocked={session.transferOpen}
              onLocked={() => show_toast(WAIT_FOR_TRANSFER)}
              filesOf={package_summary}
              onAdd={plaque.login}
              onLogout={async (_id, deleteFiles) => {
                const ok = await plaque.logout(deleteFiles);
                if (ok) show_toast(deleteFiles ? 'Вышли из аккаунта, файлы удалены' : 'Вышли из аккаунта');
                return ok;
              }}
            />
          );
        }}
      />
      <PreparationBar />
      <ToastHost />
    </>
  );
}
