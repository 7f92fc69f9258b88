// Why an app did not arrive and how far its installation went, as the
// journal's app detail explains it.
import type { Stop } from '../ipc/records';
import { app_icon_address } from '../ipc/app_icon';
import { stop_labels } from '../labels/stops';
import type { Item, Run } from './records';
import type { AppState } from './texts';
import { lower_first } from './texts';

export interface MessageContext {
  source?: string | null;
  buy?: string | null;
  buySure?: boolean;
  use?: string | null;
  stub?: boolean;
  laterAttempt?: number | null;
  reason?: string | null;
  stop?: Stop | null;
}

export interface CodeMessage {
  title: string;
  lines: string[];
}

const own = (key: string | null | undefined) =>
  key != null && Object.prototype.hasOwnProperty.call(stop_labels, key) ? stop_labels[key] : undefined;

/** The code a message explains: an unavailable app without a code of its own was not given out. */
export const message_code = (code: string | null | undefined, status: string | null | undefined) =>
  !code && status === 'unavailable' ? 'app_not_available' : (code ?? '');

export function code_message(code: string | null | undefined, status: string | null | undefined, c: MessageContext): CodeMessage {
  switch (message_code(code, status)) {
    case 'purchase_account_mismatch':
      if (!c.buySure && c.use) {
        return {
          title: 'Куплено под другим Apple ID',
          lines: [
            'Приложение куплено под другим Apple ID' + (c.buy ? ' (по данным телефона — ' + c.buy + ')' : '') + ', а ставили под ' + c.use + '.',
            'Войдите в Apple ID покупки и повторите.',
          ],
        };
      }
      if (c.buy && c.use) {
        return {
          title: 'Куплено под другим Apple ID',
          lines: [
            'На ' + (c.source || 'этом iPhone') + ' приложение скачано под ' + c.buy + ', а ставили под ' + c.use + '.',
            'Войдите в ' + c.buy + ' и повторите.',
          ],
        };
      }
      return {
        title: 'Куплено под другим Apple ID',
        lines: ['Скорее всего, приложение куплено под другим Apple ID.', 'Войдите в Apple ID покупки и повторите.'],
      };
    case 'purchase_refused':
      return {
        title: 'Покупка не выдаётся',
        lines: [
          'Apple не выдала приложение тому же Apple ID, под которым его скачивали.',
          'Покупку, вероятно, отменили или приложение сняли с продажи.',
        ],
      };
    case 'purchase_unverified':
      return {
        title: 'Нет права на скачивание',
        lines: [
          'Apple не выдала приложение' + (c.use ? ' ' + c.use : ' этому Apple ID') + '.',
          'Сверить вход с аккаунтом покупки не удалось: возможно, приложение куплено под другим Apple ID.',
        ],
      };
    case 'app_not_available':
      return {
        title: 'Apple не выдала',
        lines: [
          'Apple не выдала приложение этому Apple ID' + (c.stub ? ', заглушка осталась на телефоне' : '') + '.',
          'Возможно, оно недоступно этому аккаунту или нет права на скачивание.',
          'Поставить можно файлом из библиотеки, если он там есть.',
        ],
      };
    case 'signature_rejected':
      return {
        title: 'iPhone не принял подпись',
        lines: ['iPhone не подтвердил подпись или право на эту копию.', 'Скачайте её заново и повторите.'],
      };
    case 'install_interrupted':
      return {
        title: 'Передача оборвалась',
        lines: ['Передача файла на iPhone оборвалась, хотя телефон оставался подключён.', 'Повторите установку.'],
      };
    case 'app_delisted':
      return {
        title: 'Нет в App Store',
        lines: [
          'Приложения нет в App Store, и Apple не выдала его этому Apple ID.',
          'Поставить можно только из библиотеки, если файл там есть.',
        ],
      };
    case 'version_unavailable':
      return { title: 'Версия не выдаётся', lines: ['Apple больше не выдаёт эту версию приложения этому Apple ID.'] };
    case 'device_disconnected':
      return {
        title: 'Телефон отключился',
        lines: [
          'Связь с iPhone пропала во время установки.',
          'Проверьте кабель и нажмите «Доверять» на телефоне.' +
            (c.laterAttempt ? ' В попытке ' + c.laterAttempt + ' приложение установилось.' : ''),
        ],
      };
    case 'install_not_verified':
      return {
        title: 'Не найдено на телефоне',
        lines: ['Установка закончилась без ошибки, но на iPhone приложения нет.', 'Мы не считаем это успехом. Попробуйте ещё раз.'],
      };
    case 'device_storage_full':
      return { title: 'Не хватило места', lines: ['На iPhone не хватило свободного места.', 'Освободите место и повторите.'] };
    case 'package_mismatch':
      return {
        title: 'Не тот файл',
        lines: ['Файл не подходит к приложению на iPhone.', 'Скачайте его заново или возьмите из библиотеки.'],
      };
    case 'incompatible_os':
      return { title: 'Не подходит к iOS', lines: ['Эта версия приложения не подходит к этому iPhone или его версии iOS.'] };
    case 'device_locked':
      return { title: 'iPhone заблокирован', lines: ['Во время установки iPhone был заблокирован.', 'Разблокируйте его и повторите.'] };
    case 'not_confirmed': {
      const lines = ['Программа не узнала, чем закончилась установка.'];
      if (c.stop) lines.push('Причина остановки: ' + lower_first(own(c.stop.code) ?? 'Остановлено') + '.');
      lines.push('Проверьте iPhone перед повтором.');
      return { title: 'Итог не подтверждён', lines };
    }
    case 'download_failed':
      return { title: 'Не скачалось', lines: c.reason ? [c.reason] : ['Скачать не удалось.', 'Попробуйте ещё раз.'] };
    default:
      return { title: 'Не установилось', lines: [c.reason || 'Программа не сохранила причину.'] };
  }
}

