import type {
  AccountStatus,
  AppIcon,
  CatalogList,
  CatalogTaken,
  CheckStop,
  DeviceApp,
  DeviceInfo,
  DownloadProgress,
  DownloadRequest,
  DownloadResult,
  ExpectedAccount,
  IconItem,
  IconUploadResult,
  InstallPackage,
  PurchaseCheck,
  SeenApp,
  SeenDevice,
  StoreAvailability,
  ToolState,
  UpdateState,
} from './records';

type NoArgs = Record<string, never>;

/**
 * Commands by name: the argument object and the answer. Screens that call
 * further command families add them here through declaration merging.
 */
export interface Commands {
  inspect_environment: { args: NoArgs; result: ToolState[] };
  list_devices: { args: NoArgs; result: DeviceInfo[] };
  connected_device_ids: { args: NoArgs; result: string[] };
  device_preview: { args: { udid: string }; result: string | null };
  list_apps: { args: { udid: string }; result: DeviceApp[] };
  get_app_icons: { args: { udid: string; bundleIds: string[] }; result: AppIcon[] };
  apple_account: { args: NoArgs; result: AccountStatus };
  apple_logout: { args: { deletePackages: boolean }; result: null };
  prepare_downloads: {
    args: {
      mode: 'personal' | 'service';
      useSaved: boolean;
      savedAccount: string | null;
      expectedAccount: ExpectedAccount | null;
    };
    result: null;
  };
  end_transfer: { args: NoArgs; result: null };
  download_app: { args: { request: DownloadRequest }; result: DownloadResult };
  cancel_downloads: { args: NoArgs; result: null };
  download_progress: { args: NoArgs; result: DownloadProgress };
  list_install_packages: { args: NoArgs; result: InstallPackage[] };
  delete_install_packages: {
    args: { bundleId: string; appStoreId: string | null; account: string | null };
    result: InstallPackage[];
  };
  store_availability: {
    args: { ids: string[]; country: 'ru' | 'us'; cachedOnly: boolean };
    result: StoreAvailability[];
  };
  placeholder_scan_supported: { args: NoArgs; result: boolean };
  catalog_report: {
    args: { udid: string; apps: SeenApp[]; device: SeenDevice | null };
    result: string[];
  };
  catalog_icons: { args: { items: IconItem[] }; result: IconUploadResult };
  catalog_cached: { args: NoArgs; result: CatalogList | null };
  catalog_list: { args: NoArgs; result: CatalogList };
  catalog_check: { args: { keys: string[] }; result: { stop: CheckStop | null } };
  catalog_check_cancel: { args: NoArgs; result: null };
  purchase_check: { args: { appStoreId: string }; result: PurchaseCheck };
  catalog_take: { args: { keys: string[] }; result: CatalogTaken[] };
  catalog_icon_data: { args: { shas: string[] }; result: Array<string | null> };
  app_update_state: { args: NoArgs; result: UpdateState };
  app_update_busy: { args: { busy: boolean }; result: null };
  app_update_now: { args: NoArgs; result: null };
  app_update_retry: { args: NoArgs; result: null };
  set_account_mode: { args: { mode: 'personal' | 'service'; keepLogin: boolean }; result: null };
  cleanup_personal_downloads: { args: NoArgs; result: null };
  /** True once after the page's process died under a transfer. */
  page_run_stopped: { args: NoArgs; result: boolean };
}
