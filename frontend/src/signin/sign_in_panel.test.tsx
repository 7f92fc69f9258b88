import { afterEach, describe, expect, it, vi } from 'vitest';
import { act } from 'preact/test-utils';
import { click } from '../../tests/support/render';
import { button, dialog, enter, events, field, lead, open_sign_in_page, pass, press, text, title, type_in } from '../../tests/support/signin_page';

afterEach(() => {
  vi.useRealTimers();
});

const open_dialog = async () => {
  click(document.querySelector('.qd-plaque'));
  await pass(0);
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
    expect(text()).toMatch(/(20|30) из 80 МБ · (24|37)%/);
    expect(text()).toContain('Скачиваем файлы для связи с Apple,');
    expect(text()).toMatch(/осталось около \d+ с\./);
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
