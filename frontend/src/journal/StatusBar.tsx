import type { StatusCounts } from './records';

const share = (count: number, all: number) => ((count / Math.max(1, all)) * 100).toFixed(2) + '%';

/** The apps of a transfer by outcome, each segment as wide as its share. */
export function StatusBar({ counts, live }: { counts: StatusCounts; live: boolean }) {
  return (
    <span class="h-prog" aria-hidden="true">
      <i class="p-ok" style={{ width: share(counts.installed, counts.all) }} />
      {live && <i class="p-live" style={{ width: share(counts.installing, counts.all) }} />}
      <i class="p-skip" style={{ width: share(counts.skipped, counts.all) }} />
      <i class="p-bad" style={{ width: share(counts.failed, counts.all) }} />
    </span>
  );
}
