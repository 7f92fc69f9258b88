import { describe, expect, it } from 'vitest';
import type { AppAccount } from '../accounts/purchase_accounts';
import { dialog_title, has_cyrillic, is_other_address, wrong_account_text } from './texts';

const account = (fields: Partial<AppAccount>): AppAccount => ({ dsid: '1', emailHash: 'h', emailMasked: null, email: null, ...fields });

describe('wrong_account_text', () => {
  const last = 'Возможно, у владельца два Apple ID или почта менялась.';
  it.each([
    ['the signed-in e-mail and one expected address', 'b@x.ru', account({ email: 'a@x.ru' }), ['Вы вошли в b@x.ru.', 'Нужен Apple ID a@x.ru.', last]],
    ['no signed-in e-mail, three addresses joined with "или"', null, account({ emailMasked: 'a***@x.ru', emailAliases: ['c@y.ru', 'd@z.ru'] }), ['Вход выполнен с другой почтой.', 'Нужен Apple ID a***@x.ru, c@y.ru или d@z.ru.', last]],
    ['an ambiguous account names the addresses of its purchases', 'b@x.ru', account({ emailAmbiguous: true, emailMasked: 'a***@x.ru', emailAliases: ['c@y.ru'] }), ['Вы вошли в b@x.ru.', 'Нужен Apple ID, под которым покупали. В его покупках встречаются адреса a***@x.ru или c@y.ru.', last]],
    ['no address known', 'b@x.ru', account({}), ['Вы вошли в b@x.ru.', 'Нужен Apple ID с другой почтой.', last]],
    ['no expected account at all', 'b@x.ru', null, ['Вы вошли в b@x.ru.', 'Нужен Apple ID с другой почтой.', last]],
  ])('%s', (_why, email, expected, lines) => {
    expect(wrong_account_text(email, expected)).toBe(lines.join('\n'));
  });
});

describe('checks of what is typed', () => {
  it.each([
    ['anna@example.com', false],
    ['аnna@example.com', true], // a Cyrillic "а" among Latin letters
    ['ПАРОЛЬ', true],
    ['ёлка', true],
    ['Ё', true],
    ['pässwörd', false],
  ])('Cyrillic in %j: %s', (text, found) => expect(has_cyrillic(text)).toBe(found));

  it.each([
    ['boris@example.com', 'anna@example.com', true, 'another address'],
    [' ANNA@example.com ', 'anna@example.com', false, 'the same address in other case and spaces'],
    ['boris', 'anna@example.com', false, 'no "@" yet: still typing'],
    ['boris@example.com', null, false, 'no expected e-mail'],
  ])('other address %j vs %j: %s (%s)', (input, expected, other, _why) => expect(is_other_address(input, expected)).toBe(other));
});

describe('dialog_title', () => {
  it.each([
    ['code', null, 'Подтвердите вход'],
    ['error', 'wrong_account', 'Нужен другой вход'],
    ['error', 'code_wrong', 'Код не подошёл'],
    ['error', 'login_timeout', 'Вход в Apple ID'],
    ['error', null, 'Вход в Apple ID'],
    ['email', 'apple_limit', 'Вход в Apple ID'],
  ])('%s with %s: %s', (phase, reason, title) => expect(dialog_title(phase, reason)).toBe(title));
});
