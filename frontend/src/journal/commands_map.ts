// The journal commands: those the transfer run and the abandoned-sign-in record
// send, with their argument records (the back end's journal input readers), and
// the browsing queries of the journal pages.
import type { AccountInput, Stop } from '../ipc/records';
import type { LoginEvent } from '../session/login_trail';
import type { ItemOrigin } from './items';
import type { CalendarDays, TransferDetail, TransferQuery, TransfersPage } from './records';

export interface BeginDevice {
  model: string;
  label: string;
}

export interface BeginItem {
  bundleId: string;
  name: string;
  appStoreId: string | null;
  version: string;
  from: ItemOrigin;
  buy: AccountInput | null;
  store: boolean | null;
  storeIn: string[] | string | null;
}

export interface BeginInput {
  id: string;
  startedAt: number;
  target: BeginDevice;
  source: BeginDevice | null;
  placeholders: number;
  udid: string;
  deviceName?: string | null;
  items: BeginItem[];
}

/** A change to a live attempt; an absent field changes nothing. */
export interface Progress {
  loginTrail?: readonly LoginEvent[];
  stage?: string;
  status?: string;
  step?: string;
  ok?: boolean;
  code?: string;
  version?: string;
  size?: number;
  file?: boolean;
  use?: AccountInput;
  stop?: Stop;
  storefront?: string;
  versionFrom?: string;
  latestCode?: string;
  detail?: string;
}

export interface RunItemInput {
  bundleId: string;
  name: string;
  appStoreId: string | null;
  version: string;
  status: string;
  reason: string | null;
  account: string | null;
  fromFile: boolean;
  code: string | null;
}

export interface RunInput {
  id: string;
  startedAt: number;
  finishedAt: number;
  outcome: string;
  device: { model: string; name: string; ios: string };
  placeholders: number;
  items: RunItemInput[];
  reasonCode?: string | null;
  reason?: string | null;
  stop?: Stop | null;
}

declare module '../ipc/commands_map' {
  interface Commands {
    history_attempt_begin: { args: { input: BeginInput }; result: null };
    history_attempt_progress: { args: { id: string; bundleId: string | null; change: Progress }; result: null };
    /** The page ignores the answer (the recorded run). */
    history_record: { args: { run: RunInput; icons: Record<string, string> }; result: unknown };
    history_transfers: { args: { query: TransferQuery }; result: TransfersPage };
    history_transfer: { args: { key: string; tzOffset: number }; result: TransferDetail };
    history_calendar: { args: { month: string; tzOffset: number }; result: CalendarDays };
    history_account_fp: { args: { hash: string }; result: string | null };
  }
}
