import { afterEach, describe, expect, it, vi } from 'vitest';
import { act } from 'preact/test-utils';
import { Refusal } from '../../tests/support/fake_backend';
import { click, focus_before_the_frame } from '../../tests/support/render';
import type { AppAccount } from '../accounts/purchase_accounts';
import { button, dialog, enter, events, field, key, lead, open_sign_in_page, pass, press, text, title, type_in } from '../../tests/support/signin_page';

afterEach(() => {
  vi.useRealTimers();
});

const open_dialog = async () => {
  click(document.querySelector('.qd-plaque'));
  await pass(0);
};

// As a click in the window does: the plaque takes the focus, then opens the dialog.
const open_dialog_from_the_plaque = async () => {
  const plaque = document.querySelector<HTMLElement>('.qd-plaque')!;
  act(() => {
    plaque.focus();
    plaque.click();
  });
  await pass(0);
  return plaque;
};

describe('signing in', () => {
  it('sends nothing on opening, starts the session with the first value and asks the code', async () => {
    const page = await open_sign_in_page();
    await open_dialog();
    expect(title()).toBe('Вход в Apple ID');
    expect(page.backend.commands().filter((c) => c.startsWith('apple_login'))).toEqual([]);
    expect(page.session().authenticating).toBe(true);
    await enter('anna@example.com');
    expect(page.backend.commands()).toContain('apple_login_begin');
    expect(page.fake.typed).toEqual([{ sessionId: 1, phase: 'email', value: 'anna@example.com' }]);
    expect(field()?.type).toBe('password');
    await enter('secret');
    expect(title()).toBe('Подтвердите вход');
    await enter('123456');
    expect(dialog()).toBeNull();
    expect(page.session().authenticating).toBe(false);
    expect(page.session().account?.email).toBe('anna@example.com');
    expect(events()).toEqual(['window_open', 'email_sent', 'password_sent', 'apple_check', 'code_asked', 'code_sent', 'signed_in']);
  });
});

const ANNA = { dsid: '10000042', emailHash: 'hash-anna', emailMasked: null, email: 'anna@example.com' };

const request = async (page: Awaited<ReturnType<typeof open_sign_in_page>>, expected: Parameters<ReturnType<typeof page.session>['requestLogin']>[0] = null) => {
  act(() => page.session().requestLogin(expected));
  await pass(0);
};

describe('a refused password', () => {
  it('stays on the password step and replays the e-mail into a new session; the count starts again on reopening', async () => {
    const page = await open_sign_in_page();
    await open_dialog();
    await enter('anna@example.com');
    await enter('wrong');
    expect(field()?.type).toBe('password');
    expect(lead()?.textContent).toContain('anna@example.com');
    expect(text()).toContain('Apple не приняла Apple ID или пароль.');
    expect(text()).toContain('Забыли пароль? Сбросьте его на iforgot.apple.com.');
    expect(text()).not.toContain('-я ошибка подряд');
    expect(events().slice(-1)).toEqual(['password_wrong']);

    await enter('wrong again');
    expect(page.fake.typed.map((t) => [t.sessionId, t.phase, t.value])).toEqual([
      [1, 'email', 'anna@example.com'],
      [1, 'password', 'wrong'],
      [2, 'email', 'anna@example.com'],
      [2, 'password', 'wrong again'],
    ]);
    expect(text()).toContain('Это 2-я ошибка подряд.');
    expect(text()).toContain('После нескольких ошибок Apple может заблокировать Apple ID.');

    await press('Отмена');
    await open_dialog();
    await enter('anna@example.com');
    await enter('wrong');
    expect(text()).toContain('Apple не приняла Apple ID или пароль.');
    expect(text()).not.toContain('-я ошибка подряд');
  });
});

describe('a sign-in that cannot start', () => {
  it('gives up on a back end stuck in "starting" after 20 s', async () => {
    const page = await open_sign_in_page((fake) => (fake.startReads = Infinity));
    await open_dialog();
    await enter('anna@example.com', 19_000);
    expect(title()).toBe('Вход в Apple ID');
    expect(button('Попробовать снова')).toBeNull();
    await pass(1_200);
    expect(lead()?.textContent).toBe('Не удалось начать вход. Попробуйте ещё раз.');
    expect(events().slice(-1)).toEqual(['login_failed']);
    // The session that never got going is cancelled, not left behind.
    expect(page.backend.calls.filter((c) => c.command === 'apple_login_cancel')).toEqual([{ command: 'apple_login_cancel', args: { sessionId: 1 } }]);
  });

  it('shows a refused start with its message and a retry that goes back to the password', async () => {
    const page = await open_sign_in_page();
    await open_dialog();
    await enter('anna@example.com');
    await enter('wrong');
    page.fake.beginRefusal = new (await import('../../tests/support/fake_backend')).Refusal({ code: 'auth_busy', message: 'Вход уже выполняется.' });
    await enter('secret');
    expect(title()).toBe('Вход в Apple ID');
    expect(lead()?.textContent).toBe('Вход уже выполняется.');
    page.fake.beginRefusal = null;
    await press('Попробовать снова');
    expect(field()?.type).toBe('password');
    expect(lead()?.textContent).toContain('anna@example.com');
  });
});

