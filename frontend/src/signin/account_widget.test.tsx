import { afterEach, describe, expect, it, vi } from 'vitest';
import { act } from 'preact/test-utils';
import { prepare_shell_global, Refusal } from '../../tests/support/fake_backend';
import { click, focus_before_the_frame } from '../../tests/support/render';
import { dialog, open_sign_in_page, pass } from '../../tests/support/signin_page';
import { AppleSessionProvider } from '../session/AppleSession';
import { AppShell } from '../shell/AppShell';
import { show_toast } from '../toast/toast';
import { account_entry, AccountWidget } from './AccountWidget';

afterEach(() => vi.useRealTimers());

const toast = () => document.querySelector('.qd-toast')?.textContent ?? null;
const signed_in = { available: true, email: 'anna@example.com', dsid: '10000042', emailHash: 'h' };

describe('account widget', () => {
  it.each([
    [signed_in, { id: '10000042', email: 'anna@example.com' }, 'the dsid names the entry'],
    [{ ...signed_in, dsid: null }, { id: 'h', email: 'anna@example.com' }, 'else the e-mail hash'],
    [{ ...signed_in, dsid: null, emailHash: null }, { id: 'anna@example.com', email: 'anna@example.com' }, 'else the e-mail'],
    [{ ...signed_in, email: null }, null, 'no entry without an e-mail: the plaque asks to sign in'],
    [{ available: false, email: null, dsid: null, emailHash: null }, null, 'nobody signed in'],
    [null, null, 'not read yet'],
  ])('entry of %j: %j (%s)', (account, entry, _why) => expect(account_entry(account)).toEqual(entry));

  it('is locked while the dialog is open: the picker only shows the toast', async () => {
    await open_sign_in_page((fake) => (fake.account = { ...signed_in }));
    click(document.querySelector('.qd-plaque'));
    click(document.querySelector('.qd-addrow'));
    await pass(0);
    expect(dialog()).not.toBeNull();
    click(document.querySelector('.qd-plaque'));
    click(document.querySelector('.qd-exit'));
    expect(toast()).toBe('Дождитесь окончания переноса');
    expect(document.querySelector('.qd-confirm')).toBeNull();
  });

  it('logs out from the picker with the toast that says what happened to the files', async () => {
    const page = await open_sign_in_page(
      (fake) => (fake.account = { ...signed_in }),
      { list_install_packages: () => [{ name: 'Карты', bundleId: 'ru.maps', appStoreId: '1', version: '1', externalVersionId: '2', accountEmail: 'anna@example.com', bytes: 5_000_000 }] },
    );
    click(document.querySelector('.qd-plaque'));
    click(document.querySelector('.qd-exit'));
    await pass(0);
    expect(document.querySelector('.qd-box small')?.textContent).toBe('1 приложение · 5\u00a0МБ');
    click(document.activeElement);
    await pass(0);
    expect(page.backend.calls.filter((c) => c.command === 'apple_logout')).toEqual([{ command: 'apple_logout', args: { deletePackages: true } }]);
    expect(toast()).toBe('Вышли из аккаунта, файлы удалены');
    expect(document.querySelector('.qd-plaque.empty')).not.toBeNull();
    expect(page.session().account?.available).toBe(false);
  });

  it('shows the alert of a failed read under the plaque while no dialog is open', async () => {
    await open_sign_in_page(() => {}, {
      apple_account: () => {
        throw new Refusal({ code: 'account_status', message: 'Не удалось проверить Apple Account. Проверьте доступ к системному хранилищу и повторите.' });
      },
    });
    expect(document.querySelector('.connection-warning.error[role="alert"]')?.textContent).toBe(
      'Не удалось проверить Apple Account. Проверьте доступ к системному хранилищу и повторите.',
    );
    expect(document.querySelector('.qd-meta small')?.textContent).toBe('Нужен для скачивания');
  });

  it('hosts the page toast itself, so the shell draws one host', async () => {
    vi.useFakeTimers();
    const { install_fake_backend } = await import('../../tests/support/fake_backend');
    install_fake_backend({ apple_account: () => ({ available: false, email: null, dsid: null, emailHash: null }), login_prepare_status: () => ({ state: 'ready', done: 0, total: 0, attempt: 0, retryIn: 0, reason: null }) });
    const { mount } = await import('../../tests/support/render');
    mount(
      <AppleSessionProvider>
        <AppShell pages={{ settings: () => null }} account={<AccountWidget />} />
      </AppleSessionProvider>,
    );
    act(() => show_toast('Проверка'));
    expect(document.querySelectorAll('.qd-toastbox').length).toBe(1);
    expect(toast()).toBe('Проверка');
  });
});

describe('outside the desktop shell', () => {
  afterEach(() => {
    prepare_shell_global();
    vi.resetModules();
  });

  it('draws nothing and asks nothing', async () => {
    vi.resetModules();
    (window as { __TEZMAR__?: unknown }).__TEZMAR__ = undefined;
    const { install_fake_backend } = await import('../../tests/support/fake_backend');
    const backend = install_fake_backend({});
    const { AppleSessionProvider: Provider } = await import('../session/AppleSession');
    const { AccountWidget: Widget } = await import('./AccountWidget');
    const { mount, settle } = await import('../../tests/support/render');
    const { h } = await import('preact');
    const view = mount(h(Provider, null, h(Widget, null)));
    await settle();
    expect(view.container.innerHTML).toBe('');
    expect(backend.calls).toEqual([]);
  });
});

// The fault: a question that took the focus in an effect after the frame drew that frame with the
// focus wherever the keeper had put it as the exit button went.
describe('the focus given in the drawing that shows its control', () => {
  it('the sign-out question: its «Выйти», in place of the exit button that asked it', async () => {
    await open_sign_in_page((fake) => (fake.account = { ...signed_in }));
    click(document.querySelector('.qd-plaque'));
    const exit = document.querySelector<HTMLElement>('.qd-exit')!;
    act(() => exit.focus());
    const now = await focus_before_the_frame(() => exit.click());
    expect(now).toBe(document.querySelector('.qd-confirm .danger'));
  });
});
