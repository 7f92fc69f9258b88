import { describe, expect, it } from 'vitest';
import { code_message, code_title, finished_step_time, last_step_time, shown_code, step_lines, step_size_text, store_hint_codes, type MessageContext } from './messages';
import { item, run, step } from './test_records';

describe('code_message', () => {
  const none: MessageContext = {};
  type Case = [string, string | null, MessageContext, string, string[]];
  const cases: Case[] = [
    ['purchase_account_mismatch', 'failed', { buy: 'a***a@x.ru', use: 'b@x.ru', buySure: false }, 'Куплено под другим Apple ID', [
      'Приложение куплено под другим Apple ID (по данным телефона — a***a@x.ru), а ставили под b@x.ru.',
      'Войдите в Apple ID покупки и повторите.',
    ]],
    ['purchase_account_mismatch', 'failed', { use: 'b@x.ru' }, 'Куплено под другим Apple ID', [
      'Приложение куплено под другим Apple ID, а ставили под b@x.ru.',
      'Войдите в Apple ID покупки и повторите.',
    ]],
    ['purchase_account_mismatch', 'failed', { buy: 'a@x.ru', buySure: true, use: 'b@x.ru', source: 'iPhone Анны' }, 'Куплено под другим Apple ID', [
      'На iPhone Анны приложение скачано под a@x.ru, а ставили под b@x.ru.',
      'Войдите в a@x.ru и повторите.',
    ]],
    ['purchase_account_mismatch', 'failed', { buy: 'a@x.ru', buySure: true, use: 'b@x.ru' }, 'Куплено под другим Apple ID', [
      'На этом iPhone приложение скачано под a@x.ru, а ставили под b@x.ru.',
      'Войдите в a@x.ru и повторите.',
    ]],
    ['purchase_account_mismatch', 'failed', none, 'Куплено под другим Apple ID', [
      'Скорее всего, приложение куплено под другим Apple ID.',
      'Войдите в Apple ID покупки и повторите.',
    ]],
    ['purchase_refused', 'failed', none, 'Покупка не выдаётся', [
      'Apple не выдала приложение тому же Apple ID, под которым его скачивали.',
      'Покупку, вероятно, отменили или приложение сняли с продажи.',
    ]],
    ['purchase_unverified', 'failed', { use: 'b@x.ru' }, 'Нет права на скачивание', [
      'Apple не выдала приложение b@x.ru.',
      'Сверить вход с аккаунтом покупки не удалось: возможно, приложение куплено под другим Apple ID.',
    ]],
    ['purchase_unverified', 'failed', none, 'Нет права на скачивание', [
      'Apple не выдала приложение этому Apple ID.',
      'Сверить вход с аккаунтом покупки не удалось: возможно, приложение куплено под другим Apple ID.',
    ]],
    ['app_not_available', 'failed', { stub: true }, 'Apple не выдала', [
      'Apple не выдала приложение этому Apple ID, заглушка осталась на телефоне.',
      'Возможно, оно недоступно этому аккаунту или нет права на скачивание.',
      'Поставить можно файлом из библиотеки, если он там есть.',
    ]],
    ['', 'unavailable', none, 'Apple не выдала', [
      'Apple не выдала приложение этому Apple ID.',
      'Возможно, оно недоступно этому аккаунту или нет права на скачивание.',
      'Поставить можно файлом из библиотеки, если он там есть.',
    ]],
    ['signature_rejected', 'failed', none, 'iPhone не принял подпись', ['iPhone не подтвердил подпись или право на эту копию.', 'Скачайте её заново и повторите.']],
    ['install_interrupted', 'failed', none, 'Передача оборвалась', ['Передача файла на iPhone оборвалась, хотя телефон оставался подключён.', 'Повторите установку.']],
    ['app_delisted', 'failed', none, 'Нет в App Store', ['Приложения нет в App Store, и Apple не выдала его этому Apple ID.', 'Поставить можно только из библиотеки, если файл там есть.']],
    ['version_unavailable', 'failed', none, 'Версия не выдаётся', ['Apple больше не выдаёт эту версию приложения этому Apple ID.']],
    ['device_disconnected', 'failed', none, 'Телефон отключился', ['Связь с iPhone пропала во время установки.', 'Проверьте кабель и нажмите «Доверять» на телефоне.']],
    ['device_disconnected', 'failed', { laterAttempt: 3 }, 'Телефон отключился', [
      'Связь с iPhone пропала во время установки.',
      'Проверьте кабель и нажмите «Доверять» на телефоне. В попытке 3 приложение установилось.',
    ]],
    ['install_not_verified', 'failed', none, 'Не найдено на телефоне', ['Установка закончилась без ошибки, но на iPhone приложения нет.', 'Мы не считаем это успехом. Попробуйте ещё раз.']],
    ['device_storage_full', 'failed', none, 'Не хватило места', ['На iPhone не хватило свободного места.', 'Освободите место и повторите.']],
    ['package_mismatch', 'failed', none, 'Не тот файл', ['Файл не подходит к приложению на iPhone.', 'Скачайте его заново или возьмите из библиотеки.']],
    ['incompatible_os', 'failed', none, 'Не подходит к iOS', ['Эта версия приложения не подходит к этому iPhone или его версии iOS.']],
    ['device_locked', 'failed', none, 'iPhone заблокирован', ['Во время установки iPhone был заблокирован.', 'Разблокируйте его и повторите.']],
    ['not_confirmed', 'failed', none, 'Итог не подтверждён', ['Программа не узнала, чем закончилась установка.', 'Проверьте iPhone перед повтором.']],
    ['not_confirmed', 'failed', { stop: { code: 'app_closed' } }, 'Итог не подтверждён', [
      'Программа не узнала, чем закончилась установка.',
      'Причина остановки: программу закрыли.',
      'Проверьте iPhone перед повтором.',
    ]],
    ['download_failed', 'failed', { reason: 'Сеть недоступна' }, 'Не скачалось', ['Сеть недоступна']],
    ['download_failed', 'failed', none, 'Не скачалось', ['Скачать не удалось.', 'Попробуйте ещё раз.']],
    ['something_new', 'failed', { reason: 'Ошибка 42' }, 'Не установилось', ['Ошибка 42']],
    ['', 'failed', none, 'Не установилось', ['Программа не сохранила причину.']],
  ];
  it.each(cases)('%s (%s) %j', (code, status, context, title, lines) => {
    expect(code_message(code, status, context)).toEqual({ title, lines });
    expect(code_title(code, status)).toBe(title);
  });
  it('hints at the store for the three codes of App Store access', () => {
    expect([...store_hint_codes].sort()).toEqual(['app_delisted', 'app_not_available', 'purchase_unverified']);
  });
});

