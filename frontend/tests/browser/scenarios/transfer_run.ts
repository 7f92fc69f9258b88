// A transfer run over two stand-in phones: the old one holds two apps the new
// one keeps as placeholders (gone from the App Store, so both are chosen). The
// test holds a download or an installation at a gate to look at the run while
// it works; ?variant= picks the account situation (nobody: no one signed in and
// no saved files, so the run asks for a sign-in).
import type { DownloadRequest, InstallPackage } from '../../../src/ipc/records';
import { fixtures } from '../../fixtures';
import { app, NEW, OLD, stub } from '../../support/phones';
import { transfer_scenario } from '../transfer_scenario';

const A = app('ru.example.notes', 'Заметки', '1000000001');
const B = app('ru.example.weather', 'Погода', '1000000011');

const variant = new URLSearchParams(location.search).get('variant') ?? 'signed';

type Gate = 'download' | 'install' | 'cancel';
interface Gates {
  hold: Record<Gate, boolean>;
  open: Record<Gate, Array<() => void>>;
  /** Lets the calls waiting at the gate go; later ones still wait. */
  step(gate: Gate): void;
  /** Opens the gate for good. */
  release(gate: Gate): void;
}
const gates: Gates = {
  hold: { download: false, install: false, cancel: false },
  open: { download: [], install: [], cancel: [] },
  step(gate) {
    for (const go of gates.open[gate].splice(0)) go();
  },
  release(gate) {
    gates.hold[gate] = false;
    gates.step(gate);
  },
};
(window as unknown as { __gates: Gates }).__gates = gates;
const pass = (gate: Gate) => (gates.hold[gate] ? new Promise<void>((go) => gates.open[gate].push(go)) : Promise.resolve());

let downloading = '';
let cancelled = false;

const anna = fixtures.account.signed_in();
const other = { available: true, email: 'petr@example.com', dsid: '20000001', emailHash: '7c7c7c7c', storefront: 'ru' };
const saved = (a: typeof A): InstallPackage => ({ ...fixtures.package.maps(), name: a.name, bundleId: a.bundleId, appStoreId: a.appStoreId!, externalVersionId: a.externalVersionId });

const base = transfer_scenario({
  phones: [NEW, OLD],
  apps: { [OLD.udid]: [A, B], [NEW.udid]: [stub(A.bundleId, A.name, A.appStoreId), stub(B.bundleId, B.name, B.appStoreId)] },
});

export default {
  handlers: () => ({
    ...base.handlers(),
    app_update_state: () =>
      variant === 'update_required' ? fixtures.update.required_no_release() : variant === 'stop' ? fixtures.update.ready() : fixtures.update.idle(),
    apple_account: () => (variant === 'files' || variant === 'nobody' ? fixtures.account.signed_out() : variant === 'offer' ? other : anna),
    list_install_packages: () => (variant === 'files' ? [saved(A), saved(B)] : []),
    set_account_mode: () => null,
    set_logout_preference: () => null,
    history_attempt_begin: () => null,
    history_attempt_progress: () => null,
    history_record: () => null,
    prepare_installation: () => {
      cancelled = false;
      return null;
    },
    prepare_downloads: () => null,
    end_transfer: () => null,
    cancel_downloads: () => null,
    cancel_installation: async () => {
      await pass('cancel');
      cancelled = true;
      gates.release('install');
      return null;
    },
    download_progress: () => ({ ...fixtures.download.downloading(), appStoreId: downloading, percent: 42.7 }),
    download_app: async ({ request }: { request: DownloadRequest }) => {
      downloading = request.appStoreId ?? '';
      await pass('download');
      return { ...fixtures.download.ready(), version: '2.0', externalVersionId: request.externalVersionId ?? '900000001' };
    },
    install_app: async ({ request }: { request: DownloadRequest }) => {
      window.__TEZMAR__?.deliver?.('installation-progress', { bundleId: request.bundleId, phase: 'install', percent: 63 });
      await pass('install');
      // The back end's own answer to an installation stopped while the phone worked on it.
      if (cancelled) return { status: 'cancelled', message: 'Ожидание установки остановлено. Операция на iPhone могла продолжиться; проверьте телефон перед повтором.', started: true };
      return { status: 'installed', message: 'Установлено: приложение подтверждено на выбранном iPhone.', started: true };
    },
  }),
};
