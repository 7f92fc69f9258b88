import type { ComponentChildren, VNode } from 'preact';
import { useEffect, useRef } from 'preact/hooks';
import type { AccountStatus } from '../../src/ipc/records';
import { AppleSessionProvider, use_apple_session, type AppleSession } from '../../src/session/AppleSession';
import { mount, settle, type Mounted } from './render';

let current: AppleSession | undefined;

/** The session the page was last drawn under. */
export function signed_session(): AppleSession {
  if (!current) throw new Error('no page drawn under a session');
  return current;
}

/** The session as the side bar keeps it: the account is known before the page draws. */
function Signed({ account, children }: { account: AccountStatus | null; children: ComponentChildren }) {
  const session = use_apple_session();
  current = session;
  const applied = useRef(false);
  useEffect(() => {
    session.setAccount(account);
    applied.current = true;
  }, [account]);
  return applied.current || account === null ? <>{children}</> : null;
}

export interface SignedView {
  view: Mounted;
  /** Draws the page again under another account (or none). */
  signIn(account: AccountStatus | null): Promise<void>;
  /** Takes the page away, the session staying under the first account. */
  close(): Promise<void>;
}

/** Draws the page under a session signed in as `account`, and lets its first commands answer. */
export async function mount_signed(account: AccountStatus | null, page: () => VNode): Promise<SignedView> {
  const tree = (a: AccountStatus | null, shown = true) => (
    <AppleSessionProvider>
      <Signed account={a}>{shown && page()}</Signed>
    </AppleSessionProvider>
  );
  const view = mount(tree(account));
  await settle();
  view.rerender(tree(account));
  await settle();
  return {
    view,
    signIn: async (a) => (view.rerender(tree(a)), await settle()),
    close: async () => (view.rerender(tree(account, false)), await settle()),
  };
}
