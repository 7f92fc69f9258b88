// The page-wide session state: the flags that keep operations apart, the
// account as last read, the logout preference, the account mode of the next
// transfer, and the request channels through which any screen asks the one
// sign-in panel to open, close or log out. A screen never calls the panel: it
// moves a counter, and the panel serves each counter value once.
import { createContext, type ComponentChildren } from 'preact';
import { useContext, useMemo, useRef, useState } from 'preact/hooks';
import type { AppAccount } from '../accounts/purchase_accounts';
import { in_desktop, invoke } from '../ipc/bridge';
import { error_text } from '../ipc/errors';
import type { AccountStatus } from '../ipc/records';
import './commands_map';
import { logout_preference_locked, type SessionFlags } from './flags';
import { read_auto_logout, write_auto_logout } from './storage';

export interface AppleSession extends SessionFlags {
  account: AccountStatus | null;
  autoLogout: boolean;
  keepDownloads: boolean;
  preferenceError: string;
  expectedAccount: AppAccount | null;
  loginRequest: number;
  loginCancelled: number;
  logoutRequest: number;
  logoutDeleteFiles: boolean;
  loginClose: number;

  setAccount(account: AccountStatus | null): void;
  setBusy(flag: boolean): void;
  setAuthenticating(flag: boolean): void;
  setTransferOpen(flag: boolean): void;
  setKeepDownloads(flag: boolean): void;
  /** Saves the logout preference; dropped while a save runs or a transfer works. */
  setAutoLogout(value: boolean): void;
  requestLogin(expected?: AppAccount | null): void;
  cancelLogin(): void;
  requestLogout(deleteFiles?: boolean): Promise<boolean>;
  logoutHandled(result: boolean): void;
  closeLogin(silent?: boolean): Promise<void>;
  loginClosed(): void;
}

const SessionContext = createContext<AppleSession | null>(null);

export function AppleSessionProvider({ children }: { children?: ComponentChildren }) {
  const [account, setAccount] = useState<AccountStatus | null>(null);
  const [autoLogout, setAutoLogoutValue] = useState(read_auto_logout);
  const [keepDownloads, setKeepDownloads] = useState(false);
  const [busy, setBusy] = useState(false);
  const [authenticating, setAuthenticating] = useState(false);
  const [transferOpen, setTransferOpen] = useState(false);
  const [preferenceSaving, setPreferenceSaving] = useState(false);
  const [preferenceError, setPreferenceError] = useState('');
  const [expectedAccount, setExpectedAccount] = useState<AppAccount | null>(null);
  const [loginRequest, setLoginRequest] = useState(0);
  const [loginCancelled, setLoginCancelled] = useState(0);
  const [logoutRequest, setLogoutRequest] = useState(0);
  const [logoutDeleteFiles, setLogoutDeleteFiles] = useState(false);
  const [loginClose, setLoginClose] = useState(0);

  // Outside what screens see: kept in refs so the operations stay the same objects.
  const saving = useRef(false);
  const busyNow = useRef(busy);
  busyNow.current = busy;
  const waitingLogouts = useRef<Array<(result: boolean) => void>>([]);
  const waitingCloses = useRef<Array<() => void>>([]);
  const silent = useRef(false);

  const operations = useMemo(
    () => ({
      setAccount,
      setBusy,
      setAuthenticating,
      setTransferOpen,
      setKeepDownloads,
      setAutoLogout(value: boolean) {
        if (logout_preference_locked({ busy: busyNow.current, authenticating: false, transferOpen: false, preferenceSaving: false }, saving.current)) return;
        saving.current = true;
        setPreferenceSaving(true);
        setPreferenceError('');
        const save = in_desktop ? invoke('set_logout_preference', { keepLogin: !value }) : Promise.resolve(null);
        save
          .then(
            () => {
              write_auto_logout(value);
              setAutoLogoutValue(value);
            },
            (error: unknown) => setPreferenceError(error_text(error)),
          )
          .finally(() => {
            saving.current = false;
            setPreferenceSaving(false);
          });
      },
      requestLogin(expected: AppAccount | null = null) {
        setExpectedAccount(expected);
        setLoginRequest((n) => n + 1);
      },
      cancelLogin() {
        if (!silent.current) setLoginCancelled((n) => n + 1);
      },
      requestLogout(deleteFiles = false): Promise<boolean> {
        if (!in_desktop) return Promise.resolve(false);
        return new Promise<boolean>((resolve) => {
          waitingLogouts.current.push(resolve);
          setLogoutDeleteFiles(deleteFiles);
          setLogoutRequest((n) => n + 1);
        });
      },
      logoutHandled(result: boolean) {
        const waiting = waitingLogouts.current;
        waitingLogouts.current = [];
        for (const resolve of waiting) resolve(result);
      },
      closeLogin(closeSilently = false): Promise<void> {
        if (!in_desktop) return Promise.resolve();
        return new Promise<void>((resolve) => {
          silent.current = closeSilently;
          waitingCloses.current.push(resolve);
          setLoginClose((n) => n + 1);
        });
      },
      loginClosed() {
        silent.current = false;
        const waiting = waitingCloses.current;
        waitingCloses.current = [];
        for (const resolve of waiting) resolve();
      },
    }),
    [],
  );

  const value = useMemo<AppleSession>(
    () => ({
      ...operations,
      account,
      autoLogout,
      keepDownloads,
      busy,
      authenticating,
      transferOpen,
      preferenceSaving,
      preferenceError,
      expectedAccount,
      loginRequest,
      loginCancelled,
      logoutRequest,
      logoutDeleteFiles,
      loginClose,
    }),
    [operations, account, autoLogout, keepDownloads, busy, authenticating, transferOpen, preferenceSaving, preferenceError, expectedAccount, loginRequest, loginCancelled, logoutRequest, logoutDeleteFiles, loginClose],
  );
  return <SessionContext.Provider value={value}>{children}</SessionContext.Provider>;
}

/** The session state; a component drawn outside the provider is a programming error. */
export function use_apple_session(): AppleSession {
  const session = useContext(SessionContext);
  if (!session) throw new Error('AppleSessionProvider is required');
  return session;
}

/** For components that are also drawn outside the provider. */
export function use_apple_session_optional(): AppleSession | null {
  return useContext(SessionContext);
}
