import { afterEach, describe, expect, it, vi } from 'vitest';
import { act } from 'preact/test-utils';
import { install_fake_backend } from '../../tests/support/fake_backend';
import { pass } from '../../tests/support/signin_page';
import { mount } from '../../tests/support/render';
import {
  add_speed_sample,
  prepare_percent,
  PREPARE_POLL_MS,
  prepare_progress_lines,
  prepare_size_text,
  prepare_status_text,
  time_left_text,
  type SpeedSample,
} from './preparation';
import { PreparationBar, sentences } from './PreparationBar';
import type { PrepareStatus } from './records';

afterEach(() => vi.useRealTimers());

const v = (fields: Partial<PrepareStatus>): PrepareStatus => ({ state: 'running', done: 0, total: 0, attempt: 0, retryIn: 0, reason: null, ...fields });

describe('preparation texts', () => {
  // The fault: a number and its unit joined by an ordinary space broke across lines («около 2 / мин»).
  it.each([
    [9, 'осталось меньше 10\u00a0с'],
    [12, 'осталось около 20\u00a0с'],
    [49, 'осталось около 50\u00a0с'],
    [60, 'осталось около минуты'],
    [75, 'осталось около 1,5\u00a0мин'],
    [100, 'осталось около 2\u00a0мин'],
    [136, 'осталось около 2,5\u00a0мин'],
  ])('%s s left: %s', (seconds, text) => expect(time_left_text(seconds * 1000, 1000)).toBe(text));

  it('counts no time without a speed', () => {
    expect(time_left_text(5_000_000, 0)).toBe('считаем время');
  });

  it.each([
    [v({ done: 12_345_678, total: 80_400_000 }), '12 из 80\u00a0МБ', 15],
    [v({ done: 999_999, total: 1_500_000 }), '0 из 2\u00a0МБ', 66],
    [v({ done: 90, total: 80 }), '0 из 0\u00a0МБ', 100],
    [v({ done: 5, total: 0 }), '0 из 0\u00a0МБ', 0],
  ])('size and percent of %j', (view, size, percent) => {
    expect(prepare_size_text(view)).toBe(size);
    expect(prepare_percent(view)).toBe(percent);
  });

  it.each([
    [v({}), 'Готовим первый вход'],
    [v({ state: 'failed', reason: 'disk' }), 'Не удалось записать файлы на диск.'],
    [
      v({ state: 'failed', reason: 'missing_tool' }),
      'Вход в аккаунт недоступен: не найдена программа ipatool. Установите её в папку из PATH или в папку tools рядом с программой и перезапустите программу.',
    ],
    [
      v({ state: 'failed', reason: 'unsuitable_tool' }),
      'Вход в аккаунт недоступен: найденная программа ipatool не понимает нужных команд. Установите публичный ipatool 2.x и перезапустите программу.',
    ],
    [v({ state: 'failed', reason: 'network' }), 'Ждём интернет для входа'],
    [v({ state: 'waiting', attempt: 2, retryIn: 14 }), 'Ждём интернет для входа'],
  ])('status of %j', (view, text) => expect(prepare_status_text(view)).toBe(text));

  it('tells a countdown while waiting and the time left otherwise', () => {
    expect(prepare_progress_lines(v({ state: 'waiting', attempt: 2, retryIn: 14 }), 0)).toEqual(['Связь прервалась.', 'Повторим через 14\u00a0с, попытка 2 из 3.']);
    expect(prepare_progress_lines(v({ done: 0, total: 9_000_000 }), 1_000_000)).toEqual(['Скачиваем файлы для связи с Apple,', 'осталось меньше 10\u00a0с.']);
  });
});

