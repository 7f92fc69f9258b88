import { act } from 'preact/test-utils';
import { afterEach, expect, it, vi } from 'vitest';
import { click } from '../../tests/support/render';
import { dialog, enter, field, open_sign_in_page, title } from '../../tests/support/signin_page';
import { SignInDialog } from './SignInPanel';

afterEach(() => {
  vi.useRealTimers();
});

it('the dialog is fetched when a sign-in first opens, then draws and goes on as before', async () => {
  const page = await open_sign_in_page(() => {}, {}, { dialogAtHand: false });
  click(document.querySelector('.qd-plaque'));
  // Opened, but its script has not come yet.
  expect(page.session().authenticating).toBe(true);
  expect(dialog()).toBeNull();

  await act(async () => {
    await SignInDialog.load();
  });
  expect(title()).toBe('Вход в Apple ID');
  await enter('anna@example.com');
  expect(page.backend.commands()).toContain('apple_login_begin');
  expect(field()?.type).toBe('password');
});