describe('the form', () => {
  it('keeps "Войти" disabled unless the code is exactly six digits', async () => {
    await open_sign_in_page();
    await open_dialog();
    await enter('anna@example.com');
    await enter('secret');
    expect(field()?.getAttribute('maxlength')).toBe('6');
    expect(field()?.getAttribute('inputmode')).toBe('numeric');
    expect(field()?.getAttribute('autocomplete')).toBe('one-time-code');
    for (const [code, enabled] of [
      ['12345', false],
      ['1234567', false],
      ['12345a', false],
      ['123456', true],
    ] as const) {
      type_in(code);
      expect(button('Войти')?.disabled, code).toBe(!enabled);
    }
  });

  it('blocks Cyrillic in the e-mail and the password, button and Enter alike', async () => {
    const page = await open_sign_in_page();
    await open_dialog();
    type_in('аnna@example.com'); // the first letter is Cyrillic
    expect(text()).toContain('Есть русские буквы. Переключите раскладку на английскую.');
    expect(field()?.getAttribute('aria-invalid')).toBe('true');
    expect(button('Далее')?.disabled).toBe(true);
    act(() => {
      field()!.form!.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true }));
    });
    await pass(500);
    expect(page.backend.commands()).not.toContain('apple_login_begin');
    await enter('anna@example.com');
    type_in('пароль');
    expect(text()).toContain('Есть русские буквы.');
    expect(button('Далее')?.disabled).toBe(true);
  });

  it('notes another address than the expected one without blocking', async () => {
    const page = await open_sign_in_page();
    await request(page, ANNA);
    expect(field()?.value).toBe('anna@example.com');
    type_in('boris@example.com');
    expect(text()).toContain('Это другой адрес, нужен anna@example.com.');
    expect(text()).toContain('Если адрес менялся, продолжайте — проверим после входа.');
    expect(button('Далее')?.disabled).toBe(false);
  });

  it('shows the keyboard layout beside the e-mail and the password, and none beside the code', async () => {
    const page = await open_sign_in_page((fake) => (fake.layout = 'Русская'));
    await open_dialog();
    await pass(0);
    expect(dialog()?.querySelector('.auth-layout')?.textContent).toBe('Русская');
    expect(dialog()?.querySelector('.auth-layout')?.getAttribute('title')).toBe('Текущая раскладка клавиатуры');
    page.fake.layout = 'English';
    await pass(400);
    expect(dialog()?.querySelector('.auth-layout')?.textContent).toBe('English');
    page.backend.handle('keyboard_layout', () => {
      throw new Error('refused');
    });
    await pass(400);
    expect(dialog()?.querySelector('.auth-layout')).toBeNull();
  });
});

describe('the account after success', () => {
  it('asks for another sign-in under another Apple ID and starts again at the e-mail', async () => {
    const page = await open_sign_in_page((fake) => fake.identities.push({ email: 'boris@example.com', password: 'b', dsid: '777', emailHash: 'hash-boris' }));
    await request(page, ANNA);
    await enter('boris@example.com');
    await enter('b');
    await enter('123456');
    expect(title()).toBe('Нужен другой вход');
    expect(lead()?.innerHTML).toBe('Вы вошли в boris@example.com.<br>Нужен Apple ID anna@example.com.<br>Возможно, у владельца два Apple ID или почта менялась.');
    expect(events().slice(-1)).toEqual(['wrong_account']);
    await press('Войти заново');
    expect(title()).toBe('Вход в Apple ID');
    expect(field()?.value).toBe('anna@example.com');
  });

  it('cannot compare an expected account known only by its dsid with an account without one', async () => {
    const page = await open_sign_in_page((fake) => (fake.identities[0]!.dsid = null));
    await request(page, { dsid: '10000042', emailHash: null, emailMasked: null, email: null });
    await enter('anna@example.com');
    await enter('secret');
    await enter('123456');
    expect(title()).toBe('Вход в Apple ID');
    expect(lead()?.textContent).toBe(
      'В метаданных есть только ID аккаунта. Этот вход не позволяет его сверить. Обновите список приложений после проверки на телефоне.',
    );
    expect(button('Попробовать снова')).not.toBeNull();
  });

  it.each([
    ['apple_limit', 'Apple временно ограничила попытки'],
    ['account_locked', 'Этот Apple ID заблокирован'],
    ['apple_no_answer', 'Apple не отвечает'],
    ['keychain_failed', 'Вход не сохранился'],
  ])('ends in %s with its title and a retry only where one helps', async (reason, heading) => {
    await open_sign_in_page((fake) => (fake.failAfterPassword = reason));
    await open_dialog();
    await enter('anna@example.com');
    await enter('secret');
    expect(title()).toBe(heading);
    expect(events().slice(-1)).toEqual([reason]);
    expect(button('Попробовать снова') !== null).toBe(reason !== 'apple_limit' && reason !== 'account_locked');
  });
});

describe('the first-login preparation', () => {
  const running = { state: 'running' as const, done: 10_000_000, total: 80_400_000, attempt: 0, retryIn: 0, reason: null };

  it('holds the password until it is ready, then sends it by itself', async () => {
    const page = await open_sign_in_page((fake) => (fake.prepare = { ...running }));
    await open_dialog();
    await enter('anna@example.com');
    page.fake.prepare = { ...running, done: 20_000_000 };
    await enter('secret', 0);
    await pass(2_500);
    page.fake.prepare = { ...running, done: 30_000_000 };
    await pass(600);
    expect(text()).toContain('Подготовка к первому входу');
    expect(text()).toMatch(/(20|30) из 80\u00a0МБ · (24|37)%/);
    expect(text()).toContain('Скачиваем файлы для связи с Apple,');
    expect(text()).toMatch(/осталось около \d+\u00a0с\./);
    expect(text()).toContain('Это нужно один раз на этом компьютере.');
    expect(page.fake.typed.map((t) => t.phase)).toEqual(['email']);
    expect(events().slice(-2)).toEqual(['password_sent', 'prepare_wait']);

    page.fake.prepare = { ...running, state: 'ready', done: running.total };
    await pass(2_000);
    expect(page.fake.typed.map((t) => [t.phase, t.value])).toEqual([
      ['email', 'anna@example.com'],
      ['password', 'secret'],
    ]);
    expect(events()).toContain('prepare_ready');
    expect(title()).toBe('Подтвердите вход');
  });

  it('gives up after 900 s with an empty password field, and offers a retry when it failed', async () => {
    const page = await open_sign_in_page((fake) => (fake.prepare = { ...running }));
    await open_dialog();
    await enter('anna@example.com');
    await enter('secret', 0);
    page.fake.prepare = { ...running, state: 'failed', reason: 'network' };
    await pass(1_000);
    expect(events().slice(-1)).toEqual(['prepare_failed']);
    expect(text()).toContain('Не удалось скачать файлы для входа.');
    expect(text()).toContain('Выключите VPN или подключитесь к другой сети.');
    await press('Повторить');
    expect(page.backend.commands()).toContain('login_prepare_retry');
    page.fake.prepare = { ...running };
    await pass(900_000, 5_000);
    expect(field()?.type).toBe('password');
    expect(field()?.value).toBe('');
    expect(text()).not.toContain('Подготовка к первому входу');
    expect(page.fake.typed.map((t) => t.phase)).toEqual(['email']);
  });
});