describe('shown_code', () => {
  const cases: Array<[Parameters<typeof item>[0] | null, string | null, string]> = [
    [{ errorCode: 'purchase_account_mismatch', steps: [step('install', 5, false)] }, 'signature_rejected', 'the phone refused the installation'],
    [{ errorCode: 'purchase_account_mismatch', steps: [step('download', 5, false)] }, 'purchase_account_mismatch', 'refused at the download'],
    [{ errorCode: 'device_locked', steps: [step('install', 5, false)] }, 'device_locked', 'another code'],
    [{}, null, 'no code'],
    [null, null, 'no item'],
  ];
  it.each(cases)('%#: %s', (over, code) => expect(shown_code(over ? item(over) : null)).toBe(code));
});

describe('step_size_text', () => {
  // The fault: a number and its unit joined by an ordinary space broke across lines («2 / МБ»).
  const cases: Array<[number | null, string]> = [
    [1_500_000_000, '1,5\u00a0ГБ'], [999, '1\u00a0КБ'], [1, '1\u00a0КБ'], [0, ''], [null, ''],
    [1_000_000, '1\u00a0МБ'], [52_600_000, '53\u00a0МБ'], [499_499, '499\u00a0КБ'], [1_000_000_000, '1,0\u00a0ГБ'],
  ];
  it.each(cases)('%s → %s', (size, text) => expect(step_size_text(size)).toBe(text));
});