/** A mismatch found only when the phone refused the installation is the phone's refusal. */
export function shown_code(item: Item | null | undefined): string | null {
  if (!item) return null;
  const refused = (item.steps ?? []).some((s) => s.step === 'install' && !s.ok);
  if (item.errorCode === 'purchase_account_mismatch' && refused) return 'signature_rejected';
  return item.errorCode ?? null;
}

export const code_title = (code: string | null | undefined, status: string | null | undefined) =>
  code_message(code, status, {}).title;

/** Codes after which the app's App Store state is worth telling. */
export const store_hint_codes: ReadonlySet<string> = new Set(['app_not_available', 'app_delisted', 'purchase_unverified']);

export type StepTone = 'ok' | 'bad' | 'live' | 'no';

export interface StepLine {
  label: string;
  tone: StepTone;
  at: number | null;
}

const step_base: Readonly<Record<string, string>> = {
  download: 'Скачивание',
  download_pinned: 'Скачивание версии с телефона',
  file: 'Файл из библиотеки',
  verify: 'Проверка файла',
  install: 'Установка на iPhone',
  check: 'Проверка на телефоне',
};

export function step_size_text(size: number | null | undefined): string {
  if (!size) return '';
  if (size >= 1e9) return (size / 1e9).toFixed(1).replace('.', ',') + '\u00a0ГБ';
  if (size >= 1e6) return Math.round(size / 1e6) + '\u00a0МБ';
  return Math.max(1, Math.round(size / 1000)) + '\u00a0КБ';
}

/** The install steps of one app in one attempt; null for an attempt recorded before steps were kept. */
export function step_lines(item: Item | null, status: AppState | null, attempt: Run | null | undefined): StepLine[] | null {
  const steps = item?.steps ?? [];
  const from_file = !!item?.fromFile || steps.some((s) => s.step === 'file');
  const pinned = !from_file && steps.some((s) => s.step === 'download_pinned');
  const sequence = [from_file ? 'file' : 'download', ...(pinned ? ['download_pinned'] : []), 'verify', 'install', 'check'];

  const label_of = (step: string) => {
    if (step === 'download' && pinned) return 'Скачивание последней версии';
    const base = step_base[step]!;
    if (step === 'download_pinned') return item?.version ? `${base} · ${item.version}` : base;
    if (step === 'download' || step === 'file') {
      const size = step_size_text(item?.size);
      return size ? `${base} · ${size}` : base;
    }
    return base;
  };
  const untouched = () => sequence.map((step): StepLine => ({ label: label_of(step), tone: 'no', at: null }));

  if (!attempt) return untouched();
  if (attempt.kind === undefined) return null;
  if (attempt.kind === 'blocked' || status === null || status === 'none') return untouched();

  const recorded = (step: string, index: number) => {
    const names = index === 0 ? [step, 'file', 'download'] : [step];
    for (const name of names) {
      const found = steps.filter((s) => s.step === name);
      if (found.length > 0) return found[found.length - 1]!;
    }
    return null;
  };
  if (status === 'skipped') {
    return [{ label: 'Уже было на телефоне, не ставили', tone: 'ok', at: recorded('check', -1)?.at ?? null }];
  }
  const stop_label = own(attempt.stop?.code) ?? own(item?.errorCode) ?? null;
  let live_given = false;
  return sequence.map((step, index): StepLine => {
    const found = recorded(step, index);
    if (found) {
      const label = found.stopped && stop_label ? `${label_of(step)} · ${stop_label}` : label_of(step);
      return { label, tone: found.ok ? 'ok' : 'bad', at: found.at };
    }
    if (status === 'installing' && !live_given) {
      live_given = true;
      return { label: label_of(step), tone: 'live', at: null };
    }
    return { label: label_of(step), tone: 'no', at: null };
  });
}

export function last_step_time(item: Item | null | undefined): number | null {
  const steps = item?.steps ?? [];
  if (steps.length === 0) return null;
  return Math.max(...steps.map((s) => s.at));
}

/** The same, only for an app whose outcome is settled. */
export function finished_step_time(item: Item | null | undefined, state: AppState | null): number | null {
  return state === 'installed' || state === 'failed' || state === 'skipped' ? last_step_time(item) : null;
}

/** The icon of a journal app on the icon scheme, with the journal's stamp. */
export const history_icon_url = (bundleId: string, stamp?: string | null) => app_icon_address(bundleId, stamp);