describe('a slow answer', () => {
  it('says so after 15 s of waiting, in two lines for the password and one for the code', async () => {
    const page = await open_sign_in_page();
    await open_dialog();
    await enter('anna@example.com');
    page.fake.holdWaiting = true;
    await enter('secret', 14_000);
    expect(text()).toContain('Обычно несколько секунд.');
    await pass(1_000);
    expect(dialog()?.querySelector('.auth-step.now small')?.innerHTML).toBe('Apple отвечает дольше обычного.<br>Ждём ещё до 2 минут.');
    page.fake.holdWaiting = false;
    await pass(1_000);
    page.fake.holdWaiting = true;
    await enter('123456', 15_000);
    expect(text()).toContain('Проверяем код');
    expect(dialog()?.querySelector('.auth-step.now small')?.innerHTML).toBe('Apple отвечает дольше обычного.');
  });
});

describe('cancelling and closing', () => {
  it('Escape cancels the sign-in and its session, and tells the session state', async () => {
    const page = await open_sign_in_page();
    await open_dialog();
    await enter('anna@example.com');
    await key('Escape');
    await pass(0);
    expect(dialog()).toBeNull();
    expect(page.backend.calls.filter((c) => c.command === 'apple_login_cancel')).toEqual([{ command: 'apple_login_cancel', args: { sessionId: 1 } }]);
    expect(page.session().loginCancelled).toBe(1);
    expect(events().slice(-1)).toEqual(['cancelled']);
  });

  it('waits at most 20 s for a start that has not answered, and cancels the session it brings', async () => {
    let release!: () => void;
    const page = await open_sign_in_page((fake) => (fake.holdBegin = new Promise<void>((r) => (release = r))));
    await open_dialog();
    await enter('anna@example.com', 0);
    await press('Отмена');
    await pass(19_900, 1_000);
    expect(dialog()).not.toBeNull();
    await pass(200);
    expect(dialog()).toBeNull();
    expect(page.session().loginCancelled).toBe(1);
    page.fake.holdBegin = null;
    release();
    await pass(100);
    expect(page.backend.calls.filter((c) => c.command === 'apple_login_cancel')).toEqual([{ command: 'apple_login_cancel', args: { sessionId: 1 } }]);
    expect(page.fake.status.phase).toBe('cancelled');
    expect(page.fake.typed).toEqual([]);
  });

  type Hold = { step: 'email' | 'password' | 'code'; send: boolean; hold: 'begin' | 'cancel'; by: 'Escape' | 'click'; focus: string; end?: 'answer' | 'limit' };
  it.each<[string, Hold]>([
    ['Escape on «Далее» as it sends the e-mail, the start unanswered', { step: 'email', send: true, hold: 'begin', by: 'Escape', focus: 'Далее', end: 'answer' }],
    ['the same, the start unanswered until the 20 s limit', { step: 'email', send: true, hold: 'begin', by: 'Escape', focus: 'Далее', end: 'limit' }],
    ['«Отмена» clicked as the e-mail is sent, the start unanswered', { step: 'email', send: true, hold: 'begin', by: 'click', focus: 'Отмена', end: 'answer' }],
    ['Escape on «Далее» with the password typed and not sent, the cancel slow', { step: 'password', send: false, hold: 'cancel', by: 'Escape', focus: 'Далее' }],
    ['«Отмена» clicked in the password step, the cancel slow', { step: 'password', send: false, hold: 'cancel', by: 'click', focus: 'Отмена' }],
    ['Escape on «Войти» with the code typed and not sent, the cancel slow', { step: 'code', send: false, hold: 'cancel', by: 'Escape', focus: 'Войти' }],
    ['«Отмена» clicked in the code step, the cancel slow', { step: 'code', send: false, hold: 'cancel', by: 'click', focus: 'Отмена' }],
  ])('%s: the control keeps the focus, unavailable, until the dialog goes, and the plaque takes it then', async (_, c) => {
    // The fault: the cancel emptied the field and ended the sending at once, which disabled «Далее»
    // for as long as the cancel took; WebKit dropped its focus to the page's body, the dialog still shown.
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    const page = await open_sign_in_page();
    const plaque = await open_dialog_from_the_plaque();
    if (c.step !== 'email') await enter('anna@example.com');
    if (c.step === 'code') await enter('secret');
    if (c.hold === 'begin') page.fake.holdBegin = held;
    else page.fake.holdCancel = held;
    type_in(c.step === 'email' ? 'anna@example.com' : c.step === 'password' ? 'secret' : '123456');
    const next = button(c.step === 'code' ? 'Войти' : 'Далее', dialog()!)!;
    act(() => next.focus());
    if (c.send) await press(next.textContent!.trim());
    const cancel = async () => {
      if (c.by === 'Escape') return key('Escape');
      const cancelButton = button('Отмена', dialog()!)!;
      act(() => {
        cancelButton.focus();
        cancelButton.click();
      });
      await pass(0);
    };
    await cancel();
    const focus = () => {
      const el = document.activeElement as HTMLButtonElement;
      return { name: el.textContent?.trim(), inDialog: !!dialog()?.contains(el), disabled: el.disabled, unavailable: el.getAttribute('aria-disabled') };
    };
    const seen = [focus()];
    await pass(1_000);
    seen.push(focus());
    // Pressed again meanwhile: nothing more is cancelled, and the focus stays.
    await cancel();
    await pass(5_000);
    seen.push(focus());
    expect(seen).toEqual([0, 1, 6].map(() => ({ name: c.focus, inDialog: true, disabled: false, unavailable: 'true' })));
    expect(field()?.value).toBe('');
    if (c.end === 'limit') await pass(14_100, 1_000);
    else release();
    await pass(100);
    expect(dialog()).toBeNull();
    expect(document.activeElement).toBe(plaque);
    expect(page.session().loginCancelled).toBe(1);
    release();
    await pass(100);
    expect(page.backend.calls.filter((call) => call.command === 'apple_login_cancel')).toEqual([{ command: 'apple_login_cancel', args: { sessionId: 1 } }]);
  });

  it.each([
    ['«Отмена» clicked', 'click'],
    ['Escape on «Отмена»', 'Escape'],
  ])('%s while the password waits for the preparation: «Отмена» keeps the focus until the dialog goes, and nothing is sent', async (_, by) => {
    // The fault: the cancel ended the wait at once, and the form came back in its place for as
    // long as the cancel took, the focus dropped with the wait's «Отмена».
    const running = { state: 'running' as const, done: 10_000_000, total: 80_400_000, attempt: 0, retryIn: 0, reason: null };
    let release!: () => void;
    const page = await open_sign_in_page((fake) => (fake.prepare = { ...running }));
    const plaque = await open_dialog_from_the_plaque();
    await enter('anna@example.com');
    await enter('secret', 600);
    expect(text()).toContain('Подготовка к первому входу');
    page.fake.holdCancel = new Promise<void>((resolve) => (release = resolve));
    const cancel = button('Отмена', dialog()!)!;
    act(() => cancel.focus());
    if (by === 'Escape') await key('Escape');
    else click(cancel);
    await pass(0);
    // The preparation ends while the cancel runs: the password it held is not sent.
    page.fake.prepare = { ...running, state: 'ready', done: running.total };
    await pass(1_000);
    expect([document.activeElement === cancel, cancel.isConnected, cancel.disabled, cancel.getAttribute('aria-disabled')]).toEqual([true, true, false, 'true']);
    expect(text()).toContain('Подготовка к первому входу');
    release();
    await pass(100);
    expect(dialog()).toBeNull();
    expect(document.activeElement).toBe(plaque);
    expect(page.fake.typed.map((t) => t.phase)).toEqual(['email']);
    expect(events()).not.toContain('prepare_ready');
  });

  it('«Повторить» of a failed preparation while the sign-in is cancelled keeps the focus, unavailable, and sends nothing', async () => {
    // The fault: the retry stayed live while the cancel ran, and a press asked the preparation to
    // start again for a sign-in that was going away.
    const failed = { state: 'failed' as const, done: 10_000_000, total: 80_400_000, attempt: 1, retryIn: 0, reason: 'network' };
    let release!: () => void;
    const page = await open_sign_in_page((fake) => (fake.prepare = { ...failed }));
    await open_dialog();
    await enter('anna@example.com');
    await enter('secret', 600);
    const retry = button('Повторить', dialog()!)!;
    page.fake.holdCancel = new Promise<void>((resolve) => (release = resolve));
    act(() => retry.focus());
    await key('Escape');
    click(retry);
    await pass(1_000);
    expect([document.activeElement === retry, retry.disabled, retry.getAttribute('aria-disabled')]).toEqual([true, false, 'true']);
    expect(page.backend.commands()).not.toContain('login_prepare_retry');
    expect(events()).not.toContain('retry');
    release();
    await pass(100);
    expect(dialog()).toBeNull();
  });

  it.each([
    ['the sign-in is under another Apple ID', 'boris@example.com', 'b', false],
    ['the account cannot be read', 'anna@example.com', 'secret', true],
  ])('Escape while the account is read after a success closes the dialog for good: %s', async (_, email, password, refused) => {
    // The fault: the success's read of the account went on after the cancel, and its answer opened
    // the dialog again with an error.
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    const page = await open_sign_in_page((fake) => fake.identities.push({ email: 'boris@example.com', password: 'b', dsid: '777', emailHash: 'hash-boris' }));
    await request(page, ANNA);
    await enter(email);
    await enter(password);
    page.backend.handle('apple_account', async () => {
      await held;
      if (refused) throw new Refusal({ code: 'tool_failed', message: 'Не удалось прочитать аккаунт.' });
      return { ...page.fake.account };
    });
    await enter('123456');
    expect(lead()?.textContent).toBe('Вход выполнен. Проверяем аккаунт…');
    await key('Escape');
    expect(dialog()).toBeNull();
    release();
    await pass(1_000);
    expect(dialog()).toBeNull();
    expect(events()).not.toContain('wrong_account');
  });

  it('a sign-in that succeeds while its cancel runs shows its account once the cancel has answered', async () => {
    // The fault: no read followed the cancel, and the plaque went without the account the tool had
    // signed in until the window next took the focus.
    let release!: () => void;
    const page = await open_sign_in_page();
    await open_dialog();
    await enter('anna@example.com');
    await enter('secret');
    await enter('123456', 0);
    // The tool signs in, and the page has not read the status since.
    page.fake.handlers().apple_login_status!({});
    expect(page.fake.status.phase).toBe('success');
    page.fake.holdCancel = new Promise<void>((resolve) => (release = resolve));
    await key('Escape');
    const reads = () => page.backend.commands().filter((c) => c === 'apple_account').length;
    const before = reads();
    await pass(1_000);
    expect([dialog() !== null, reads(), page.session().account?.available]).toEqual([true, before, false]);
    release();
    await pass(100);
    expect(dialog()).toBeNull();
    expect(reads()).toBe(before + 1);
    expect(page.session().account?.email).toBe('anna@example.com');
    expect(document.querySelector('.qd-plaque')?.classList.contains('empty')).toBe(false);
  });

  it('a silent close leaves the cancel count alone, a plain one adds to it, and a close without a dialog answers at once', async () => {
    const page = await open_sign_in_page();
    let closed = 0;
    for (const [silent, count] of [
      [true, 0],
      [false, 1],
    ] as const) {
      await open_dialog();
      await enter('anna@example.com');
      act(() => void page.session().closeLogin(silent).then(() => closed++));
      await pass(100);
      expect(dialog()).toBeNull();
      expect(page.session().loginCancelled).toBe(count);
    }
    act(() => void page.session().closeLogin().then(() => closed++));
    await pass(0);
    expect(closed).toBe(3);
    expect(page.session().loginCancelled).toBe(1);
  });

  it('drops a sign-in request still pending when a close request comes', async () => {
    let answer!: (account: unknown) => void;
    const page = await open_sign_in_page(() => {}, { apple_account: () => new Promise((r) => (answer = r)) });
    act(() => page.session().requestLogin(null));
    act(() => void page.session().closeLogin());
    answer({ available: false, email: null, dsid: null, emailHash: null });
    await pass(100);
    expect(dialog()).toBeNull();
  });
});

