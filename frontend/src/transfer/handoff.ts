// The hand-off from the transfer list to a transfer run. The run is built
// elsewhere and put into `transfer_run_slot`; the list renders whatever the
// slot holds with these props, one run view per value of `runId`.
import type { ComponentType, VNode } from 'preact';
import type { DeviceInfo } from '../ipc/records';
import type { AppCandidate } from './candidates';
import { in_app_store, missing_everywhere, store_countries, type Country, type StoreStatuses } from './store_states';

/** The focus key of the run dock's main button: the start owes it the focus of the bar it replaces. */
export const RUN_MAIN = 'run-main';

/** An app as the run gets it: its App Store answer settled as far as known. */
export interface RunApp extends AppCandidate {
  /** false for catalog apps and apps missing from both storefronts; true when offered; null when unknown. */
  inAppStore: boolean | null;
  storeIn: Country[] | null;
}

/** What the run shows in place of the list's parts. */
export interface RunPageParts {
  /** Drawn in place of the toolbar and the app list (the run reuses `AppGrid` locked). */
  grid: VNode | null;
  /** Drawn in place of the start bar. */
  panel: VNode | null;
}

export interface TransferRunProps {
  /** Raised at every start: a new run view per value. */
  runId: number;
  /** Renders the transfer page with the phone panel on top and the run's parts below it. */
  renderPage(parts: RunPageParts): VNode;
  /** The phone panel, locked, as the run's scene. */
  scene: VNode;
  /** Always true: the run starts as soon as it is shown. */
  startNow: boolean;
  /** Whether the transfer page is the one shown (false while another page is open over the run). */
  shown: boolean;
  /** The shell's workflow-busy callback, for the downloads. */
  onWorkflowBusy(busy: boolean): void;
  /** "service" when the session keeps downloads, else "personal". */
  accountMode: 'service' | 'personal';
  phones: DeviceInfo[];
  sourceId: string;
  /** The target phone, which the run prefers to install on. */
  preferredTargetId: string;
  /** Placeholders the target held when the run started. */
  placeholders: number;
  /** The selected, not installed apps in list order. */
  apps: RunApp[];
  icons: Readonly<Record<string, string>>;
  /** The installation works: the list also pauses automatic reads, icon work and device retries. */
  onInstallBusy(busy: boolean): void;
  /** Back to a fresh list: selection, extras, library apps, roles key and read marks are cleared. */
  onHome(): void;
  /** Back to the same list: only the running apps are cleared. */
  onBack(): void;
}

let slot: ComponentType<TransferRunProps> | null = null;
const watchers = new Set<() => void>();

/** The run view fills the slot once; the list draws it from then on. */
export const transfer_run_slot = {
  get(): ComponentType<TransferRunProps> | null {
    return slot;
  },
  set(component: ComponentType<TransferRunProps> | null): void {
    slot = component;
    for (const w of [...watchers]) w();
  },
  watch(watcher: () => void): () => void {
    watchers.add(watcher);
    return () => watchers.delete(watcher);
  },
};

export function run_app_of(c: AppCandidate, statuses: StoreStatuses): RunApp {
  let inAppStore: boolean | null;
  if (c.fromCatalog) inAppStore = false;
  else if (in_app_store(c, statuses)) inAppStore = true;
  else if (missing_everywhere(c, statuses)) inAppStore = false;
  else inAppStore = null;
  return { ...c, inAppStore, storeIn: store_countries(c, statuses) };
}

/** The selected apps not on the target, in list order, as a run gets them. */
export function running_apps(candidates: readonly AppCandidate[], selected: readonly string[], statuses: StoreStatuses): RunApp[] {
  const on = new Set(selected);
  return candidates.filter((c) => on.has(c.bundleId) && c.installed !== true).map((c) => run_app_of(c, statuses));
}
