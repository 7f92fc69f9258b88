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
