// The journal's browsing queries. Each passes the web view's present offset
// from UTC, so the journal groups days as the person sees them.
import { in_desktop, invoke } from '../ipc/bridge';
import { models_matching } from '../labels/models';
import './commands_map';
import type { CalendarDays, TransfersPage } from './records';
import { journal_page_size } from './vocabulary';

export interface PageQuery {
  from: string | null;
  to: string | null;
  q: string;
  accountFp: string | null;
}

/** Minutes, UTC minus local time, as the query answers are grouped by. */
export const tz_offset = () => new Date().getTimezoneOffset();

/** A plain browser has no journal to ask: it reads as one with nothing in it. */
const NO_JOURNAL: TransfersPage = { transfers: [], days: {}, total: 0, next: null, unreadable: 0, any: false };

export const load_transfers = (query: PageQuery, before: string | null, limit = journal_page_size): Promise<TransfersPage> =>
  !in_desktop ? Promise.resolve({ ...NO_JOURNAL }) : invoke('history_transfers', {
    query: {
      from: query.from,
      to: query.to,
      q: query.q,
      models: models_matching(query.q),
      accountFp: query.accountFp ?? null,
      before,
      limit,
      tzOffset: tz_offset(),
    },
  });

export const load_transfer = (key: string) => invoke('history_transfer', { key, tzOffset: tz_offset() });

export const load_calendar = (month: string): Promise<CalendarDays> =>
  !in_desktop ? Promise.resolve({}) : invoke('history_calendar', { month, tzOffset: tz_offset() });

/** The fingerprint the journal keeps for an e-mail hash; null, empty and failure all mean none. */
export async function account_fingerprint(hash: string): Promise<string | null> {
  if (!in_desktop) return null;
  try {
    const fp = await invoke('history_account_fp', { hash });
    return typeof fp === 'string' && fp !== '' ? fp : null;
  } catch {
    return null;
  }
}
