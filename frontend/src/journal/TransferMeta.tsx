import { PersonIcon } from '../shared/icons';
import { LibraryIcon, PlaceholderIcon } from './icons';
import type { TransferSummary } from './records';
import { account_label, type JournalAccount } from './texts';

export function TransferMeta({ summary, login }: { summary: TransferSummary; login: JournalAccount | null }) {
  const account = account_label(summary.login, login);
  return (
    <div class="h-meta">
      {summary.from.stub > 0 && (
        <span>
          <PlaceholderIcon size={13} />
          {'заглушки ' + summary.from.stub}
        </span>
      )}
      {summary.from.lib > 0 && (
        <span>
          <LibraryIcon size={13} />
          {(summary.source ? '+ ' : '') + 'библиотека ' + summary.from.lib}
        </span>
      )}
      {account !== null && (
        <span class="h-acc">
          <PersonIcon size={13} />
          {account}
        </span>
      )}
      {summary.number !== null && <span class="h-no">{'№ ' + summary.number}</span>}
    </div>
  );
}
