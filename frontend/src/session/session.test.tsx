import { describe, expect, it, vi } from 'vitest';
import { act } from 'preact/test-utils';
import { mount } from '../../tests/support/render';
import { AppleSessionProvider, use_apple_session, use_apple_session_optional, type AppleSession } from './AppleSession';
import * as f from './flags';

describe('session state', () => {
  it('fails with its own text when read outside the provider', () => {
    const quiet = vi.spyOn(console, 'error').mockImplementation(() => {});
    function Strict() {
      use_apple_session();
      return null;
    }
    expect(() => mount(<Strict />)).toThrow('AppleSessionProvider is required');
    quiet.mockRestore();
  });

  it('answers nothing to the lenient reader outside the provider', () => {
    let seen: AppleSession | null | undefined;
    function Lenient() {
      seen = use_apple_session_optional();
      return null;
    }
    mount(<Lenient />).unmount();
    expect(seen).toBeNull();
  });

  it('starts with every flag off and keeps what the setters set', () => {
    let session!: AppleSession;
    function Probe() {
      session = use_apple_session();
      return null;
    }
    const view = mount(
      <AppleSessionProvider>
        <Probe />
      </AppleSessionProvider>,
    );
    expect([session.busy, session.authenticating, session.transferOpen, session.preferenceSaving]).toEqual([false, false, false, false]);
    act(() => {
      session.setBusy(true);
      session.setTransferOpen(true);
    });
    expect(session.busy).toBe(true);
    expect(session.transferOpen).toBe(true);
    expect(f.library_delete_blocked(session)).toBe(true);
    view.unmount();
  });
});

describe('what the flags block', () => {
  const off: f.SessionFlags = { busy: false, authenticating: false, transferOpen: false, preferenceSaving: false };
  const on = (k: keyof f.SessionFlags) => ({ ...off, [k]: true });
  type Rule = (flags: f.SessionFlags) => boolean;
  // rule, the flags that block it
  const rules: Array<[string, Rule, Array<keyof f.SessionFlags>]> = [
    ['account picker', f.account_picker_locked, ['busy', 'authenticating']],
    ['catalog checks', f.catalog_checks_blocked, ['busy', 'authenticating', 'transferOpen']],
    ['library delete', f.library_delete_blocked, ['transferOpen', 'busy']],
    ['library purchase check', f.library_purchase_check_blocked, ['transferOpen', 'busy', 'authenticating']],
    ['library sign-in link', f.library_login_link_blocked, ['authenticating']],
    ['transfer start', f.transfer_start_blocked, ['authenticating', 'preferenceSaving']],
    ['account-mode change of a run', f.account_mode_change_held, ['authenticating', 'preferenceSaving']],
    ['keep-downloads choice', f.keep_downloads_locked, ['transferOpen']],
  ];
  it.each(rules)('%s is blocked by exactly its flags', (_name, rule, blockers) => {
    expect(rule(off)).toBe(false);
    for (const flag of ['busy', 'authenticating', 'transferOpen', 'preferenceSaving'] as const) {
      expect(rule(on(flag)), flag).toBe(blockers.includes(flag));
    }
  });

  it('ignores a logout-preference change while busy or while a save runs', () => {
    expect(f.logout_preference_locked(off, false)).toBe(false);
    expect(f.logout_preference_locked(on('busy'), false)).toBe(true);
    expect(f.logout_preference_locked(off, true)).toBe(true);
  });

  it('records a sign-in as its own attempt only outside a transfer', () => {
    expect(f.login_is_own_attempt(off)).toBe(true);
    expect(f.login_is_own_attempt(on('busy'))).toBe(false);
    expect(f.login_is_own_attempt(on('transferOpen'))).toBe(false);
    expect(f.login_is_own_attempt(on('authenticating'))).toBe(true);
  });
});
