// The sign-in's own texts and the two checks of what is typed.
import { account_emails, type AppAccount } from '../accounts/purchase_accounts';

export const START_FAILED_TEXT = 'Не удалось начать вход. Попробуйте ещё раз.';
export const METADATA_ONLY_TEXT =
  'В метаданных есть только ID аккаунта. Этот вход не позволяет его сверить. Обновите список приложений после проверки на телефоне.';
export const NOT_CONFIRMED_TEXT = 'Не удалось подтвердить сохранённый вход. Попробуйте ещё раз.';
export const CYRILLIC_TEXT = 'Есть русские буквы. Переключите раскладку на английскую.';
export const PASSWORD_RESET_SITE = 'iforgot.apple.com';
export const SAMPLE_EMAIL = 'name@example.com';
export const NO_TOOL_ANSWER_TEXT = 'Ответа инструмента нет: вход не запускался, был отменён или ещё идёт.';
export const PASSWORD_NOT_KEPT_TEXT = 'Пароль не сохраняется';

/** "a, b или c"; a single entry alone. */
export function join_alternatives(items: readonly string[], last: string): string {
  if (items.length <= 1) return items[0] ?? '';
  return `${items.slice(0, -1).join(', ')}${last}${items[items.length - 1]}`;
}

/** Why a sign-in under another Apple ID cannot be used; also shown by the journal. */
export function wrong_account_text(email: string | null | undefined, expected: AppAccount | null | undefined): string {
  const first = email ? `Вы вошли в ${email}.` : 'Вход выполнен с другой почтой.';
  const emails = account_emails(expected);
  const joined = join_alternatives(emails, ' или ');
  const second =
    emails.length === 0
      ? 'Нужен Apple ID с другой почтой.'
      : expected?.emailAmbiguous
        ? `Нужен Apple ID, под которым покупали. В его покупках встречаются адреса ${joined}.`
        : `Нужен Apple ID ${joined}.`;
  return [first, second, 'Возможно, у владельца два Apple ID или почта менялась.'].join('\n');
}

export const has_cyrillic = (text: string) => /[а-яё]/i.test(text);

export function is_other_address(input: string, expected: string | null | undefined): boolean {
  if (!expected) return false;
  const typed = input.trim().toLowerCase();
  return typed.includes('@') && typed !== expected.trim().toLowerCase();
}

const REASON_TITLES: Readonly<Record<string, string>> = {
  wrong_account: 'Нужен другой вход',
  apple_limit: 'Apple временно ограничила попытки',
  account_locked: 'Этот Apple ID заблокирован',
  apple_no_answer: 'Apple не отвечает',
  keychain_failed: 'Вход не сохранился',
  code_wrong: 'Код не подошёл',
};

export function dialog_title(phase: string, reason: string | null | undefined): string {
  if (phase === 'code') return 'Подтвердите вход';
  if (phase === 'error' && reason && REASON_TITLES[reason]) return REASON_TITLES[reason]!;
  return 'Вход в Apple ID';
}

/** No retry helps while Apple limits the attempts or keeps the Apple ID locked. */
export const retry_offered = (reason: string | null | undefined) => reason !== 'apple_limit' && reason !== 'account_locked';

export const is_six_digits = (text: string) => /^[0-9]{6}$/.test(text);
