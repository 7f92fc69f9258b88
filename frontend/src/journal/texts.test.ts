import { describe, expect, it } from 'vitest';
import { item, run, step } from './test_records';
import {
  account_label,
  app_state_in_attempt,
  attempt_stop_note,
  blocked_text,
  cancelled_text,
  count_text,
  display_status,
  duration_text,
  latest_item,
  main_purchase_account,
  other_purchase_account,
  phone_label,
  purchase_account,
  size_fact,
  status_counts,
  stop_text,
  store_presence,
  unstarted_text,
} from './texts';
import { attempt_words, error_words, transfer_words } from './vocabulary';
import { step_size_text } from './messages';

describe('count_text', () => {
  const cases: Array<[number, string]> = [
    [1, '1 перенос'], [21, '21 перенос'], [101, '101 перенос'],
    [2, '2 переноса'], [3, '3 переноса'], [4, '4 переноса'], [22, '22 переноса'],
    [0, '0 переносов'], [5, '5 переносов'], [11, '11 переносов'], [12, '12 переносов'],
    [14, '14 переносов'], [19, '19 переносов'], [111, '111 переносов'],
  ];
  it.each(cases)('%i', (n, text) => expect(count_text(n, transfer_words)).toBe(text));
  it('takes the forms it is given', () => {
    expect(count_text(3, attempt_words)).toBe('3 попытки');
    expect(count_text(5, error_words)).toBe('5 ошибок');
  });
});

describe('duration_text', () => {
  // The faults: hours and minutes rounded apart gave "60 мин" for 3,599 s and "1 ч 60 мин" for
  // 7,170 s; a number and its unit joined by an ordinary space broke across lines («через 4 / с»).
  const cases: Array<[number, string, string]> = [
    [59_400, '59\u00a0с', 'below a minute, rounded'],
    [90_000, '2\u00a0мин', '1.5 minutes round up'],
    [3_600_000, '1\u00a0ч 0\u00a0мин', 'a whole hour'],
    [3_599_000, '1\u00a0ч 0\u00a0мин', 'rounded to minutes first, never "60 мин"'],
    [7_170_000, '2\u00a0ч 0\u00a0мин', 'never "1 ч 60 мин"'],
    [5_430_000, '1\u00a0ч 31\u00a0мин', '90.5 minutes round up'],
    [-5_000, '0\u00a0с', 'a stop before the start'],
  ];
  it.each(cases)('%i ms → %s (%s)', (ms, text) => expect(duration_text(ms)).toBe(text));
});

describe('stop_text and unstarted_text', () => {
  const cases: Array<[Parameters<typeof stop_text>[0], string, string, string]> = [
    [{ code: 'queue_halted', detail: 'network' }, 'Нет связи с Apple', 'Не запускалось: нет связи с Apple', 'a known halt'],
    [{ code: 'queue_halted', detail: 'odd' }, 'Программа остановила очередь', 'Не запускалось: программа остановила очередь', 'an unknown halt'],
    [{ code: 'queue_halted' }, 'Программа остановила очередь', 'Не запускалось: программа остановила очередь', 'a halt without detail'],
    [{ code: 'user_stopped' }, 'Остановили на компьютере', 'Не запускалось: попытку остановили на компьютере', 'the person'],
    [{ code: 'app_closed' }, 'Программу закрыли', 'Не запускалось: программу закрыли', 'closed'],
    [{ code: 'mystery' }, 'Остановлено', 'Не запускалось', 'a code not in the tables'],
    [null, 'Остановлено', 'Не запускалось', 'no stop'],
  ];
  it.each(cases)('%j', (stop, stopped, unstarted) => {
    expect(stop_text(stop)).toBe(stopped);
    expect(unstarted_text(stop)).toBe(unstarted);
  });
});

describe('blocked_text', () => {
  const cases: Array<[Parameters<typeof run>[0], string]> = [
    [{ kind: 'blocked', stage: 'login', stop: { code: 'user_stopped' }, reason: 'Остановлено на компьютере' }, 'Вход в Apple ID: остановили на компьютере'],
    [{ kind: 'blocked', stage: 'device', stop: { code: 'queue_halted', detail: 'network' }, reason: 'Нет сети' }, 'Подключение iPhone: нет связи с Apple · Нет сети'],
    [{ kind: 'blocked', stage: 'login', reason: 'Вход в Apple ID отменён' }, 'Вход в Apple ID: вход в Apple ID отменён'],
    [{ kind: 'blocked' }, 'До установки: причина не сохранилась'],
  ];
  it.each(cases)('%j', (over, text) => expect(blocked_text(run(over))).toBe(text));
});

