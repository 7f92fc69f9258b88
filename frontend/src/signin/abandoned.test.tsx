import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act } from 'preact/test-utils';
import { fixtures } from '../../tests/fixtures';
import { install_fake_backend, Refusal } from '../../tests/support/fake_backend';
import { enter, open_sign_in_page, pass, press } from '../../tests/support/signin_page';
import { click } from '../../tests/support/render';
import { register_transfer_context, type TransferContext } from '../apps/transfer_context';
import { clear_login_trail, record_login_event, type LoginEventName } from '../session/login_trail';
import { abandoned_sign_in_record, record_abandoned_sign_in, sign_in_start_time } from './abandoned';

const phone = fixtures.device.anna();
const apps = [
  { bundleId: 'ru.example.maps', name: 'Карты', appStoreId: '1001', version: '2.0' },
  { bundleId: 'ru.example.notes', name: 'Заметки', isPlaceholder: true },
];
let context: TransferContext | null;
let unregister: () => void;

beforeEach(() => {
  clear_login_trail();
  context = { target: phone, source: null, placeholders: 1, apps };
  unregister = register_transfer_context(() => context);
});
afterEach(() => {
  unregister();
  vi.useRealTimers();
});

const trail = (...events: LoginEventName[]) => events.forEach((e, i) => record_login_event(e, 1_000 + i * 10));

describe('abandoned_sign_in_record', () => {
  it.each([
    [['window_open', 'email_sent', 'password_sent', 'apple_check', 'cancelled'], 'login_cancelled', 'Вход в Apple ID отменён', 'cancelled after Apple checked the password'],
    [['window_open', 'email_sent', 'password_sent', 'apple_check', 'password_wrong', 'cancelled'], 'login_failed', 'Вход в Apple ID не выполнен', 'a refused password'],
    [['window_open', 'password_sent', 'prepare_wait', 'prepare_failed', 'cancelled'], 'login_failed', 'Вход в Apple ID не выполнен', 'the preparation failed'],
    [['window_open', 'code_sent', 'wrong_account'], 'login_failed', 'Вход в Apple ID не выполнен', 'another Apple ID'],
  ] as const)('%j is %s (%s)', (events, reasonCode, reason, _why) => {
    trail(...events);
    const built = abandoned_sign_in_record(1_000, 5_000, 'id-1')!;
    expect(built.record).toMatchObject({ id: 'id-1', startedAt: 1_000, finishedAt: 5_000, outcome: 'failed', reasonCode, reason });
    expect(built.trail.map((t) => t.e)).toEqual(events);
  });

  it.each([
    [['window_open', 'email_sent', 'password_sent', 'apple_check', 'signed_in'], 'the sign-in succeeded'],
    [['window_open', 'email_sent', 'password_sent', 'cancelled'], 'it never reached Apple'],
  ] as const)('records nothing for %j: %s', (events, _why) => {
    trail(...events);
    expect(abandoned_sign_in_record(1_000, 5_000, 'id')).toBeNull();
  });

  it('records nothing without a receiving phone or without apps', () => {
    trail('window_open', 'apple_check', 'cancelled');
    context = { target: null, source: null, placeholders: 0, apps };
    expect(abandoned_sign_in_record(1_000, 5_000, 'id')).toBeNull();
    context = { target: phone, source: null, placeholders: 0, apps: [] };
    expect(abandoned_sign_in_record(1_000, 5_000, 'id')).toBeNull();
    context = null;
    expect(abandoned_sign_in_record(1_000, 5_000, 'id')).toBeNull();
  });

  it('reads only the entries from the start on, and builds the attempt and the run of the page apps', () => {
    record_login_event('apple_check', 500); // an earlier sign-in's step
    record_login_event('window_open', 1_000);
    record_login_event('cancelled', 1_100);
    expect(abandoned_sign_in_record(1_000, 2_000, 'id')).toBeNull();
    record_login_event('code_sent', 1_200);
    context!.source = { ...phone, model: 'iPhone12,1', udid: 'old' };
    // Nothing of this sign-in lies after 3,000 ms.
    expect(abandoned_sign_in_record(3_000, 4_000, 'id-2')).toBeNull();
    const full = abandoned_sign_in_record(1_000, 2_000, 'id-2')!;
    expect(full.begin).toEqual({
      id: 'id-2',
      startedAt: 1_000,
      target: { model: 'iPhone14,5', label: 'iPhone 13' },
      source: { model: 'iPhone12,1', label: 'iPhone 11' },
      placeholders: 1,
      udid: phone.udid,
      items: [
        { bundleId: 'ru.example.maps', name: 'Карты', appStoreId: '1001', version: '2.0', from: 'src', buy: null, store: null, storeIn: null },
        { bundleId: 'ru.example.notes', name: 'Заметки', appStoreId: null, version: '', from: 'stub', buy: null, store: null, storeIn: null },
      ],
    });
    expect(full.record.device).toEqual({ model: 'iPhone14,5', name: 'iPhone Анны', ios: '17.5' });
    expect(full.record.items[1]).toEqual({ bundleId: 'ru.example.notes', name: 'Заметки', appStoreId: null, version: '', code: null, status: 'cancelled', reason: null, account: null, fromFile: false });
  });

  it('takes the earlier of start and end as the start', () => {
    trail('window_open', 'apple_check');
    expect(abandoned_sign_in_record(0, -5, 'id')!.begin.startedAt).toBe(-5);
  });
});

