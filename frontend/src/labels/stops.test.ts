import { describe, expect, it } from 'vitest';
import { blocked_reason, halt_details, stage_labels, stop_labels, stop_phrases, stop_record, type BlockedFacts } from './stops';

describe('stop vocabulary', () => {
  it('names the stages, the stops and the halts', () => {
    expect(stage_labels).toEqual({ device: 'Подключение iPhone', login: 'Вход в Apple ID' });
    expect(stop_labels.queue_halted).toBe('Программа остановила очередь');
    expect(Object.keys(halt_details)).toHaveLength(8);
    expect(halt_details.network).toBe('нет связи с Apple');
  });

  it('has the lower-case phrase of every stop label', () => {
    for (const code of Object.keys(stop_labels)) {
      expect(stop_phrases[code]).toBe(stop_labels[code]!.toLowerCase());
    }
  });
});

describe('blocked_reason', () => {
  const cases: Array<[string, BlockedFacts, string, string | null, string]> = [
    ['device', { userStopped: true, error: 'x' }, 'user_stopped', 'Остановлено на компьютере', 'the user stop wins at any stage'],
    ['login', { userStopped: true, loginSkipped: true }, 'user_stopped', 'Остановлено на компьютере', 'the user stop wins at the login stage too'],
    ['login', { loginSkipped: true }, 'login_cancelled', 'Вход в Apple ID отменён', 'a cancelled sign-in'],
    ['login', { userSkipped: true }, 'user_skipped', 'Пропущено на компьютере', 'skipped without an error'],
    ['login', { userSkipped: true, error: 'Нет сети' }, 'login_failed', 'Нет сети', 'a skip after an error is a failure'],
    ['login', { userSkipped: true, loginSkipped: true }, 'login_cancelled', 'Вход в Apple ID отменён', 'a cancel beats a skip'],
    ['login', { error: 'Apple не ответила' }, 'login_failed', 'Apple не ответила', 'a failed sign-in keeps its text'],
    ['login', {}, 'login_failed', 'Вход в Apple ID не выполнен', 'a failed sign-in without text'],
    ['device', { error: 'Нет доступа к iPhone.' }, 'device_unavailable', 'Нет доступа к iPhone.', 'the phone stage keeps its text'],
    ['device', {}, 'device_unavailable', null, 'the phone stage without text has no reason'],
    ['device', { error: '' }, 'device_unavailable', null, 'an empty text is no text'],
  ];
  it.each(cases)('%s %o → %s (%s)', (stage, facts, code, reason) => {
    expect(blocked_reason(stage, facts)).toEqual({ reasonCode: code, reason });
  });
});

describe('stop_record', () => {
  const halt = { code: 'queue_halted', detail: 'network' };
  const cases: Array<[Parameters<typeof stop_record>[0], unknown, string]> = [
    [{ userStopped: true, crashed: true, halt, at: 5 }, { code: 'user_stopped', at: 5 }, 'the user stop first'],
    [{ crashed: true, halt, at: 5 }, { code: 'crashed', at: 5 }, 'then a crash'],
    [{ halt, at: 5 }, { code: 'queue_halted', detail: 'network', at: 5 }, 'a halt takes the run end when it has no time'],
    [{ halt: { ...halt, at: 3 }, at: 5 }, { code: 'queue_halted', detail: 'network', at: 3 }, 'a halt keeps its own time'],
    [{ at: 5 }, null, 'nothing stopped the run'],
  ];
  it.each(cases)('%o (%s)', (facts, stop) => {
    expect(stop_record(facts)).toEqual(stop);
  });
});