describe('attempt_stop_note', () => {
  const started = { startedAt: 10_000, items: [item({ steps: [step('download', 1)] }), item({ bundleId: 'b' })] };
  const cases: Array<[Parameters<typeof run>[0], ReturnType<typeof attempt_stop_note>, string]> = [
    [{ ...started, stop: { code: 'user_stopped', at: 100_000 } }, { desc: 'Остановили на компьютере через 2\u00a0мин · 1 из 2 начато', tone: 'mute' }, 'the person stopped'],
    [{ ...started, stop: { code: 'crashed' } }, { desc: 'Сбой программы · 1 из 2 начато', tone: 'warn' }, 'a stop without a time'],
    [{ ...started, outcome: 'stopped' }, { desc: 'Остановлено · 1 из 2 начато', tone: 'mute' }, 'stopped without a stop record'],
    [{ ...started }, null, 'an ordinary attempt'],
    [{ ...started, running: true, stop: { code: 'user_stopped' } }, null, 'still running'],
    [{ ...started, kind: 'blocked', stop: { code: 'user_stopped' } }, null, 'blocked'],
  ];
  it.each(cases)('%#: %s', (over, note) => expect(attempt_stop_note(run(over))).toEqual(note));
});

describe('cancelled_text', () => {
  const stop = { code: 'user_stopped' };
  const cases: Array<[Parameters<typeof item>[0], typeof stop | null, string, string]> = [
    [{}, null, 'Отменено', 'no stop'],
    [{ steps: [step('download', 1)] }, stop, 'Скачано, но не установлено', 'downloaded, never installed'],
    [{ steps: [step('download_pinned', 1)] }, stop, 'Скачано, но не установлено', 'the pinned download counts'],
    [{ errorCode: 'user_stopped', steps: [step('download', 1, false, true)] }, stop, 'Остановили на компьютере', 'stopped under way'],
    [{ errorCode: 'user_stopped' }, stop, 'Не запускалось: попытку остановили на компьютере', 'stopped before it began'],
  ];
  it.each(cases)('%#: %s', (over, s, text) => expect(cancelled_text(item(over), s)).toBe(text));
});

describe('store_presence', () => {
  const downloaded = { steps: [step('download', 1)] };
  const cases: Array<[Parameters<typeof item>[0] | null, ReturnType<typeof store_presence>, string]> = [
    [null, null, 'no item'],
    [{}, null, 'nothing known'],
    [{ store: true }, { text: 'Есть в App Store', why: null }, 'in the store'],
    [{ store: false }, { text: 'В App Store недоступно', why: null }, 'not in the store'],
    [{ store: false, ...downloaded }, { text: 'В App Store недоступно · скачивали из покупок', why: null }, 'from purchases'],
    [{ storeIn: [] }, { text: 'В App Store недоступно', why: null }, 'an empty list'],
    [{ storeIn: ['us'], storefront: 'ru' }, { text: 'Есть только в App Store США, а вход — российский', why: 'Если скачивание не удалось, причина в этом.' }, 'another storefront'],
    [{ storeIn: ['ru', 'us'], storefront: 'ru' }, { text: 'Есть в App Store', why: null }, 'the sign-in country is listed'],
    [{ storeIn: ['ru', 'us'], storefront: 'de' }, { text: 'Есть в App Store России и США', why: null }, 'a third country'],
  ];
  it.each(cases)('%#: %s', (over, presence) => expect(store_presence(over ? item(over) : null)).toEqual(presence));
});

describe('account_label', () => {
  const signed = { email: 'Anna.Petrova@example.com', fp: 'fp-anna' };
  const cases: Array<[Parameters<typeof account_label>[0], typeof signed | null, string | null, string]> = [
    [null, signed, null, 'no account'],
    [{ mask: 'ann***va@example.com', fp: 'fp-anna' }, signed, 'Anna.Petrova@example.com', 'the same fingerprint: the full address'],
    [{ mask: 'a***a@example.com' }, signed, 'ann***va@example.com', 'no fingerprint, the short mask matches'],
    [{ mask: 'ann***va@example.com', fp: 'fp-other' }, signed, 'ann***va@example.com', 'another fingerprint'],
    [{ mask: 'a***a@example.com' }, null, 'a***a@example.com', 'nobody signed in'],
  ];
  it.each(cases)('%#: %s', (account, login, text) => expect(account_label(account, login)).toBe(text));
});