describe('the alert under the plaque', () => {
  // A sign-in opened and given up took the missing App Store tool's notice away for good.
  it.each([
    ['missing_tool', 'it stays: only an installation and a restart mend it', true],
    ['unsuitable_tool', 'it stays: the same for a tool that takes none of our command lines', true],
    ['account_status', 'a passing failure gives way to the new sign-in', false],
  ])('an account read refused with %s, then a sign-in given up: %s', async (code, _why, kept) => {
    const message = `Отказ с кодом ${code}.`;
    await open_sign_in_page(() => {}, {
      apple_account: () => {
        throw new Refusal({ code, message });
      },
    });
    const alert = () => document.querySelector('.connection-warning.error[role="alert"]')?.textContent ?? null;
    expect(alert()).toBe(message);
    await open_dialog();
    expect(alert()).toBe(kept ? message : null);
    await key('Escape');
    await pass(0);
    expect(dialog()).toBeNull();
    expect(alert()).toBe(kept ? message : null);
  });
});

describe('requests of other screens', () => {
  it('opens a sign-in asked for during an account read once the read is over, and one asked while busy once not busy', async () => {
    let answer!: (account: unknown) => void;
    const page = await open_sign_in_page(() => {}, { apple_account: () => new Promise((r) => (answer = r)) });
    await request(page, ANNA);
    expect(dialog()).toBeNull();
    answer({ available: false, email: null, dsid: null, emailHash: null });
    await pass(50);
    expect(field()?.value).toBe('anna@example.com');
    await press('Отмена');

    act(() => page.session().setBusy(true));
    await request(page, null);
    expect(dialog()).toBeNull();
    act(() => page.session().setBusy(false));
    await pass(50);
    expect(dialog()).not.toBeNull();
    expect(lead()?.textContent).toBe('Войдите в аккаунт, под которым были куплены приложения.');
  });

  it('serves a request made while the dialog is open after it closed, with the last expected account', async () => {
    const page = await open_sign_in_page();
    await open_dialog();
    await request(page, { ...ANNA, email: 'old@example.com' });
    await request(page, ANNA);
    expect(field()?.value).toBe('');
    await press('Отмена');
    await pass(50);
    expect(field()?.value).toBe('anna@example.com');
  });

  it('refuses a logout while the dialog is open or a transfer works, and logs out otherwise', async () => {
    const page = await open_sign_in_page((fake) => (fake.account = { available: true, email: 'anna@example.com', dsid: '1', emailHash: 'h' }));
    const answers: boolean[] = [];
    const ask = async (deleteFiles = false) => {
      act(() => void page.session().requestLogout(deleteFiles).then((r) => answers.push(r)));
      await pass(50);
    };
    await request(page, null);
    await ask();
    await press('Отмена');
    act(() => page.session().setBusy(true));
    await ask();
    act(() => page.session().setBusy(false));
    expect(page.backend.commands()).not.toContain('apple_logout');
    await ask(true);
    expect(answers).toEqual([false, false, true]);
    expect(page.backend.calls.filter((c) => c.command === 'apple_logout')).toEqual([{ command: 'apple_logout', args: { deletePackages: true } }]);
    expect(page.session().account?.available).toBe(false);
  });

  it('reads the account again on window focus and on a changed-account event, but not while busy', async () => {
    const page = await open_sign_in_page();
    const reads = () => page.backend.commands().filter((c) => c === 'apple_account').length;
    expect(reads()).toBe(1);
    act(() => void window.dispatchEvent(new Event('focus')));
    act(() => void window.dispatchEvent(new Event('quindal-account-changed')));
    await pass(50);
    expect(reads()).toBe(3);
    act(() => page.session().setBusy(true));
    await pass(0);
    act(() => void window.dispatchEvent(new Event('blur')));
    act(() => void window.dispatchEvent(new Event('focus')));
    await pass(50);
    expect(reads()).toBe(3);
  });
});

