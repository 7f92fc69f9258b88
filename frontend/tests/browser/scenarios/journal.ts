// The journal over the fixture journal (tests/fixtures/TransfersPage/journal/):
// 27 transfers over six days, one of them running; the transfers the browser
// test opens answer their recorded detail, and a search keeps the transfers whose record holds the text.
import { fixtures } from '../../fixtures';
import { Refusal } from '../../support/fake_backend';
import type { CalendarDays, TransferDetail } from '../../../src/journal/records';
import type { Scenario } from '../install_scenario';

function calendar(): CalendarDays {
  const days: CalendarDays = {};
  for (const t of [...fixtures.journal.first().transfers, ...fixtures.journal.more().transfers]) {
    const [all, problems] = days[t.day] ?? [0, 0];
    days[t.day] = [all + 1, problems + (t.problem ? 1 : 0)];
  }
  return days;
}

function details(): Map<string, TransferDetail> {
  const all = [fixtures.journal.live(), fixtures.journal.three_attempts(), fixtures.journal.stopped(), fixtures.journal.blocked(), fixtures.journal.library()];
  return new Map(all.map((d) => [d.summary.key, d]));
}

const scenario: Scenario = {
  handlers: () => ({
    cleanup_personal_downloads: () => null,
    app_update_state: () => fixtures.update.idle(),
    app_update_busy: () => null,
    apple_account: () => fixtures.account.signed_in(),
    history_account_fp: () => 'fp-anna',
    history_transfers: ({ query }: { query: { before: string | null; q: string } }) => {
      const page = query.before ? fixtures.journal.more() : fixtures.journal.first();
      // A coarse stand-in for the back end's search: a transfer matches when its record holds the text.
      const needle = query.q.trim().toLowerCase();
      if (!needle) return page;
      const transfers = page.transfers.filter((t) => JSON.stringify(t).toLowerCase().includes(needle));
      return { ...page, transfers, total: transfers.length, next: null, days: Object.fromEntries(transfers.map((t) => [t.day, page.days[t.day]])) };
    },
    history_calendar: ({ month }: { month: string }) =>
      Object.fromEntries(Object.entries(calendar()).filter(([day]) => day.startsWith(month))),
    history_transfer: ({ key }: { key: string }) => {
      const found = details().get(key);
      if (!found) throw new Refusal({ code: 'history', message: 'Перенос не найден.' });
      return found;
    },
  }),
};
export default scenario;
