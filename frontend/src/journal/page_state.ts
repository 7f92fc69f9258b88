// The list page's rules that need no drawing: what is asked, how answers
// join what is shown, when the header wraps.
import type { DayRange } from './dates';
import type { PageQuery } from './queries';
import type { TransfersPage } from './records';
import type { JournalAccount } from './texts';
import { journal_page_size } from './vocabulary';

/** The fingerprint joins the search only while the text is part of the signed-in address. */
export function page_query(range: DayRange | null, search: string, account: JournalAccount | null): PageQuery {
  const needle = search.trim().toLowerCase();
  const by_account = !!account && search.includes('@') && account.email.toLowerCase().includes(needle);
  return { from: range?.from ?? null, to: range?.to ?? null, q: search, accountFp: by_account ? account!.fp : null };
}

/** A silent refresh reloads what is shown, within 20…100 transfers. */
export function silent_limit(shown: TransfersPage | null): number {
  if (!shown) return journal_page_size;
  return Math.min(100, Math.max(journal_page_size, shown.transfers.length));
}

/** A "more" answer after what is shown: no transfer twice, days overwritten. */
export function join_more(shown: TransfersPage, answer: TransfersPage): TransfersPage {
  const keys = new Set(shown.transfers.map((t) => t.key));
  return {
    ...answer,
    transfers: [...shown.transfers, ...answer.transfers.filter((t) => !keys.has(t.key))],
    days: { ...shown.days, ...answer.days },
  };
}

/**
 * A silent refresh answer. It holds at most 100 transfers; when more were
 * shown, those it did not bring stay after it with the earlier next key, so
 * the list never shrinks under the reader's eyes.
 */
export function join_refresh(shown: TransfersPage | null, answer: TransfersPage, limit: number): TransfersPage {
  if (!shown || shown.transfers.length <= limit || answer.next === null) return answer;
  const keys = new Set(answer.transfers.map((t) => t.key));
  const kept = shown.transfers.filter((t) => !keys.has(t.key));
  return { ...answer, transfers: [...answer.transfers, ...kept], days: { ...shown.days, ...answer.days }, next: shown.next };
}

export interface HeaderWidths {
  header: number;
  title: number;
  button: number;
}

export const header_wrapped = ({ header, title, button }: HeaderWidths) => header - title - 28 < 2 * button + 14;
