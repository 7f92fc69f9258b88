// The page-wide session state. This holds the flags that keep operations
// apart; the account, logout preference and sign-in requests join it with the
// sign-in screens.
import { createContext, type ComponentChildren } from 'preact';
import { useContext, useMemo, useState } from 'preact/hooks';
import type { SessionFlags } from './flags';

export interface AppleSession extends SessionFlags {
  setBusy(flag: boolean): void;
  setAuthenticating(flag: boolean): void;
  setTransferOpen(flag: boolean): void;
  setPreferenceSaving(flag: boolean): void;
}

const SessionContext = createContext<AppleSession | null>(null);

export function AppleSessionProvider({ children }: { children?: ComponentChildren }) {
  const [busy, setBusy] = useState(false);
  const [authenticating, setAuthenticating] = useState(false);
  const [transferOpen, setTransferOpen] = useState(false);
  const [preferenceSaving, setPreferenceSaving] = useState(false);
  const value = useMemo<AppleSession>(
    () => ({
      busy,
      authenticating,
      transferOpen,
      preferenceSaving,
      setBusy,
      setAuthenticating,
      setTransferOpen,
      setPreferenceSaving,
    }),
    [busy, authenticating, transferOpen, preferenceSaving],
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
