// The transfer page over stand-in phones: a scenario names the phones and
// what each holds; everything else answers as a healthy desktop would.
import type { DeviceApp, DeviceInfo } from '../../src/ipc/records';
import { fixtures } from '../fixtures';
import { Refusal } from '../support/fake_backend';
import { store_answer, TOOLS } from '../support/phones';
import type { Scenario } from './install_scenario';
import shell from './scenarios/shell';

export interface PhonesSetup {
  phones: DeviceInfo[];
  apps: Record<string, DeviceApp[] | string>;
  /** Each phone's screen picture; a phone not named here has none. */
  previews?: Record<string, string>;
}

const ICON_COLOURS = ['#1d8f5a', '#d9534f', '#087cfa', '#e3a021', '#8e44ad', '#16a085'];

function icon_of(bundleId: string): string {
  let h = 0;
  for (const ch of bundleId) h = (h * 31 + ch.charCodeAt(0)) >>> 0;
  const colour = ICON_COLOURS[h % ICON_COLOURS.length]!;
  return 'data:image/svg+xml,' + encodeURIComponent(`<svg xmlns="http://www.w3.org/2000/svg" width="60" height="60"><rect width="60" height="60" fill="${colour}"/><text x="30" y="40" font-size="28" text-anchor="middle" fill="#fff">${bundleId.length}</text></svg>`);
}

// ?store=held: the App Store's answers wait until the test calls window.__release_store().
let holding = new URLSearchParams(location.search).get('store') === 'held';
const held: Array<() => void> = [];
(window as unknown as { __release_store: () => void }).__release_store = () => {
  holding = false;
  for (const answer of held.splice(0)) answer();
};

// ?phones=held: the phones' details wait until the test calls window.__release_phones(), as a
// first read of two phones does for a few seconds.
let holdingPhones = new URLSearchParams(location.search).get('phones') === 'held';
const heldPhones: Array<() => void> = [];
(window as unknown as { __release_phones: () => void }).__release_phones = () => {
  holdingPhones = false;
  for (const answer of heldPhones.splice(0)) answer();
};

// ?reads=held and ?previews=held: each phone's app list, or its screen picture, waits until the test
// calls window.__release_answer('read' | 'preview', udid), so a test sets the order the answers come in.
const query = new URLSearchParams(location.search);
const holdingKinds = new Set((['read', 'preview'] as const).filter((kind) => query.get(`${kind}s`) === 'held'));
const waiting: Array<{ kind: string; udid: string; answer: () => void }> = [];
(window as unknown as { __release_answer: (kind: string, udid: string) => void }).__release_answer = (kind, udid) => {
  for (const w of waiting.filter((x) => x.kind === kind && x.udid === udid)) {
    waiting.splice(waiting.indexOf(w), 1);
    w.answer();
  }
};
function answer_when_released<T>(kind: 'read' | 'preview', udid: string, value: () => T): T | Promise<T> {
  if (!holdingKinds.has(kind)) return value();
  return new Promise((resolve, reject) =>
    waiting.push({
      kind,
      udid,
      answer: () => {
        try {
          resolve(value());
        } catch (error) {
          reject(error);
        }
      },
    }),
  );
}

// ?icons=failed: the phones give no icon until the test calls window.__icons_back().
let iconsRefused = query.get('icons') === 'failed';
(window as unknown as { __icons_back: () => void }).__icons_back = () => {
  iconsRefused = false;
};

export function transfer_scenario(setup: PhonesSetup): Scenario {
  return {
    handlers: () => ({
      ...shell.handlers(),
      inspect_environment: () => TOOLS,
      // ?stopped: the page before this one died under a transfer.
      page_run_stopped: () => query.has('stopped'),
      start_device_watch: () => true,
      placeholder_scan_supported: () => true,
      connected_device_ids: () => setup.phones.map((p) => p.udid),
      list_devices: () => (holdingPhones ? new Promise((resolve) => heldPhones.push(() => resolve(setup.phones))) : setup.phones),
      list_apps: ({ udid }: { udid: string }) =>
        answer_when_released('read', udid, () => {
          const apps = setup.apps[udid];
          if (typeof apps === 'string') throw new Refusal({ code: 'device', message: apps });
          return apps ?? [];
        }),
      device_preview: ({ udid }: { udid: string }) => answer_when_released('preview', udid, () => setup.previews?.[udid] ?? null),
      get_app_icons: ({ bundleIds }: { bundleIds: string[] }) => {
        if (iconsRefused) throw new Refusal({ code: 'device', message: 'Не удалось прочитать иконки.' });
        return bundleIds.map((bundleId) => ({ bundleId, dataUrl: icon_of(bundleId) }));
      },
      store_availability: ({ ids, country, cachedOnly }: { ids: string[]; country: 'ru' | 'us'; cachedOnly: boolean }) => {
        if (cachedOnly) return [];
        if (!holding) return store_answer(ids, country);
        return new Promise((resolve) => held.push(() => resolve(store_answer(ids, country))));
      },
      catalog_report: () => [],
      catalog_icons: ({ items }: { items: unknown[] }) => ({ accepted: items.length, failed: [] }),
      library_add_versions: () => null,
      library_save_apps: ({ apps }: { apps: unknown[] }) => ({ ...fixtures.library.two_groups(), apps }),
    }),
  };
}
