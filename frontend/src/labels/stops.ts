// The journal's words for attempts that ended early.
import type { Stop } from '../ipc/records';

export const stage_labels: Readonly<Record<string, string>> = {
  device: 'Подключение iPhone',
  login: 'Вход в Apple ID',
};

export const stop_labels: Readonly<Record<string, string>> = {
  user_stopped: 'Остановили на компьютере',
  app_closed: 'Программу закрыли',
  queue_halted: 'Программа остановила очередь',
  crashed: 'Сбой программы',
};

/** The same, in lower case, for use inside sentences. */
export const stop_phrases: Readonly<Record<string, string>> = {
  user_stopped: 'остановили на компьютере',
  app_closed: 'программу закрыли',
  queue_halted: 'программа остановила очередь',
  crashed: 'сбой программы',
};

/** Why the program halted the queue (the detail of a queue_halted stop). */
export const halt_details: Readonly<Record<string, string>> = {
  apple_rate_limit: 'Apple ограничила запросы',
  apple_login: 'Apple попросила войти заново',
  network: 'нет связи с Apple',
  journal: 'журнал не записался на диск',
  apple_prepare: 'не подготовилась подпись запросов Apple',
  apple_unavailable: 'Apple временно не выдаёт приложение',
  apple: 'Apple не ответила',
  update_required: 'нужна новая версия программы',
};

export interface BlockedFacts {
  userStopped?: boolean;
  loginSkipped?: boolean;
  userSkipped?: boolean;
  error?: string | null;
}

export interface BlockedReason {
  reasonCode: string;
  reason: string | null;
}

/** Why an attempt stopped before its apps, at the stage where it stopped. */
export function blocked_reason(stage: string, facts: BlockedFacts): BlockedReason {
  const error = facts.error || null;
  if (facts.userStopped) return { reasonCode: 'user_stopped', reason: 'Остановлено на компьютере' };
  if (stage === 'login') {
    if (facts.userSkipped && !facts.loginSkipped && !error) {
      return { reasonCode: 'user_skipped', reason: 'Пропущено на компьютере' };
    }
    if (facts.loginSkipped) return { reasonCode: 'login_cancelled', reason: 'Вход в Apple ID отменён' };
    return { reasonCode: 'login_failed', reason: error ?? 'Вход в Apple ID не выполнен' };
  }
  return { reasonCode: 'device_unavailable', reason: error };
}

export interface StopFacts {
  userStopped?: boolean;
  crashed?: boolean;
  halt?: Stop | null;
  at: number;
}

/** The stop a finished run records: the user's stop wins over a crash, a crash over a halt. */
export function stop_record(facts: StopFacts): Stop | null {
  if (facts.userStopped) return { code: 'user_stopped', at: facts.at };
  if (facts.crashed) return { code: 'crashed', at: facts.at };
  if (facts.halt) return { ...facts.halt, at: facts.halt.at ?? facts.at };
  return null;
}
