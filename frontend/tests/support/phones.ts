// Phones and app lists for the transfer page's tests, built from the record
// fixtures so that every field is one the back end really sends.
import { fixtures } from '../fixtures';
import type { DeviceApp, DeviceInfo, StoreAvailability } from '../../src/ipc/records';

export const OLD = fixtures.device.anna();
export const NEW = fixtures.device.new_phone();

export const phone = (udid: string, extra: Partial<DeviceInfo> = {}): DeviceInfo => ({ ...OLD, udid, name: `iPhone ${udid}`, ...extra });

/** A store app; `id` picks its App Store id. */
export const app = (bundleId: string, name: string, id: string | null, extra: Partial<DeviceApp> = {}): DeviceApp => ({
  ...fixtures.app.store_app(),
  bundleId,
  name,
  appStoreId: id,
  externalVersionId: id === null ? null : `8${id.slice(-6)}`,
  ...extra,
});

/** A placeholder bought under the phone owner's Apple ID. */
export const stub = (bundleId: string, name: string, id: string | null, extra: Partial<DeviceApp> = {}): DeviceApp => ({
  ...fixtures.app.placeholder(),
  bundleId,
  name,
  appStoreId: id,
  externalVersionId: id === null ? null : `7${id.slice(-6)}`,
  ...extra,
});

export const foreign = { accountDsid: '20000077', accountEmailMasked: 'bank***ce@corp.example', accountEmailFull: null, accountEmailHash: '9a9a9a9a' };

/** The source of the pair: ordinary apps. */
export const SOURCE_APPS: DeviceApp[] = [
  app('ru.yandex.maps', 'Карты', '313877526'),
  app('ru.yandex.taxi', 'Такси', '472650686'),
  app('com.telegram', 'Telegram', '686449807'),
  app('ru.kinopoisk', 'Кинопоиск', '477718890'),
  app('com.spotify', 'Музыка', '324684580'),
  app('ru.hh.iphone', 'Работа', '350830171'),
];

/** The target: one app already installed, placeholders of every kind. */
export const TARGET_APPS: DeviceApp[] = [
  app('com.telegram', 'Telegram', '686449807'),
  stub('ru.sberbank.online', 'СберБанк', '492224191'),
  stub('ru.vtb24.mobile', 'ВТБ Онлайн', '1364429811'),
  stub('ru.alfabank.mobile', 'Альфа-Банк', '1098641321'),
  stub('com.weather.app', 'Погода', '295646461'),
  stub('ru.mail.mail', 'Почта Mail', '511310430'),
  stub('com.corp.bank', 'Бизнес-банк', '1500000002', foreign),
  { ...fixtures.app.certificate_app(), bundleId: 'org.corp.mail', name: 'Корп. почта', isPlaceholder: true },
];

/** The stand-in storefronts: an id ending in 1 is missing from both, every other one is offered. */
export function store_answer(ids: string[], country: 'ru' | 'us'): StoreAvailability[] {
  return ids.map((appStoreId) => ({ appStoreId, country, status: appStoreId.endsWith('1') ? 'notFound' : 'available', checkedAt: 1_700_000_000 }));
}

export const TOOLS = [
  { name: 'idevice_id', available: true },
  { name: 'ideviceinfo', available: true },
  { name: 'ipatool', available: false },
];