describe('attempt items', () => {
  const maps = (status: string) => item({ status });
  const attempts = [
    run({ items: [maps('failed')] }),
    run({ kind: 'blocked', items: [maps('pending'), item({ bundleId: 'ru.example.taxi', name: 'Такси', status: 'pending' })] }),
    run({ items: [maps('installed')] }),
  ];
  it('latest_item takes the last attempt that reached the apps, else the first listing', () => {
    expect(latest_item(attempts, 'ru.example.maps')!.status).toBe('installed');
    expect(latest_item(attempts, 'ru.example.taxi')!.status).toBe('pending');
    expect(latest_item(attempts, 'ru.example.none')).toBeNull();
  });
  it('app_state_in_attempt: none in a blocked attempt, null where not listed', () => {
    expect(app_state_in_attempt(attempts, 'ru.example.maps', 0)).toBe('failed');
    expect(app_state_in_attempt(attempts, 'ru.example.maps', 1)).toBe('none');
    expect(app_state_in_attempt(attempts, 'ru.example.taxi', 2)).toBeNull();
  });
  it('display_status folds the item statuses', () => {
    const cases: Array<[string, string]> = [
      ['installed', 'installed'], ['skipped', 'skipped'], ['cancelled', 'cancelled'], ['account_skipped', 'cancelled'],
      ['pending', 'pending'], ['downloading', 'installing'], ['installing', 'installing'], ['unavailable', 'failed'], ['failed', 'failed'],
    ];
    for (const [status, shown] of cases) expect(display_status(status)).toBe(shown);
  });
  it('status_counts counts each state', () => {
    const apps = ['installed', 'installed', 'failed', 'none'].map((status, i) => ({ bundleId: 'b' + i, status, attempt: 0 }));
    expect(status_counts(apps)).toEqual({ all: 4, installed: 2, skipped: 0, failed: 1, cancelled: 0, pending: 0, installing: 0, none: 1 });
  });
});

describe('purchase accounts', () => {
  const a = { mask: 'a***a@example.com', fp: 'fa' };
  const b = { mask: 'b***b@example.com', fp: 'fb' };
  const cases: Array<[Array<Parameters<typeof item>[0]>, typeof a | null, string]> = [
    [[{ buy: a }, { buy: b }, { buy: b }], b, 'the most frequent'],
    [[{ buy: a }, { buy: b }], a, 'a tie keeps the first met'],
    [[{ buy: a, from: 'lib' }, { buy: b, from: 'stub' }], null, 'only apps from the old phone count'],
    [[{ buy: b, from: 'lib' }, { buy: a }], a, 'a missing origin is the old phone'],
    [[{}], null, 'no purchase account'],
  ];
  it.each(cases)('main_purchase_account: %#, %s', (items, main) => {
    expect(main_purchase_account([run({ items: items.map((over) => item(over)) })])).toEqual(main);
  });
  it('purchase_account: buy, then the account text, then the main account for the old phone', () => {
    expect(purchase_account(item({ buy: a, account: 'x' }), b)).toEqual(a);
    expect(purchase_account(item({ account: 'c***c@example.com' }), b)).toEqual({ mask: 'c***c@example.com' });
    expect(purchase_account(item({}), b)).toEqual(b);
    expect(purchase_account(item({ from: 'lib' }), b)).toBeNull();
    expect(purchase_account(null, b)).toBeNull();
  });
  const other: Array<[Parameters<typeof item>[0], Parameters<typeof other_purchase_account>[1], boolean, string]> = [
    [{ buy: a }, b, true, 'two fingerprints that differ'],
    [{ buy: a }, a, false, 'the same fingerprint'],
    [{ buy: { mask: a.mask } }, b, false, 'the purchase without a fingerprint'],
    [{ buy: a }, { mask: b.mask }, false, 'the installation without a fingerprint'],
    [{}, b, false, 'no purchase'],
  ];
  it.each(other)('other_purchase_account: %#, %s', (over, use, yes) => expect(other_purchase_account(item(over), use)).toBe(yes));
});

describe('phone_label', () => {
  it('prefers the label, then the model name, else "iPhone"', () => {
    expect(phone_label({ model: 'iPhone17,3', label: 'Новый' })).toBe('Новый');
    expect(phone_label({ model: 'iPhone14,5', label: '' })).toBe('iPhone 13');
    expect(phone_label({ model: 'iPhone99,9', label: '' })).toBe('iPhone');
    expect(phone_label(null)).toBe('iPhone');
  });
});

describe('size_fact', () => {
  // The faults: an app under half a megabyte read "0 МБ"; the number and its unit broke across lines.
  const cases: Array<[number | undefined, string, string]> = [
    [undefined, '—', 'no size'],
    [0, '—', 'zero'],
    [1, '1\u00a0КБ', 'a byte reads in kilobytes, not "0 МБ"'],
    [499_999, '500\u00a0КБ', 'just under half a megabyte'],
    [500_000, '1\u00a0МБ', 'half a megabyte rounds up'],
    [1_499_999, '1\u00a0МБ', 'rounds down'],
    [52_400_000, '52\u00a0МБ', 'a plain size'],
  ];
  it.each(cases)('%s → %s (%s)', (size, text) => expect(size_fact(size, step_size_text)).toBe(text));
});
