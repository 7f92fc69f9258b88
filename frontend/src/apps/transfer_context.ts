// What the transfer page currently has in hand, for readers outside it (the
// abandoned-sign-in record). The app list fills it; nothing here reads phones.
import type { DeviceInfo } from '../ipc/records';
import type { JournalApp } from '../journal/items';

export interface TransferContext {
  target: DeviceInfo | null;
  source: DeviceInfo | null;
  placeholders: number;
  apps: JournalApp[];
}

let provider: (() => TransferContext | null) | null = null;

/** The app list registers how to read its context; the returned function takes it back. */
export function register_transfer_context(read: () => TransferContext | null): () => void {
  provider = read;
  return () => {
    if (provider === read) provider = null;
  };
}

export function transfer_context(): TransferContext | null {
  return provider ? provider() : null;
}
