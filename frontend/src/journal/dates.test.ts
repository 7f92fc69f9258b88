import { describe, expect, it } from 'vitest';
import { clock_time, day_heading, day_key, day_title, days_between, period_label, preset_range, shift_day, time_span } from './dates';

const today = '2026-03-12'; // a Thursday

describe('day_title and day_heading', () => {
  const cases: Array<[string, string, string, string]> = [
    ['2026-03-12', 'Сегодня', 'Сегодня', 'today'],
    ['2026-03-11', 'Вчера', 'Вчера', 'yesterday'],
    ['2026-03-10', '10\u00a0марта', '10\u00a0марта, вторник', 'the day before yesterday gets its weekday'],
    ['2026-01-01', '1\u00a0января', '1\u00a0января, четверг', 'earlier this year, no year'],
    ['2025-12-31', '31\u00a0декабря\u00a02025', '31\u00a0декабря\u00a02025, среда', 'last year, with the year'],
  ];
  it.each(cases)('%s → %s / %s (%s)', (key, title, heading) => {
    expect(day_title(key, today)).toBe(title);
    expect(day_heading(key, today)).toBe(heading);
  });
});

describe('day keys', () => {
  it('writes local dates with two-digit month and day, and shifts across months and years', () => {
    expect(day_key(new Date(2026, 0, 5, 23, 59))).toBe('2026-01-05');
    expect(shift_day('2026-03-01', -1)).toBe('2026-02-28');
    expect(shift_day('2025-12-31', 1)).toBe('2026-01-01');
    expect(days_between('2026-03-01', '2026-03-31')).toBe(30);
  });
});

describe('clock_time and time_span', () => {
  const at = (h: number, m: number) => new Date(2026, 2, 12, h, m).getTime();
  it('gives two-digit hours and minutes, nothing without a time', () => {
    expect(clock_time(at(9, 5))).toBe('09:05');
    expect(clock_time(null)).toBe('');
  });
  const cases: Array<[number, number | null, string, string]> = [
    [at(9, 5), at(9, 40), '09:05–09:40', 'start and end'],
    [at(9, 5), at(9, 5), '09:05', 'an end in the same minute'],
    [at(9, 5), null, '09:05', 'not finished'],
  ];
  it.each(cases)('%#: %s', (start, end, text) => expect(time_span(start, end)).toBe(text));
});

describe('preset_range', () => {
  const cases: Array<[string, ReturnType<typeof preset_range>]> = [
    ['today', { from: today, to: today }],
    ['yesterday', { from: '2026-03-11', to: '2026-03-11' }],
    ['week', { from: '2026-03-06', to: today }],
    ['month', { from: '2026-02-11', to: today }],
    ['all', null],
    ['custom', null],
  ];
  it.each(cases)('%s', (preset, range) => expect(preset_range(preset, today)).toEqual(range));
});

describe('period_label', () => {
  const cases: Array<[Parameters<typeof period_label>[0], Parameters<typeof period_label>[1], string, string]> = [
    ['all', null, 'Всё время', 'the whole time'],
    ['week', { from: '2026-03-06', to: today }, '7 дней', 'a preset shows its label'],
    ['custom', null, 'Всё время', 'custom without a range'],
    ['custom', { from: '2026-03-03', to: '2026-03-03' }, '3\u00a0марта', 'one day'],
    ['custom', { from: today, to: today }, 'Сегодня', 'today alone'],
    ['custom', { from: '2026-03-03', to: '2026-03-09' }, '3–9\u00a0марта', 'within one month'],
    ['custom', { from: '2026-02-27', to: '2026-03-02' }, '27\u00a0февраля – 2\u00a0марта', 'across months'],
    ['custom', { from: '2025-12-30', to: '2026-01-02' }, '30\u00a0декабря\u00a02025 – 2\u00a0января', 'across years'],
  ];
  it.each(cases)('%#: %s', (preset, range, text) => expect(period_label(preset, range, today)).toBe(text));
});
