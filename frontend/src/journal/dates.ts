// Local dates of the journal: day keys (YYYY-MM-DD), their titles, clock
// times and the period chosen in the calendar.
import { month_genitive, period_presets, weekday_names, type Preset } from './vocabulary';

export interface DayRange {
  from: string;
  to: string;
}

const two = (n: number) => String(n).padStart(2, '0');

// A date's day, month and year are joined by no-break spaces, so that a line never breaks inside one.
export const NBSP = '\u00a0';

export function day_key(date: Date): string {
  return `${date.getFullYear()}-${two(date.getMonth() + 1)}-${two(date.getDate())}`;
}

/** Local midnight of the day. */
export function parse_day(key: string): Date {
  const [y, m, d] = key.split('-').map(Number);
  return new Date(y!, m! - 1, d!);
}

export function shift_day(key: string, n: number): string {
  const date = parse_day(key);
  date.setDate(date.getDate() + n);
  return day_key(date);
}

/** Whole days from a to b; rounded, so a day of a clock change still counts as one. */
export function days_between(a: string, b: string): number {
  return Math.round((parse_day(b).getTime() - parse_day(a).getTime()) / 86_400_000);
}

export function day_title(key: string, today: string): string {
  const between = days_between(key, today);
  if (between === 0) return 'Сегодня';
  if (between === 1) return 'Вчера';
  const date = parse_day(key);
  const title = `${date.getDate()}${NBSP}${month_genitive[date.getMonth()]}`;
  return date.getFullYear() === parse_day(today).getFullYear() ? title : `${title}${NBSP}${date.getFullYear()}`;
}

export function day_heading(key: string, today: string): string {
  if (days_between(key, today) < 2) return day_title(key, today);
  return `${day_title(key, today)}, ${weekday_names[parse_day(key).getDay()]}`;
}

export function clock_time(ms: number | null | undefined): string {
  if (ms === null || ms === undefined) return '';
  const date = new Date(ms);
  return `${two(date.getHours())}:${two(date.getMinutes())}`;
}

export function time_span(start: number | null | undefined, end: number | null | undefined): string {
  const first = clock_time(start);
  const last = clock_time(end);
  return last !== '' && last !== first ? `${first}–${last}` : first;
}

export function preset_range(preset: string, today: string): DayRange | null {
  switch (preset) {
    case 'today':
      return { from: today, to: today };
    case 'yesterday': {
      const day = shift_day(today, -1);
      return { from: day, to: day };
    }
    case 'week':
      return { from: shift_day(today, -6), to: today };
    case 'month':
      return { from: shift_day(today, -29), to: today };
    default:
      return null;
  }
}

export function period_label(preset: Preset | 'custom', range: DayRange | null, today: string): string {
  if (preset !== 'custom' || !range) {
    return period_presets.find(([key]) => key === preset)?.[1] ?? 'Всё время';
  }
  if (range.from === range.to) return day_title(range.from, today);
  const from = parse_day(range.from);
  const to = parse_day(range.to);
  if (from.getFullYear() === to.getFullYear() && from.getMonth() === to.getMonth()) {
    return `${from.getDate()}–${to.getDate()}${NBSP}${month_genitive[from.getMonth()]}`;
  }
  return `${day_title(range.from, today)} – ${day_title(range.to, today)}`;
}

/** YYYY-MM of a day key. */
export const month_of = (key: string) => key.slice(0, 7);
