// Thin wrappers: one command each, defaults filled in, errors passed on as the
// back end sent them (the calling screen decides what to show).
import { invoke } from './bridge';
import { download_request_of, type DownloadableApp } from './download';
import type { ExpectedAccount, IconItem, SeenApp, SeenDevice } from './records';

export const inspect_environment = () => invoke('inspect_environment', {});
export const list_devices = () => invoke('list_devices', {});
export const connected_device_ids = () => invoke('connected_device_ids', {});
export const device_preview = (udid: string) => invoke('device_preview', { udid });
export const list_apps = (udid: string) => invoke('list_apps', { udid });
export const get_app_icons = (udid: string, bundleIds: string[]) =>
  invoke('get_app_icons', { udid, bundleIds });

export const apple_account = () => invoke('apple_account', {});
export const apple_logout = (deletePackages = false) => invoke('apple_logout', { deletePackages });

export interface PrepareOptions {
  /** The purchase account the downloads must match; only its dsid and e-mail hash are sent. */
  account?: ExpectedAccount | null;
  useSaved?: boolean;
  savedAccount?: string | null;
}

export const prepare_downloads = (mode: 'personal' | 'service', options: PrepareOptions = {}) => {
  const account = options.account ?? null;
  return invoke('prepare_downloads', {
    mode,
    useSaved: options.useSaved ?? false,
    savedAccount: options.savedAccount ?? null,
    expectedAccount: account ? { dsid: account.dsid ?? null, emailHash: account.emailHash ?? null } : null,
  });
};

export const end_transfer = () => invoke('end_transfer', {});
export const download_app = (app: DownloadableApp) =>
  invoke('download_app', { request: download_request_of(app) });
export const cancel_downloads = () => invoke('cancel_downloads', {});
export const download_progress = () => invoke('download_progress', {});
export const list_install_packages = () => invoke('list_install_packages', {});
export const delete_install_packages = (
  bundleId: string,
  appStoreId: string | null,
  account: string | null = null,
) => invoke('delete_install_packages', { bundleId, appStoreId, account });

export const store_availability = (
  ids: string[],
  country: 'ru' | 'us' = 'ru',
  cachedOnly = false,
) => invoke('store_availability', { ids, country, cachedOnly });
export const placeholder_scan_supported = () => invoke('placeholder_scan_supported', {});
export const catalog_report = (udid: string, apps: SeenApp[], device: SeenDevice | null = null) =>
  invoke('catalog_report', { udid, apps, device });
export const catalog_icons = (items: IconItem[]) => invoke('catalog_icons', { items });
export const catalog_cached = () => invoke('catalog_cached', {});
export const catalog_list = () => invoke('catalog_list', {});
export const catalog_check = (keys: string[]) => invoke('catalog_check', { keys });
export const catalog_check_cancel = () => invoke('catalog_check_cancel', {});
export const purchase_check = (appStoreId: string) => invoke('purchase_check', { appStoreId });
export const catalog_take = (keys: string[]) => invoke('catalog_take', { keys });
export const catalog_icon_data = (shas: string[]) => invoke('catalog_icon_data', { shas });

export const app_update_state = () => invoke('app_update_state', {});
export const app_update_busy = (busy: boolean) => invoke('app_update_busy', { busy });
export const app_update_now = () => invoke('app_update_now', {});
export const app_update_retry = () => invoke('app_update_retry', {});