describe('sign_in_start_time', () => {
  it.each([
    [59_000, 100_000 - 59_000, 'a dialog opened 59 s ago'],
    [61_000, 100_000, 'one opened 61 s ago is not this sign-in'],
  ])('window_open %s ms before: %s (%s)', (ago, start) => {
    record_login_event('window_open', 100_000 - ago);
    record_login_event('email_sent', 100_000 - ago + 5);
    expect(sign_in_start_time(100_000)).toBe(start);
  });

  it('is now without any window_open', () => {
    expect(sign_in_start_time(7)).toBe(7);
  });
});

describe('record_abandoned_sign_in', () => {
  it('sends four calls, each after the previous answered, and goes on after a refusal', async () => {
    trail('window_open', 'apple_check', 'cancelled');
    const built = abandoned_sign_in_record(1_000, 2_000, 'id-3')!;
    const order: string[] = [];
    let release!: () => void;
    const backend = install_fake_backend({
      history_attempt_begin: () => {
        order.push('begin');
        throw new Refusal({ code: 'journal', message: 'Журнал недоступен.' });
      },
      history_attempt_progress: (args: { change: object }) =>
        new Promise<null>((resolve) => {
          order.push(`progress ${Object.keys(args.change)[0]}`);
          if ('stage' in args.change) release = () => resolve(null);
          else resolve(null);
        }),
      history_record: () => {
        order.push('record');
        return {};
      },
    });
    const done = record_abandoned_sign_in(built);
    for (let i = 0; i < 20; i++) await Promise.resolve();
    await new Promise((r) => setTimeout(r, 10));
    expect(order).toEqual(['begin', 'progress stage']);
    release();
    await done;
    expect(order).toEqual(['begin', 'progress stage', 'progress loginTrail', 'record']);
    expect(backend.calls.map((c) => c.args)).toEqual([
      { input: built.begin },
      { id: 'id-3', bundleId: null, change: { stage: 'login' } },
      { id: 'id-3', bundleId: null, change: { loginTrail: built.trail } },
      { run: built.record, icons: {} },
    ]);
  });
});

describe('the account widget journals a sign-in abandoned outside a transfer', () => {
  const journal = () => ({
    history_attempt_begin: () => null,
    history_attempt_progress: () => null,
    history_record: () => ({}),
  });

  it('after a refused password and a cancel', async () => {
    const page = await open_sign_in_page(() => {}, journal());
    click(document.querySelector('.qd-plaque'));
    await pass(0);
    await enter('anna@example.com');
    await enter('wrong');
    await press('Отмена');
    await pass(100);
    const record = page.backend.calls.find((c) => c.command === 'history_record')?.args as { run: { reasonCode: string } };
    expect(record.run.reasonCode).toBe('login_failed');
  });

  it('not while a transfer works, nor for a sign-in that succeeded', async () => {
    const page = await open_sign_in_page(() => {}, journal());
    act(() => page.session().setTransferOpen(true));
    click(document.querySelector('.qd-plaque'));
    await pass(0);
    await enter('anna@example.com');
    await enter('wrong');
    await press('Отмена');
    act(() => page.session().setTransferOpen(false));
    click(document.querySelector('.qd-plaque'));
    await pass(0);
    await enter('anna@example.com');
    await enter('secret');
    await enter('123456');
    await pass(100);
    expect(page.backend.commands().filter((c) => c.startsWith('history_'))).toEqual([]);
  });
});
