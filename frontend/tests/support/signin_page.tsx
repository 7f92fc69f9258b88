// The account area as the page draws it (session state, account widget, and a
// screen beside it when a test asks) over the sign-in stand-in, with fake
// timers, and the few moves a person makes.
import type { VNode } from 'preact';
import { act } from 'preact/test-utils';
import { vi } from 'vitest';
import { AppleSessionProvider, use_apple_session, type AppleSession } from '../../src/session/AppleSession';
import { clear_login_trail, current_login_trail } from '../../src/session/login_trail';
import { AccountWidget } from '../../src/signin/AccountWidget';
import { SignInDialog } from '../../src/signin/SignInPanel';
import { install_fake_backend, type FakeBackend, type FakeHandler } from './fake_backend';
import { FakeSignIn } from './fake_signin';
import { mount, type Mounted } from './render';

export interface SignInPage {
  fake: FakeSignIn;
  backend: FakeBackend;
  session(): AppleSession;
  view: Mounted;
}

export async function open_sign_in_page(
  steer: (fake: FakeSignIn) => void = () => {},
  extra: Record<string, FakeHandler> = {},
  { dialogAtHand = true, beside }: { dialogAtHand?: boolean; beside?: () => VNode } = {},
): Promise<SignInPage> {
  // The dialog is fetched when first opened; unless a test watches that, it is at hand, so that each move's effect shows at once.
  if (dialogAtHand) await SignInDialog.load();
  vi.useFakeTimers();
  clear_login_trail();
  const fake = new FakeSignIn();
  steer(fake);
  const backend = install_fake_backend({ ...fake.handlers(), list_install_packages: () => [], ...extra });
  let session!: AppleSession;
  function Probe() {
    session = use_apple_session();
    return null;
  }
  const view = mount(
    <AppleSessionProvider>
      <Probe />
      <AccountWidget />
      {beside?.()}
    </AppleSessionProvider>,
  );
  await pass(0);
  return { fake, backend, session: () => session, view };
}

/**
 * Lets the page's clock run; answers and timers in that time take effect. In
 * steps, each its own act: effects run only when an act ends, and the page's
 * effects follow its state within a frame, not at the end of a long wait.
 */
export async function pass(ms: number, step = 50): Promise<void> {
  let left = ms;
  do {
    const now = Math.min(left, step);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(now);
    });
    left -= now;
  } while (left > 0);
}

export const dialog = () => document.querySelector<HTMLElement>('.apple-auth-dialog');
export const title = () => dialog()?.querySelector('h2')?.textContent ?? null;
export const lead = () => dialog()?.querySelector<HTMLElement>('#apple-auth-lead') ?? null;
export const field = () => dialog()?.querySelector<HTMLInputElement>('.auth-field input') ?? null;
export const text = () => dialog()?.textContent ?? '';
export const events = () => current_login_trail().map((entry) => entry.e);

export function button(label: string, root: ParentNode = document): HTMLButtonElement | null {
  return [...root.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent?.trim() === label) ?? null;
}

export function type_in(value: string): void {
  const input = field();
  if (!input) throw new Error('no field');
  act(() => {
    input.value = value;
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

export async function press(label: string): Promise<void> {
  const b = button(label);
  if (!b) throw new Error(`no button ${label}`);
  act(() => b.click());
  await pass(0);
}

/** Types a value and presses the step's button, then lets the back end answer. */
export async function enter(value: string, ms = 1000): Promise<void> {
  type_in(value);
  await press(dialog()?.querySelector('.auth-field .auth-code') ? 'Войти' : 'Далее');
  await pass(ms);
}

export async function key(name: string, shift = false): Promise<void> {
  act(() => {
    (document.activeElement ?? document.body).dispatchEvent(new KeyboardEvent('keydown', { key: name, shiftKey: shift, bubbles: true }));
  });
  await pass(0);
}
