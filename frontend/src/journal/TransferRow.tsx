import { ChevronRightIcon } from '../shared/icons';
import { time_span } from './dates';
import { JournalAppIcon } from './JournalAppIcon';
import { PhonePair } from './PhonePair';
import type { TransferSummary } from './records';
import type { JournalAccount } from './texts';
import { TransferMeta } from './TransferMeta';
import { TransferStateBlock } from './TransferStateBlock';

export interface TransferRowProps {
  summary: TransferSummary;
  login: JournalAccount | null;
  onOpen(key: string): void;
  /** The first transfer of the page «Показать ещё» brought last. */
  pageStart?: boolean;
}

export function TransferRow({ summary, login, onOpen, pageStart = false }: TransferRowProps) {
  const extra = summary.counts.all - 5;
  return (
    <button type="button" class="h-row" data-page-start={pageStart ? '' : undefined} onClick={() => onOpen(summary.key)}>
      <div class="h-left">
        <PhonePair source={summary.source} target={summary.target} />
        <TransferMeta summary={summary} login={login} />
      </div>
      <TransferStateBlock summary={summary} />
      <div class="h-right">
        <span class="h-stack">
          {summary.preview.map((app) => (
            <JournalAppIcon key={app.bundleId} item={app} failed={app.status === 'failed'} dim={app.status === 'pending'} />
          ))}
          {extra > 0 && <span class="h-more">{'+' + extra}</span>}
        </span>
        <span class="h-time">{time_span(summary.startedAt, summary.finishedAt)}</span>
      </div>
      <span class="h-chev" aria-hidden="true">
        <ChevronRightIcon size={16} />
      </span>
    </button>
  );
}
