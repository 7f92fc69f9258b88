// Check results that outlive the page that shows them: the library's purchase
// checks (App Store id → status) and the catalog's availability checks
// (catalog key → status). Each is kept for one account identity; another
// identity starts from nothing, since the answers belong to the Apple ID.
import type { AccountStatus } from '../ipc/records';
import { normalize_address } from '../labels/addresses';

/** The signed-in account's identity: its dsid, else its e-mail hash; null when none is signed in. */
export function account_identity(account: AccountStatus | null | undefined): string | null {
  if (!account || !account.available) return null;
  return account.dsid || account.emailHash || null;
}

/** The signed-in address, normalised; null when none is signed in. */
export function signed_in_address(account: AccountStatus | null | undefined): string | null {
  if (!account || !account.available) return null;
  return normalize_address(account.email) || null;
}

export interface CheckMemory<S> {
  identity: string | null;
  statuses: Record<string, S>;
}

export interface MemorySlot<S> {
  /** The record for this identity: the kept one when it matches, else a new empty one. */
  for_identity(identity: string | null): CheckMemory<S>;
  write(identity: string | null, statuses: Record<string, S>): void;
  /** Tests start from nothing. */
  reset(): void;
}

function memory_slot<S>(): MemorySlot<S> {
  let memory: CheckMemory<S> = { identity: null, statuses: {} };
  return {
    for_identity(identity) {
      if (memory.identity !== identity) memory = { identity, statuses: {} };
      return memory;
    },
    write(identity, statuses) {
      memory = { identity, statuses };
    },
    reset() {
      memory = { identity: null, statuses: {} };
    },
  };
}

export type PurchaseStatus = 'available' | 'unavailable' | 'unknown';
export type CatalogStatus = 'available' | 'unavailable' | 'unknown' | 'gone';

export const purchase_check_memory = memory_slot<PurchaseStatus>();
export const catalog_check_memory = memory_slot<CatalogStatus>();
