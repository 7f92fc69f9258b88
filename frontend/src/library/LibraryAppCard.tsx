import { useId } from 'preact/hooks';
import type { LibraryApp } from '../ipc/records';
import { format_size } from '../labels/format_size';
import { AppIconTile } from '../shared/AppIconTile';
import { CheckIcon, FileIcon, InfoIcon } from '../shared/icons';
import { AccountAvatar } from './AccountAvatar';
import type { PurchaseStatus } from './check_memory';
import { account_label, long_date, purchase_tag } from './library_view';

export interface LibraryCardView {
  app: LibraryApp;
  selected: boolean;
  missing: boolean;
  /** File size under the chosen account, or any when none is chosen. */
  size: number;
  accountChosen: boolean;
  addresses: string[];
  signedIn: string | null;
  purchase: PurchaseStatus | undefined;
}

export function PurchaseTag({ status }: { status: string }) {
  const tag = purchase_tag(status);
  return (
    <span class={'qd-tag' + (tag.tone ? ' ' + tag.tone : '')}>
      {tag.tone === 'ok' && <CheckIcon size={12} />}
      {tag.text}
    </span>
  );
}

function Extra({ view }: { view: LibraryCardView }) {
  if (view.purchase) return <PurchaseTag status={view.purchase} />;
  if (view.accountChosen) return null;
  if (view.addresses.length > 0) {
    const labels = view.addresses.map((a) => account_label(a, view.signedIn));
    return (
      <span class="qd-avis" title={labels.join(', ')}>
        {view.addresses.slice(0, 4).map((a, i) => (
          <AccountAvatar key={a} text={labels[i]!} />
        ))}
      </span>
    );
  }
  const date = long_date(view.app.lastInstalledAt);
  return <span>{date ? 'Ставилось ' + date : 'Ещё не ставилось'}</span>;
}

export interface LibraryAppCardProps {
  view: LibraryCardView;
  /** Its place in the list, which may be drawn only in part. */
  item: { index: number; count: number };
  onToggle(): void;
  onDetails(): void;
}

/** One app of the library grid: the card toggles the selection, its info button opens the details. */
export function LibraryAppCard({ view, item, onToggle, onDetails }: LibraryAppCardProps) {
  const status = useId();
  const { app } = view;
  const nobuy = view.purchase === 'unavailable';
  const cls = 'qd-card qd-lcard' + (view.selected ? ' sel' : '') + (nobuy ? ' nobuy' : '');
  return (
    <div class={cls} role="listitem" aria-posinset={item.index + 1} aria-setsize={item.count}>
      <button type="button" class="qd-hit" aria-label={app.name} aria-pressed={view.selected} aria-describedby={status} onClick={onToggle}>
        <span class="qd-tick" aria-hidden="true">
          <CheckIcon size={12} />
        </span>
        <AppIconTile card={{ id: app.bundleId, name: app.name, badge: view.missing ? 'miss' : null }} src={app.icon} />
        <span class="qd-nm">{app.name}</span>
        <span class="qd-st" id={status}>
          {view.size > 0 ? (
            <span class="qd-fchip ok">
              <FileIcon size={12} />
              {'Файл · ' + format_size(view.size)}
            </span>
          ) : (
            <span class="qd-fchip">{view.accountChosen ? 'Без файла' : 'Только данные'}</span>
          )}
          <Extra view={view} />
        </span>
        {nobuy && <span class="qd-stamp">Недоступно</span>}
      </button>
      <button type="button" class="qd-lib qd-info" data-focus-key={'details:' + app.bundleId} aria-label={'Подробнее о приложении ' + app.name} title="Подробнее" onClick={onDetails}>
        <InfoIcon size={16} />
      </button>
    </div>
  );
}
