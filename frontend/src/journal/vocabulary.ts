// The journal's words: state and origin labels, word forms, month and weekday
// names, period presets and tone colours, shared by the list and the detail.
import type { TransferState } from './records';

export type Tone = 'live' | 'ok' | 'warn' | 'bad' | 'mute';

export const state_labels: Readonly<Record<TransferState, { tone: Tone; label: string }>> = {
  live: { tone: 'live', label: 'Идёт установка' },
  ok: { tone: 'ok', label: 'Всё установлено' },
  warn: { tone: 'warn', label: 'Не всё установлено' },
  bad: { tone: 'bad', label: 'Не установлено' },
  none: { tone: 'bad', label: 'Не началось' },
  stopped: { tone: 'mute', label: 'Остановлено' },
};

export const origin_labels: Readonly<Record<string, string>> = {
  src: 'Со старого iPhone',
  stub: 'Заглушка',
  lib: 'Библиотека',
};

export const unstarted_labels: Readonly<Record<string, string>> = {
  user_stopped: 'Не запускалось: попытку остановили на компьютере',
  app_closed: 'Не запускалось: программу закрыли',
  crashed: 'Не запускалось: сбой программы',
};

export const storefront_names: Readonly<Record<string, string>> = { ru: 'России', us: 'США' };
export const storefront_adjectives: Readonly<Record<string, string>> = { ru: 'российский', us: 'американский' };

export type WordForms = readonly [string, string, string];
export const transfer_words: WordForms = ['перенос', 'переноса', 'переносов'];
export const attempt_words: WordForms = ['попытка', 'попытки', 'попыток'];
export const error_words: WordForms = ['ошибка', 'ошибки', 'ошибок'];

export const month_genitive = [
  'января', 'февраля', 'марта', 'апреля', 'мая', 'июня',
  'июля', 'августа', 'сентября', 'октября', 'ноября', 'декабря',
] as const;
export const month_nominative = [
  'Январь', 'Февраль', 'Март', 'Апрель', 'Май', 'Июнь',
  'Июль', 'Август', 'Сентябрь', 'Октябрь', 'Ноябрь', 'Декабрь',
] as const;
/** From Sunday, as Date.getDay counts. */
export const weekday_names = ['воскресенье', 'понедельник', 'вторник', 'среда', 'четверг', 'пятница', 'суббота'] as const;
/** The calendar's column heads; its weeks start on Monday. */
export const weekday_heads = ['Пн', 'Вт', 'Ср', 'Чт', 'Пт', 'Сб', 'Вс'] as const;

export type Preset = 'all' | 'today' | 'yesterday' | 'week' | 'month';
export const period_presets: ReadonlyArray<[Preset, string]> = [
  ['all', 'Всё время'],
  ['today', 'Сегодня'],
  ['yesterday', 'Вчера'],
  ['week', '7 дней'],
  ['month', '30 дней'],
];

export const journal_page_size = 20;

export const tone_colours: Readonly<Record<Tone, string>> = {
  ok: 'var(--qd-ok)',
  warn: 'var(--qd-warn)',
  bad: 'var(--qd-err)',
  live: 'var(--qd-accent)',
  mute: 'var(--qd-muted)',
};