describe('the diagnostics view', () => {
  it('opens at the tenth click within 4 s, tells no typed value, and Escape closes only it', async () => {
    const page = await open_sign_in_page();
    await open_dialog();
    await enter('anna@example.com');
    type_in('secret-password');
    const clickLead = () => act(() => lead()!.click());
    for (let i = 0; i < 9; i++) clickLead();
    await pass(4_000);
    clickLead(); // the nine before are older than 4 s now
    await pass(50);
    expect(dialog()?.querySelector('#apple-auth-diag-text')).toBeNull();
    for (let i = 0; i < 9; i++) clickLead();
    await pass(50);
    const block = dialog()?.querySelector('#apple-auth-diag-text');
    expect(block?.textContent).toBe(
      'Окно: шаг password, сеанс 1, занято false, отправка false, проверка false, сохранение настройки false, отмена false, есть значение true\n' +
        'Программа: шаг password, сеанс 1, «Введите пароль Apple Account.»\n\n' +
        'Ответа инструмента нет: вход не запускался, был отменён или ещё идёт.',
    );
    expect(document.activeElement?.textContent).toBe('Скопировать');
    await key('Escape');
    expect(dialog()?.querySelector('#apple-auth-diag-text')).toBeNull();
    expect(field()?.value).toBe('secret-password');
    expect(JSON.stringify(events())).not.toContain('secret');
    expect(page.backend.commands()).not.toContain('apple_login_cancel');
  });
});

