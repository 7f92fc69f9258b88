import { makerSite } from '../../../config/app.json';
import type { UpdateGate, UpdateValue } from './update_store';

/**
 * The maker's web site as the person should type it, named in three texts:
 * "makerSite" of config/app.json, built into the page with the rest of the
 * configuration. Null when it is empty: the texts then leave the clause with
 * the address out.
 */
export const maker_site: string | null = makerSite.trim() === '' ? null : makerSite.trim();

export function update_percent(v: Pick<UpdateValue, 'downloaded' | 'total'>): number | null {
  if (v.total === null || !(v.total > 0)) return null;
  return Math.min(100, Math.floor((v.downloaded / v.total) * 100));
}

export type UpdatePhase = 'ready' | 'check' | 'failed' | 'downloading';

export interface UpdateView {
  phase: UpdatePhase;
  title: string;
  /** Lines are split at line breaks when drawn. */
  note: string;
  tone: 'accent' | 'bad';
  next?: string;
}

export function update_view(v: UpdateValue, busy: boolean, installFailed: boolean, site = maker_site): UpdateView | null {
  const percent = update_percent(v);
  if (v.ready) {
    const note = installFailed
      ? 'Не удалось установить. Повторите позже.'
      : busy
        ? 'Обновим после переноса'
        : v.required
          ? 'Обязательное обновление'
          : 'Установится при закрытии';
    const view: UpdateView = { phase: 'ready', title: `Версия ${v.ready} готова`, note, tone: installFailed ? 'bad' : 'accent' };
    if (v.found && v.found !== v.ready) {
      view.next = v.failed
        ? `Версия ${v.found} не скачалась`
        : `Скачиваем версию ${v.found}` + (percent === null ? '…' : `, ${percent}\u00a0%`);
    }
    return view;
  }
  if (!v.found && v.required) {
    if (!v.enabled) {
      return {
        phase: 'failed',
        title: 'Нужна новая версия программы',
        note: site ? `Скачайте её на ${site} и установите поверх этой` : 'Установите её поверх этой',
        tone: 'bad',
      };
    }
    const note = v.failed
      ? 'Не удалось проверить обновления'
      : v.noRelease
        ? site
          ? `Выпуск ещё не готов.\nПроверьте позже или скачайте с ${site}`
          : 'Выпуск ещё не готов.\nПроверьте позже'
        : 'Ищем новую версию…';
    return { phase: 'check', title: 'Нужна новая версия программы', note, tone: v.failed || v.noRelease ? 'bad' : 'accent' };
  }
  if (!v.found) return null;
  if (v.failed) return { phase: 'failed', title: 'Не удалось скачать новую версию', note: `Версия ${v.found}`, tone: 'bad' };
  return {
    phase: 'downloading',
    title: `Новая версия ${v.found}`,
    note: percent === null ? 'Скачиваем…' : `Скачиваем, ${percent}\u00a0%`,
    tone: 'accent',
  };
}

export function update_required_text(gate: UpdateGate, site = maker_site): string {
  if (gate.selfUpdate) return 'Нужна новая версия программы. Обновите её в левой панели и повторите перенос.';
  return site
    ? `Нужна новая версия программы. Скачайте её на ${site}, установите поверх этой и повторите перенос.`
    : 'Нужна новая версия программы. Установите её поверх этой и повторите перенос.';
}
