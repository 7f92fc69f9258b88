// The journal's answers as the back end writes them: the records of a
// recorded attempt and the browsing results built from them. Keys and what
// is null or left out follow the writers exactly.
import type { Stop } from '../ipc/records';

/** One step of an item's way; `stopped` is written only when true. */
export interface Step {
  step: string;
  at: number;
  ok: boolean;
  stopped?: boolean;
}

/** An Apple account as the journal keeps it; `fp` is left out when unknown. */
export interface Account {
  mask: string;
  fp?: string;
}

/** One app of an attempt. From `from` on, a field is left out when absent. */
export interface Item {
  bundleId: string;
  name: string;
  appStoreId: string | null;
  version: string;
  status: string;
  reason: string | null;
  account: string | null;
  fromFile: boolean;
  icon: string | null;
  from?: string;
  size?: number;
  sha256?: string;
  buy?: Account;
  use?: Account;
  errorCode?: string;
  steps?: Step[];
  store?: boolean;
  storeIn?: string[];
  storefront?: string;
  versionFrom?: string;
  latestCode?: string;
  detail?: string;
}

export interface RunDevice {
  model: string;
  name: string;
  ios: string;
}

export interface DeviceRef {
  model: string;
  label: string;
}

export interface LoginEvent {
  e: string;
  at: number;
}

/** A finished attempt (or one under way, `running`), nothing written as null. */
export interface Run {
  id: string;
  startedAt: number;
  finishedAt: number;
  outcome: string;
  device: RunDevice;
  placeholders: number;
  accounts: string[];
  items: Item[];
  restored?: boolean;
  kind?: string;
  stage?: string;
  reasonCode?: string;
  reason?: string;
  deviceLabel?: string;
  source?: DeviceRef;
  appVersion?: string;
  rev?: number;
  loginTrail?: LoginEvent[];
  phoneKey?: string;
  stop?: Stop;
  running: boolean;
}

export interface StatusCounts {
  all: number;
  installed: number;
  skipped: number;
  failed: number;
  cancelled: number;
  pending: number;
  installing: number;
  none: number;
}

export interface SourceCounts {
  src: number;
  stub: number;
  lib: number;
}

export interface PreviewApp {
  bundleId: string;
  name: string;
  icon: string | null;
  status: 'done' | 'failed' | 'pending';
}

export type TransferState = 'live' | 'ok' | 'warn' | 'bad' | 'none' | 'stopped';

export interface TransferSummary {
  key: string;
  day: string;
  number: number | null;
  startedAt: number;
  finishedAt: number | null;
  state: TransferState;
  problem: boolean;
  attempts: number;
  blockedStage: string | null;
  blockedReason: string | null;
  stopCode: string | null;
  target: DeviceRef;
  source: DeviceRef | null;
  from: SourceCounts;
  login: Account | null;
  counts: StatusCounts;
  current: string | null;
  preview: PreviewApp[];
}

export interface TransfersPage {
  transfers: TransferSummary[];
  days: Record<string, number>;
  total: number;
  next: string | null;
  unreadable: number;
  any: boolean;
}

export interface TransferAppStatus {
  bundleId: string;
  status: string;
  attempt: number;
}

export interface TransferDetail {
  summary: TransferSummary;
  attempts: Run[];
  apps: TransferAppStatus[];
}

/** What the page asks for one page of transfers. */
export interface TransferQuery {
  from: string | null;
  to: string | null;
  q: string;
  models: string[];
  accountFp: string | null;
  before: string | null;
  limit: number;
  tzOffset: number;
}

/** Day key → [transfers, transfers with problems]. */
export type CalendarDays = Record<string, [number, number]>;