describe('the dialog', () => {
  it('is a labelled modal that keeps Tab inside and focuses the field', async () => {
    await open_sign_in_page();
    await open_dialog();
    const box = dialog()!;
    expect(box.getAttribute('aria-modal')).toBe('true');
    expect(document.getElementById(box.getAttribute('aria-labelledby')!)?.textContent).toBe('Вход в Apple ID');
    expect(box.getAttribute('aria-describedby')).toBe('apple-auth-lead');
    expect(document.activeElement).toBe(field());
    const last = [...box.querySelectorAll<HTMLElement>('button, input')].filter((el) => !(el as HTMLButtonElement).disabled).pop()!;
    act(() => last.focus());
    await key('Tab');
    expect(document.activeElement).toBe(field());
    await key('Tab', true);
    expect(document.activeElement).toBe(last);
  });

  it('while it waits, the step under way holds the focus, follows the steps and says them', async () => {
    // The fault: the focus fell to the page's body as the form gave way to the waiting step, with
    // no ring and nothing for a second Enter; given to «Отмена», that Enter would cancel.
    const running = { state: 'running' as const, done: 10_000_000, total: 80_400_000, attempt: 0, retryIn: 0, reason: null };
    const page = await open_sign_in_page((fake) => (fake.prepare = { ...running }));
    await open_dialog();
    await enter('anna@example.com');
    page.fake.holdWaiting = true;
    await enter('secret', 600);
    const focus = () => {
      const el = document.activeElement as HTMLElement;
      return { text: el.textContent, role: el.getAttribute('role'), tabindex: el.getAttribute('tabindex'), inDialog: dialog()!.contains(el) };
    };
    const seen = [focus()];
    page.fake.prepare = { ...running, state: 'ready', done: running.total };
    await pass(2_000);
    seen.push(focus());
    expect(seen).toEqual([
      { text: 'Подготовка к первому входу', role: 'status', tabindex: '-1', inDialog: true },
      { text: 'Проверяем пароль у Apple', role: 'status', tabindex: '-1', inDialog: true },
    ]);
    // Tab and Shift+Tab go on to the dialog's one control, «Отмена».
    await key('Tab');
    expect(document.activeElement).toBe(button('Отмена', dialog()!));
    await key('Tab', true);
    expect(document.activeElement).toBe(button('Отмена', dialog()!));
    expect(page.backend.commands()).not.toContain('apple_login_cancel');
  });

  it('after a success, its words hold the focus while the account is read, and the plaque takes it back showing the account', async () => {
    // The fault: «Вход выполнен. Проверяем аккаунт…» came with nothing holding the focus, which fell
    // to the page's body with the last step until the account was read.
    let release!: () => void;
    const page = await open_sign_in_page();
    const plaque = await open_dialog_from_the_plaque();
    await enter('anna@example.com');
    await enter('secret');
    page.fake.holdAccount = new Promise<void>((resolve) => (release = resolve));
    await enter('123456');
    const el = document.activeElement as HTMLElement;
    // The attribute itself: happy-dom reports tabIndex -1 for a span without it, and focuses such a
    // span where WebKit does not.
    expect({ text: el.textContent, role: el.getAttribute('role'), tabindex: el.getAttribute('tabindex'), inDialog: !!dialog()?.contains(el) }).toEqual({
      text: 'Вход выполнен. Проверяем аккаунт…',
      role: 'status',
      tabindex: '-1',
      inDialog: true,
    });
    release();
    await pass(100);
    expect(dialog()).toBeNull();
    expect(document.activeElement).toBe(plaque);
    expect(plaque.textContent).toContain('anna@example.com');
  });

  it('draws the lead for an expected account by what is known of it', async () => {
    const page = await open_sign_in_page();
    const cases = [
      [{ ...ANNA, email: null, emailMasked: 'a***@example.com', emailAliases: ['anna@old.example'] }, 'Нужен Apple ID a***@example.com или anna@old.example.Он может отличаться от аккаунта iCloud на телефоне.'],
      [{ dsid: '10000042', emailHash: null, emailMasked: 'a***@x.ru', email: null, emailAliases: ['b***@y.ru'], emailAmbiguous: true as const }, 'В покупках нужного Apple ID встречаются адреса a***@x.ru и b***@y.ru.Почта могла смениться: войдите по текущей.'],
      [{ dsid: '10000042', emailHash: null, emailMasked: null, email: null }, 'Почта нужного Apple ID неизвестна.Он может отличаться от аккаунта iCloud на телефоне.'],
    ] as const;
    for (const [expected, expectedLead] of cases) {
      await request(page, expected as AppAccount);
      expect(lead()?.textContent).toBe(expectedLead);
      await press('Отмена');
      await pass(50);
    }
    await request(page, cases[2][0] as AppAccount);
    expect(text()).toContain('Почту можно поискать на iPhone с этими покупками: App Store → значок профиля.');
    expect(text()).toContain('Номер аккаунта: …0042.');
    expect(text()).toContain('Сверить вход с ним не получится: с телефона известен только номер.');
    expect(field()?.placeholder).toBe('name@example.com');
  });
});