describe('speed samples', () => {
  it('stays 0 until two samples lie 2 s apart, and forgets samples older than 8 s', () => {
    let samples: SpeedSample[] = [];
    const add = (at: number, done: number) => {
      const next = add_speed_sample(samples, at, done);
      samples = next.samples;
      return next.speed;
    };
    expect(add(0, 0)).toBe(0);
    expect(add(1_999, 1_000_000)).toBe(0);
    expect(add(2_000, 2_000_000)).toBe(1_000_000);
    expect(add(9_000, 2_000_000)).toBeCloseTo(1_000_000 / 7.001, 3); // from the sample at 1,999 ms on
    expect(samples.map((s) => s.at)).toEqual([1_999, 2_000, 9_000]);
  });
});

describe('PreparationBar', () => {
  it('shows the running preparation, polls 500 ms after each answer, and stops at "ready"', async () => {
    vi.useFakeTimers();
    let answer = v({ done: 12_345_678, total: 80_400_000 });
    const backend = install_fake_backend({ login_prepare_status: () => answer });
    const view = mount(<PreparationBar />);
    await pass(0);
    const bar = view.container.querySelector('.qd-prepare');
    expect(bar?.getAttribute('role')).toBe('status');
    expect([...bar!.querySelectorAll('.qd-prepare-text > *')].map((e) => e.textContent)).toEqual(['Готовим первый вход', '15%']);
    answer = v({ state: 'failed', reason: 'disk', done: 1, total: 80_400_000 });
    await pass(500);
    expect([...bar!.querySelectorAll('.qd-prepare-text > *')].map((e) => e.textContent)).toEqual(['Не удалось записать файлы на диск.']);
    answer = v({ state: 'ready', done: 80_400_000, total: 80_400_000 });
    await pass(500);
    expect(view.container.querySelector('.qd-prepare')).toBeNull();
    const polls = backend.commands().length;
    await pass(5_000, 500);
    expect(backend.commands().length).toBe(polls);
    act(() => view.unmount());
  });

  const asked = (backend: ReturnType<typeof install_fake_backend>) => backend.commands().filter((c) => c === 'login_prepare_status').length;
  const TEN_MINUTES = 10 * 60_000;

  // Guards against a page without the App Store tool asking twice a second for ever.
  it.each([['missing_tool'], ['unsuitable_tool']])('asks once about a preparation failed for the tool (%s), however long it waits', async (reason) => {
    vi.useFakeTimers();
    const backend = install_fake_backend({ login_prepare_status: () => v({ state: 'failed', reason }) });
    const view = mount(<PreparationBar />);
    await pass(TEN_MINUTES, 5_000);
    expect(asked(backend)).toBe(1);
    act(() => view.unmount());
  });

  it.each([
    ['running', v({ done: 1_000_000, total: 80_400_000 })],
    ['waiting to try again', v({ state: 'waiting', attempt: 2, retryIn: 14, reason: 'network' })],
    ['failed for the network', v({ state: 'failed', reason: 'network' })],
    // A retry from the sign-in dialog starts it again.
    ['failed to write', v({ state: 'failed', reason: 'disk' })],
  ])('keeps asking every 500 ms about a preparation %s until it is ready', async (_state, answer) => {
    vi.useFakeTimers();
    let now = answer;
    const backend = install_fake_backend({ login_prepare_status: () => now });
    const view = mount(<PreparationBar />);
    await pass(TEN_MINUTES, 5_000);
    expect(asked(backend)).toBeGreaterThanOrEqual(TEN_MINUTES / PREPARE_POLL_MS);
    now = v({ state: 'ready', done: 80_400_000, total: 80_400_000 });
    await pass(PREPARE_POLL_MS);
    const polls = asked(backend);
    await pass(TEN_MINUTES, 5_000);
    expect(asked(backend)).toBe(polls);
    act(() => view.unmount());
  });

  it('draws nothing for a preparation that failed before it knew a size', async () => {
    vi.useFakeTimers();
    install_fake_backend({ login_prepare_status: () => v({ state: 'failed', reason: 'missing_tool' }) });
    const view = mount(<PreparationBar />);
    await pass(0);
    expect(view.container.innerHTML).toBe('');
  });

  it('splits its text after each ". "', () => {
    expect(sentences('Одно. Два. Три')).toEqual(['Одно.', 'Два.', 'Три']);
  });
});
