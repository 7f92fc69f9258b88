import { useEffect, useState } from 'preact/hooks';
import type { AccountStatus } from '../ipc/records';
import { account_fingerprint } from './queries';
import type { JournalAccount } from './texts';

/**
 * The signed-in Apple ID with the fingerprint the journal keeps for it. A
 * failed question counts as no fingerprint: keeping the last answer would
 * show the previous Apple ID's address in full after a change of account.
 */
export function use_journal_account(account: AccountStatus | null | undefined): JournalAccount | null {
  const [value, setValue] = useState<JournalAccount | null>(null);
  const available = !!account?.available;
  const email = account?.email ?? null;
  const hash = account?.emailHash ?? null;
  useEffect(() => {
    if (!available || !email || !hash) {
      setValue(null);
      return;
    }
    let current = true;
    account_fingerprint(hash).then((fp) => {
      if (current) setValue(fp ? { email, fp } : null);
    });
    return () => {
      current = false;
    };
  }, [available, email, hash]);
  return value;
}