describe('going back a step', () => {
  it('"Изменить" drops the running session, keeps the e-mail typed, and the next value starts a new session', async () => {
    const page = await open_sign_in_page();
    await open_dialog();
    await enter('anna@example.com');
    await press('Изменить');
    expect(page.backend.calls.filter((c) => c.command === 'apple_login_cancel')).toEqual([{ command: 'apple_login_cancel', args: { sessionId: 1 } }]);
    expect(field()?.value).toBe('anna@example.com');
    await enter('anna@example.com');
    await enter('secret');
    expect(page.fake.typed.map((t) => t.sessionId)).toEqual([1, 2, 2]);
    expect(title()).toBe('Подтвердите вход');
    expect(events()).toContain('email_edit');
  });

  it('a refused code offers to type the password again, in a new session', async () => {
    const page = await open_sign_in_page();
    await open_dialog();
    await enter('anna@example.com');
    await enter('secret');
    await enter('000000');
    expect(title()).toBe('Подтвердите вход');
    expect(text()).toContain('Код не подошёл. Введите новый код.');
    expect(events().slice(-2)).toEqual(['code_sent', 'code_wrong']);
    await press('введите пароль заново');
    expect(field()?.type).toBe('password');
    await enter('secret');
    expect(page.fake.typed.map((t) => `${t.sessionId} ${t.phase}`)).toEqual(['1 email', '1 password', '1 code', '2 email', '2 password']);
  });
});


describe('a read of the account that a window focus starts', () => {
  // As a browser presses a focused button on Enter: its click, unless the key was taken.
  const enter_on = (el: HTMLElement) =>
    act(() => {
      el.focus();
      if (el.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }))) el.click();
    });
  const plaque = () => document.querySelector<HTMLElement>('.qd-plaque')!;
  const add_row = async () => {
    click(plaque());
    await pass(0);
    return document.querySelector<HTMLElement>('.qd-addrow')!;
  };
  const signed_in = (fake: { account: unknown }) => (fake.account = { available: true, email: 'anna@example.com', dsid: '10000042', emailHash: 'hash-anna' });

  it.each([
    ['a click on «Войти в Apple ID»', () => {}, async () => click(plaque()), 'Вход в Apple ID'],
    ['Enter on «Войти в Apple ID»', () => {}, async () => enter_on(plaque()), 'Вход в Apple ID'],
    ['a click on the menu\'s «Добавить Apple ID»', signed_in, async () => click(await add_row()), 'Вход в Apple ID'],
    ['Enter on the menu\'s «Добавить Apple ID»', signed_in, async () => enter_on(await add_row()), 'Вход в Apple ID'],
  ])('opens the sign-in on %s while the read waits', async (_, steer, act_on, heading) => {
    // The fault: every focus of the window read the account again and, until the tool answered,
    // the plaque refused presses and nothing remembered them, so a click that brought the window
    // the focus was lost.
    let release!: () => void;
    const page = await open_sign_in_page(steer);
    page.fake.holdAccount = new Promise((resolve) => (release = resolve));
    act(() => void window.dispatchEvent(new Event('focus')));
    await pass(0);
    expect(page.backend.commands().filter((c) => c === 'apple_account')).toHaveLength(2);
    // Nothing on the plaque tells of a wait the person did not ask for.
    expect.soft(plaque().getAttribute('aria-disabled')).toBeNull();
    expect.soft(plaque().querySelector('.qd-spin')).toBeNull();
    await act_on();
    await pass(0);
    expect(title()).toBe(heading);
    release();
    await pass(50);
    expect(title()).toBe(heading);
  });

  it('reads once for each return of the keyboard, though the window tells the page of it twice', async () => {
    // The fault: WebKitGTK's page hears two focus events, with no blur between, for one return of
    // the keyboard, and each had the App Store tool asked for the account.
    const page = await open_sign_in_page();
    const reads = () => page.backend.commands().filter((c) => c === 'apple_account').length;
    const tell = (...names: string[]) =>
      act(() => {
        for (const name of names) window.dispatchEvent(new Event(name));
      });
    let release!: () => void;
    page.fake.holdAccount = new Promise((resolve) => (release = resolve));
    expect(reads()).toBe(1);
    tell('blur', 'focus', 'focus');
    await pass(0);
    expect(reads()).toBe(2);
    // Back again while that read still waits: the account may have changed since it was asked.
    tell('blur', 'focus', 'focus');
    await pass(0);
    expect(reads()).toBe(3);
    release();
    await pass(50);
    tell('focus');
    await pass(0);
    expect(reads()).toBe(3);
    tell('blur', 'focus');
    await pass(0);
    expect(reads()).toBe(4);
  });

  it('lets «Войти заново» after a sign-in under another Apple ID start again while the read waits', async () => {
    const page = await open_sign_in_page((fake) => fake.identities.push({ email: 'boris@example.com', password: 'b', dsid: '777', emailHash: 'hash-boris' }));
    await request(page, ANNA);
    await enter('boris@example.com');
    await enter('b');
    await enter('123456');
    expect(title()).toBe('Нужен другой вход');
    let release!: () => void;
    page.fake.holdAccount = new Promise((resolve) => (release = resolve));
    act(() => void window.dispatchEvent(new Event('focus')));
    await pass(0);
    expect([button('Войти заново')?.disabled, button('Войти заново')?.getAttribute('aria-disabled')]).toEqual([false, null]);
    await press('Войти заново');
    expect(title()).toBe('Вход в Apple ID');
    release();
    await pass(50);
  });

  it('signs out while the read waits, and its late answer does not sign the person in again', async () => {
    const page = await open_sign_in_page(signed_in);
    // The focus's read waits and answers as the account stood when it was asked; later reads answer at once.
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    let reads = 0;
    page.backend.handle('apple_account', () => {
      const then = { ...page.fake.account };
      return ++reads === 1 ? held.then(() => then) : then;
    });
    act(() => void window.dispatchEvent(new Event('focus')));
    await pass(0);
    click(plaque());
    await pass(0);
    click(document.querySelector('.qd-exit'));
    await pass(0);
    await press('Выйти');
    await pass(50);
    expect(page.backend.commands()).toContain('apple_logout');
    expect(plaque().classList.contains('empty')).toBe(true);
    release();
    await pass(50);
    expect(reads).toBe(2);
    expect(plaque().classList.contains('empty')).toBe(true);
    expect(page.session().account?.available).toBe(false);
  });

  it('shows no read begun before a sign-out, though it answers before the read the sign-out started', async () => {
    // The fault: without the sign-out's own turn, the focus's read, begun while Anna was signed in,
    // was shown when it answered first, and the plaque signed her in again until the change's read came.
    const page = await open_sign_in_page(signed_in);
    // Each read waits for its own release and answers as the account stood when it was asked.
    const releases: Array<() => void> = [];
    page.backend.handle('apple_account', () => {
      const then = { ...page.fake.account };
      return new Promise((resolve) => releases.push(() => resolve(then)));
    });
    act(() => void window.dispatchEvent(new Event('focus')));
    await pass(0);
    click(plaque());
    await pass(0);
    click(document.querySelector('.qd-exit'));
    await pass(0);
    await press('Выйти');
    await pass(50);
    expect(page.backend.commands()).toContain('apple_logout');
    // The focus's read and the read the change of account started.
    expect(releases).toHaveLength(2);
    expect(plaque().classList.contains('empty')).toBe(true);
    const [focus_read, change_read] = releases as [() => void, () => void];
    focus_read();
    await pass(50);
    expect(plaque().classList.contains('empty')).toBe(true);
    expect(page.session().account?.available).toBe(false);
    change_read();
    await pass(50);
    expect(plaque().classList.contains('empty')).toBe(true);
    expect(page.session().account?.available).toBe(false);
  });
});

