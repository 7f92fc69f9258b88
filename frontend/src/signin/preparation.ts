// The first-login preparation as the page follows it: a watcher per component
// that uses it, the speed over its recent samples, and the texts drawn from it.
import { useEffect, useMemo, useState } from 'preact/hooks';
import { in_desktop, invoke } from '../ipc/bridge';
import './commands_map';
import type { PrepareStatus } from './records';

export const PREPARE_POLL_MS = 500;
export const SPEED_WINDOW_MS = 8_000;
export const SPEED_MIN_SPAN_MS = 2_000;

export const INITIAL_PREPARATION: PrepareStatus = { state: 'ready', done: 0, total: 0, attempt: 0, retryIn: 0, reason: null };

export interface SpeedSample {
  at: number;
  done: number;
}

/** The samples after adding one, and the speed in bytes per second over them. */
export function add_speed_sample(samples: readonly SpeedSample[], at: number, done: number): { samples: SpeedSample[]; speed: number } {
  const kept = [...samples.filter((s) => s.at > at - SPEED_WINDOW_MS), { at, done }];
  const oldest = kept[0]!;
  const newest = kept[kept.length - 1]!;
  const span = newest.at - oldest.at;
  return { samples: kept, speed: span >= SPEED_MIN_SPAN_MS ? (newest.done - oldest.done) / (span / 1000) : 0 };
}

export function prepare_percent(v: PrepareStatus): number {
  if (v.total === 0) return 0;
  return Math.min(100, Math.floor((v.done / v.total) * 100));
}

// Decimal megabytes, as the download's own size is told elsewhere.
export function prepare_size_text(v: PrepareStatus): string {
  return `${Math.floor(v.done / 1_000_000)} из ${Math.round(v.total / 1_000_000)}\u00a0МБ`;
}

export function time_left_text(rest: number, speed: number): string {
  if (speed <= 0) return 'считаем время';
  const r = rest / speed;
  if (r < 10) return 'осталось меньше 10\u00a0с';
  if (r < 50) return `осталось около ${Math.ceil(r / 10) * 10}\u00a0с`;
  if (r < 75) return 'осталось около минуты';
  return `осталось около ${String(Math.ceil(r / 30) / 2).replace('.', ',')}\u00a0мин`;
}

export function prepare_progress_lines(v: PrepareStatus, speed: number): [string, string] {
  if (v.state === 'waiting') return ['Связь прервалась.', `Повторим через ${v.retryIn}\u00a0с, попытка ${v.attempt} из 3.`];
  return ['Скачиваем файлы для связи с Apple,', `${time_left_text(v.total - v.done, speed)}.`];
}

/** The App Store tool is installed by the person, so its failures say what helps. */
const IPATOOL_MISSING =
  'не найдена программа ipatool. Установите её в папку из PATH или в папку tools рядом с программой и перезапустите программу.';
const IPATOOL_UNSUITABLE = 'найденная программа ipatool не понимает нужных команд. Установите публичный ipatool 2.x и перезапустите программу.';

export function prepare_failure_text(reason: string | null): string {
  if (reason === 'disk') return 'Не удалось записать файлы на диск.';
  if (reason === 'missing_tool') return `Вход в аккаунт недоступен: ${IPATOOL_MISSING}`;
  if (reason === 'unsuitable_tool') return `Вход в аккаунт недоступен: ${IPATOOL_UNSUITABLE}`;
  return 'Не удалось скачать файлы для входа.';
}

/** A failure the user can act on by itself: no percent is shown for it. */
export const prepare_failed_for_good = (v: PrepareStatus) =>
  v.state === 'failed' && (v.reason === 'disk' || v.reason === 'missing_tool' || v.reason === 'unsuitable_tool');

/**
 * Nothing more will change: the preparation is ready, or the App Store tool is missing or
 * unsuitable, which only an installation and a restart of the program mend (the text says so,
 * and the back end refuses a retry for it).
 */
export const prepare_settled = (v: PrepareStatus) =>
  v.state === 'ready' || (v.state === 'failed' && (v.reason === 'missing_tool' || v.reason === 'unsuitable_tool'));

export function prepare_status_text(v: PrepareStatus): string {
  if (v.state === 'running') return 'Готовим первый вход';
  if (prepare_failed_for_good(v)) return prepare_failure_text(v.reason);
  return 'Ждём интернет для входа';
}

export interface PreparationWatch {
  view: PrepareStatus;
  speed: number;
  retry(): Promise<null>;
}

/**
 * Follows the preparation for as long as the calling component lives: the next
 * poll starts 500 ms after the previous one finished, until nothing more can
 * change (`prepare_settled`). Outside the desktop nothing is asked and the view
 * stays "ready".
 */
export function watch_login_preparation(): PreparationWatch {
  const [state, setState] = useState<{ view: PrepareStatus; speed: number }>({ view: INITIAL_PREPARATION, speed: 0 });
  useEffect(() => {
    if (!in_desktop) return;
    let alive = true;
    let timer: ReturnType<typeof setTimeout> | null = null;
    let samples: SpeedSample[] = [];
    const poll = () => {
      timer = null;
      invoke('login_prepare_status', {}).then(
        (view) => {
          if (!alive) return;
          const next = add_speed_sample(samples, Date.now(), view.done);
          samples = next.samples;
          setState({ view, speed: next.speed });
          if (!prepare_settled(view)) timer = setTimeout(poll, PREPARE_POLL_MS);
        },
        () => {
          if (alive) timer = setTimeout(poll, PREPARE_POLL_MS);
        },
      );
    };
    poll();
    return () => {
      alive = false;
      if (timer !== null) clearTimeout(timer);
    };
  }, []);
  const retry = useMemo(() => () => invoke('login_prepare_retry', {}), []);
  return { view: state.view, speed: state.speed, retry };
}
