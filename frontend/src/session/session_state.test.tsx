import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { install_fake_backend, prepare_shell_global, Refusal, type FakeBackend } from '../../tests/support/fake_backend';
import { mount, settle } from '../../tests/support/render';
import { AppleSessionProvider, use_apple_session, type AppleSession } from './AppleSession';
import { AUTO_LOGOUT_KEY } from './storage';

let backend: FakeBackend;
beforeEach(() => {
  localStorage.clear();
  backend = install_fake_backend({ set_logout_preference: () => null });
});
afterEach(() => backend.uninstall());

function session_of(): { get(): AppleSession } {
  let session!: AppleSession;
  function Probe() {
    session = use_apple_session();
    return null;
  }
  mount(
    <AppleSessionProvider>
      <Probe />
    </AppleSessionProvider>,
  );
  return { get: () => session };
}

describe('logout preference', () => {
  it('reads only the exact text "true" from storage at start', () => {
    localStorage.setItem(AUTO_LOGOUT_KEY, 'TRUE');
    expect(session_of().get().autoLogout).toBe(false);
    localStorage.setItem(AUTO_LOGOUT_KEY, 'true');
    expect(session_of().get().autoLogout).toBe(true);
  });

  it('changes storage and value only after the back end accepted; a second change during the save is dropped', async () => {
    let accept!: () => void;
    backend.handle('set_logout_preference', () => new Promise<null>((ok) => (accept = () => ok(null))));
    const s = session_of();
    act(() => s.get().setAutoLogout(true));
    expect(s.get().preferenceSaving).toBe(true);
    await settle();
    act(() => s.get().setAutoLogout(false));
    expect(s.get().autoLogout).toBe(false);
    expect(localStorage.getItem(AUTO_LOGOUT_KEY)).toBeNull();
    accept();
    await settle();
    expect(backend.calls.map((c) => c.args)).toEqual([{ keepLogin: false }]);
    expect([s.get().autoLogout, s.get().preferenceSaving, localStorage.getItem(AUTO_LOGOUT_KEY)]).toEqual([true, false, 'true']);
  });

  it('a refused save keeps storage and value and shows its text', async () => {
    localStorage.setItem(AUTO_LOGOUT_KEY, 'true');
    backend.handle('set_logout_preference', () => {
      throw new Refusal({ code: 'preference', message: 'Выбор выхода можно изменить после завершения операции.' });
    });
    const s = session_of();
    act(() => s.get().setAutoLogout(false));
    await settle();
    expect([s.get().autoLogout, localStorage.getItem(AUTO_LOGOUT_KEY), s.get().preferenceError, s.get().preferenceSaving]).toEqual([
      true,
      'true',
      'Выбор выхода можно изменить после завершения операции.',
      false,
    ]);
    // The next attempt clears the error when it starts.
    backend.handle('set_logout_preference', () => null);
    act(() => s.get().setAutoLogout(false));
    expect(s.get().preferenceError).toBe('');
    await settle();
    expect(s.get().autoLogout).toBe(false);
  });

  it('does nothing while a transfer works', async () => {
    const s = session_of();
    act(() => s.get().setBusy(true));
    act(() => s.get().setAutoLogout(true));
    await settle();
    expect(backend.calls).toEqual([]);
    expect(s.get().preferenceSaving).toBe(false);
  });
});

describe('request channels', () => {
  it('a sign-in request stores the expected account and counts', () => {
    const s = session_of();
    const expected = { dsid: '1', emailHash: null, emailMasked: null, email: null };
    act(() => s.get().requestLogin(expected));
    act(() => s.get().requestLogin());
    expect([s.get().loginRequest, s.get().expectedAccount]).toEqual([2, null]);
    act(() => s.get().requestLogin(expected));
    expect(s.get().expectedAccount).toBe(expected);
  });

  it('two logout requests before the panel answers both receive its one answer', async () => {
    const s = session_of();
    let first!: Promise<boolean>;
    let second!: Promise<boolean>;
    act(() => {
      first = s.get().requestLogout(true);
    });
    act(() => {
      second = s.get().requestLogout(false);
    });
    expect([s.get().logoutRequest, s.get().logoutDeleteFiles]).toEqual([2, false]);
    act(() => s.get().logoutHandled(true));
    expect(await Promise.all([first, second])).toEqual([true, true]);
    // Answered requests are gone: the next answer reaches only the next request.
    let third!: Promise<boolean>;
    act(() => {
      third = s.get().requestLogout();
    });
    act(() => s.get().logoutHandled(false));
    expect(await third).toBe(false);
  });

  it('a silent close never counts as a cancel; a plain close during a sign-in does', async () => {
    const s = session_of();
    let closed = false;
    act(() => {
      void s.get().closeLogin(true).then(() => (closed = true));
    });
    expect(s.get().loginClose).toBe(1);
    // The panel cancels its running sign-in, then reports the dialog closed.
    act(() => s.get().cancelLogin());
    act(() => s.get().loginClosed());
    await settle();
    expect([closed, s.get().loginCancelled]).toEqual([true, 0]);

    act(() => void s.get().closeLogin());
    act(() => s.get().cancelLogin());
    act(() => s.get().loginClosed());
    expect(s.get().loginCancelled).toBe(1);
  });
});

describe('outside the desktop shell', () => {
  afterEach(() => {
    prepare_shell_global();
    vi.resetModules();
  });

  it('logout answers false, close resolves at once, and the preference is kept in storage only', async () => {
    vi.resetModules();
    (window as { __TEZMAR__?: unknown }).__TEZMAR__ = undefined;
    const { AppleSessionProvider: Provider, use_apple_session: use } = await import('./AppleSession');
    const { mount: plain_mount, settle: plain_settle } = await import('../../tests/support/render');
    const { h } = await import('preact');
    let session!: AppleSession;
    const Probe = () => {
      session = use();
      return null;
    };
    plain_mount(h(Provider, null, h(Probe, null)));
    expect(await session.requestLogout(true)).toBe(false);
    await session.closeLogin();
    expect([session.logoutRequest, session.loginClose]).toEqual([0, 0]);
    session.setAutoLogout(true);
    await plain_settle();
    expect([session.autoLogout, localStorage.getItem(AUTO_LOGOUT_KEY)]).toEqual([true, 'true']);
    expect(backend.calls).toEqual([]);
  });
});