describe('the dialog\'s «Выйти после установки»', () => {
  it('holding the focus as a transfer takes up again, it stays enabled, and a press meanwhile changes nothing', async () => {
    // The fault: the box was disabled while a transfer worked, which dropped its focus to the page's body.
    const page = await open_sign_in_page();
    await open_dialog();
    const box = () => document.querySelector<HTMLInputElement>('.apple-auth-dialog .auth-check input')!;
    act(() => box().focus());
    const before = box().checked;
    act(() => page.session().setBusy(true));
    await pass(0);
    expect([box().disabled, box().getAttribute('aria-disabled'), document.activeElement]).toEqual([false, 'true', box()]);
    click(box());
    await pass(0);
    expect(box().checked).toBe(before);
    expect(page.backend.commands()).not.toContain('set_logout_preference');
    act(() => page.session().setBusy(false));
    await pass(0);
    expect(box().getAttribute('aria-disabled')).toBeNull();
  });

  it('stays enabled while its change is saved, and a press meanwhile changes nothing', async () => {
    const page = await open_sign_in_page();
    let saved = (): void => undefined;
    page.backend.handle('set_logout_preference', () => new Promise<null>((done) => (saved = () => done(null))));
    await open_dialog();
    const box = () => document.querySelector<HTMLInputElement>('.apple-auth-dialog .auth-check input')!;
    const before = box().checked;
    click(box());
    await pass(0);
    // Unavailable, yet not disabled, which would drop the focus to the page's body.
    expect([box().disabled, box().getAttribute('aria-disabled')]).toEqual([false, 'true']);
    const during = box().checked;
    click(box());
    await pass(0);
    expect(box().checked).toBe(during);
    expect(page.backend.commands().filter((c) => c === 'set_logout_preference').length).toBe(1);
    saved();
    await pass(0);
    expect([box().getAttribute('aria-disabled'), box().checked]).toEqual([null, !before]);
  });
});

// The fault: a view that took the focus in an effect after the frame drew that frame with the
// focus still on the control the person had left.
describe('the focus given in the drawing that shows its control', () => {
  it('the diagnostics view: its «Скопировать», from the field that held the focus', async () => {
    await open_sign_in_page();
    await open_dialog();
    await enter('anna@example.com');
    type_in('secret-password');
    for (let i = 0; i < 9; i++) act(() => lead()!.click());
    expect(document.activeElement).toBe(field());
    const now = await focus_before_the_frame(() => lead()!.click());
    expect(now).toBe([...dialog()!.querySelectorAll('.apple-auth-diag button')].find((b) => b.textContent === 'Скопировать'));
  });
});
