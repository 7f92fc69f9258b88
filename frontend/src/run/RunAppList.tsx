// The run's apps in place of the transfer list: the same grid, locked, each
// card showing how far its app has come.
import type { CardView } from '../shared/AppCard';
import { AppGrid } from '../transfer/AppGrid';
import { run_status } from './run_view';
import type { RunState } from './transfer_run_core';

const nothing = () => undefined;

export function run_cards(state: Pick<RunState, 'rows' | 'progress' | 'installProgress'>, savedIds: ReadonlySet<string>): CardView[] {
  return state.rows.map((row) => ({
    id: row.app.bundleId,
    name: row.app.name,
    selected: false,
    certificate: false,
    saved: savedIds.has(row.app.bundleId),
    badge: null,
    tag: null,
    tip: null,
    run: run_status(row, state.progress, state.installProgress),
  }));
}

export interface RunAppListProps {
  run: { state: RunState };
  savedIds: ReadonlySet<string>;
  icons: Readonly<Record<string, string | null | undefined>>;
}

export function RunAppList({ run, savedIds, icons }: RunAppListProps) {
  return (
    <section class="qd-run-apps" aria-label="Приложения в переносе">
      <AppGrid cards={run_cards(run.state, savedIds)} icons={icons} locked onToggle={nothing} onBlocked={nothing} onSave={nothing} />
    </section>
  );
}
