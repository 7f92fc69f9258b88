import type { FakeHandler } from './fake_backend';

/**
 * The back end's answers to what a transfer run asks around its downloads and installations, as
 * for a run that goes well: no update required, no saved packages, no progress yet. A test adds
 * the commands it looks at, or replaces these.
 */
export function run_backend_handlers(): Record<string, FakeHandler> {
  return {
    app_update_state: () => ({ required: false, enabled: true }),
    set_account_mode: () => null,
    cleanup_personal_downloads: () => null,
    history_attempt_begin: () => null,
    history_record: () => null,
    prepare_installation: () => null,
    prepare_downloads: () => null,
    end_transfer: () => null,
    list_install_packages: () => [],
    download_progress: () => ({ appStoreId: '', phase: '', bytes: 0, totalBytes: null, percent: null, speedBytesPerSecond: 0, elapsedSeconds: 0, secondsSinceProgress: 0 }),
  };
}
