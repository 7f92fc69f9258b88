import { beforeEach, describe, expect, it } from 'vitest';
import { clear_login_trail, current_login_trail, follow_login_trail, login_failure_event, record_login_event, type LoginEvent } from './login_trail';
import { shorten_email } from './shorten_email';

beforeEach(() => clear_login_trail());

describe('login trail', () => {
  it('drops a repeat of the step just recorded, not a later one', () => {
    record_login_event('window_open', 1);
    record_login_event('window_open', 2);
    record_login_event('email_sent', 3);
    record_login_event('window_open', 4);
    expect(current_login_trail()).toEqual([
      { e: 'window_open', at: 1 },
      { e: 'email_sent', at: 3 },
      { e: 'window_open', at: 4 },
    ]);
  });

  it('keeps the last 120 steps, each change a new list', () => {
    const lists: Array<readonly LoginEvent[]> = [];
    for (let i = 0; i < 130; i++) {
      record_login_event(i % 2 ? 'code_sent' : 'code_asked', i);
      lists.push(current_login_trail());
    }
    const trail = current_login_trail();
    expect(trail).toHaveLength(120);
    expect(trail[0]).toEqual({ e: 'code_asked', at: 10 });
    expect(trail[119]).toEqual({ e: 'code_sent', at: 129 });
    expect(new Set(lists).size).toBe(130);
    expect(lists[0]).toHaveLength(1);
  });

  it('a follower receives only later lists; clearing tells nobody; stopping ends it', () => {
    record_login_event('window_open', 1);
    const seen: Array<readonly LoginEvent[]> = [];
    const stop = follow_login_trail((t) => seen.push(t));
    record_login_event('email_sent', 2);
    clear_login_trail();
    record_login_event('password_sent', 3);
    stop();
    record_login_event('apple_check', 4);
    expect(seen).toEqual([
      [{ e: 'window_open', at: 1 }, { e: 'email_sent', at: 2 }],
      [{ e: 'password_sent', at: 3 }],
    ]);
  });

  it('records with the page clock when no time is given', () => {
    const before = Date.now();
    record_login_event('retry');
    expect(current_login_trail()[0]!.at).toBeGreaterThanOrEqual(before);
  });

  it.each([
    ['code_wrong', 'code_wrong'],
    ['password_wrong', 'password_wrong'],
    ['prepare_failed', 'prepare_failed'],
    ['login_timeout', 'login_failed'],
    ['wrong_account', 'login_failed'],
    [null, 'login_failed'],
  ])('login_failure_event(%s) is %s', (reason, event) => {
    expect(login_failure_event(reason)).toBe(event);
  });
});

describe('shorten_email', () => {
  it.each([
    ['a 40-character address with "@" at 30 keeps 12 at the end, 11 at the start', 'abcdefghijklmnopqrstuvwxyz0123@exampl.ru', 24, 'abcdefghijk…23@exampl.ru'],
    ['24 characters stay', 'abcdefghijklmn@exampl.ru', 24, 'abcdefghijklmn@exampl.ru'],
    ['no "@": 12 at the end', 'abcdefghijklmnopqrstuvwxyz0123', 24, 'abcdefghijk…stuvwxyz0123'],
    ['a long domain keeps at most max − 6 at the end', 'anna.petrova.workmail.2019@example-mail.ru', 24, 'anna.…19@example-mail.ru'],
    ['whole characters, not UTF-16 units', '😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀@x.ru', 24, '😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀…😀😀@x.ru'],
  ])('%s', (_why, text, max, expected) => {
    const out = shorten_email(text, max);
    expect(out).toBe(expected);
    expect(Array.from(out).length).toBeLessThanOrEqual(max);
  });
});