describe('step_lines', () => {
  const done = run();
  const lines = (...args: Parameters<typeof step_lines>) => step_lines(...args)?.map((l) => [l.label, l.tone, l.at]);
  it('an installed app from the store, with the download size', () => {
    const it_ = item({ size: 52_600_000, steps: [step('download', 10), step('verify', 20), step('install', 30), step('check', 40)] });
    expect(lines(it_, 'installed', done)).toEqual([
      ['Скачивание · 53\u00a0МБ', 'ok', 10],
      ['Проверка файла', 'ok', 20],
      ['Установка на iPhone', 'ok', 30],
      ['Проверка на телефоне', 'ok', 40],
    ]);
  });
  it('a version pinned to the phone adds its own download', () => {
    const it_ = item({ version: '2.1', steps: [step('download', 10), step('download_pinned', 15, false)] });
    expect(lines(it_, 'failed', done)).toEqual([
      ['Скачивание последней версии', 'ok', 10],
      ['Скачивание версии с телефона · 2.1', 'bad', 15],
      ['Проверка файла', 'no', null],
      ['Установка на iPhone', 'no', null],
      ['Проверка на телефоне', 'no', null],
    ]);
  });
  it('a file from the library stands for the download, and a recorded download step stands for it', () => {
    const it_ = item({ fromFile: true, size: 999, steps: [step('download', 10), step('install', 30, false, true)] });
    expect(lines(it_, 'failed', run({ stop: { code: 'user_stopped' } }))).toEqual([
      ['Файл из библиотеки · 1\u00a0КБ', 'ok', 10],
      ['Проверка файла', 'no', null],
      ['Установка на iPhone · Остановили на компьютере', 'bad', 30],
      ['Проверка на телефоне', 'no', null],
    ]);
  });
  it('a skipped app has one line', () => {
    expect(lines(item({ steps: [step('check', 7)] }), 'skipped', done)).toEqual([['Уже было на телефоне, не ставили', 'ok', 7]]);
    expect(lines(item({}), 'skipped', done)).toEqual([['Уже было на телефоне, не ставили', 'ok', null]]);
  });
  it('the first step not yet recorded of an installing app is live', () => {
    expect(lines(item({ steps: [step('download', 10)] }), 'installing', done)).toEqual([
      ['Скачивание', 'ok', 10],
      ['Проверка файла', 'live', null],
      ['Установка на iPhone', 'no', null],
      ['Проверка на телефоне', 'no', null],
    ]);
  });
  it('a blocked attempt, no attempt, or no state: every step untouched', () => {
    const all_no = [['Скачивание', 'no', null], ['Проверка файла', 'no', null], ['Установка на iPhone', 'no', null], ['Проверка на телефоне', 'no', null]];
    expect(lines(item({}), 'none', run({ kind: 'blocked' }))).toEqual(all_no);
    expect(lines(item({}), 'failed', null)).toEqual(all_no);
    expect(lines(item({}), null, done)).toEqual(all_no);
  });
  it('an attempt recorded without a kind by an earlier version gives nothing', () => {
    expect(step_lines(item({ steps: [step('download', 1)] }), 'installed', run({ kind: undefined }))).toBeNull();
  });
});

describe('last_step_time', () => {
  const it_ = item({ steps: [step('download', 10), step('check', 40), step('install', 30)] });
  it('is the latest step, and only for settled states in its finished variant', () => {
    expect(last_step_time(it_)).toBe(40);
    expect(last_step_time(item({}))).toBeNull();
    expect(finished_step_time(it_, 'failed')).toBe(40);
    expect(finished_step_time(it_, 'installing')).toBeNull();
    expect(finished_step_time(it_, 'cancelled')).toBeNull();
  });
});
