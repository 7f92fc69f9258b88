import { memo } from '../shared/memo';
import { useId } from 'preact/hooks';
import type { CatalogApp } from '../ipc/records';
import type { CatalogStatus } from '../library/check_memory';
import { AppIconTile } from '../shared/AppIconTile';
import { BookmarkIcon, CheckIcon, CloudOffIcon } from '../shared/icons';
import { selectable, unchecked } from './catalog_view';

export interface CatalogCardProps {
  app: CatalogApp;
  status: CatalogStatus | undefined;
  selected: boolean;
  icon: string | null | undefined;
  inLibrary: boolean;
  /** In the flat grid every card names its group. */
  flat: boolean;
  /** This app's own check runs. */
  checking: boolean;
  checkDisabled: boolean;
  /** A sign-in is open, which a check may have asked for. */
  signingIn: boolean;
  /** Why checks are locked, or null. */
  blockedTitle: string | null;
  /** Called with the app's key; kept the same from one drawing to the next, so an unchanged card is not drawn again. */
  onToggle(key: string): void;
  onCheck(key: string): void;
}

function StatusTag({ status }: { status: CatalogStatus | undefined }) {
  if (status === 'available') {
    return (
      <span class="qd-tag ok">
        <CheckIcon size={12} />
        Доступно
      </span>
    );
  }
  if (status === 'unavailable') return <span class="qd-tag">Нет в покупках</span>;
  if (status === 'unknown') return <span class="qd-tag warn">Не проверено</span>;
  if (status === 'gone') return <span class="qd-tag">Снято с публикации</span>;
  return (
    <span class="qd-tag">
      <CloudOffIcon size={12} />
      Нет в App Store
    </span>
  );
}

/** One catalog app: selectable while Apple has not said no; unchecked ones carry their check button. */
export const CatalogCard = memo(function CatalogCard(p: CatalogCardProps) {
  const { app, status } = p;
  const statusId = useId();
  const canPick = selectable(status);
  const cls = 'qd-card qd-ccard' + (p.selected ? ' sel' : '') + (status === 'unavailable' ? ' nobuy' : '');
  const label = app.name + (app.tag ? ', ' + app.tag : '');
  // The check's button goes once Apple has answered: the focus it held lands on the card, the
  // nearest control of the card's region; or, when Apple said no and the card takes no press, on the
  // next control of the catalog's. So too the focus of the card itself, reached with Tab while a
  // check of many ran, as it is disabled.
  return (
    <div class={cls} data-focus-region>
      <button type="button" class="qd-hit" aria-label={label} aria-pressed={canPick ? p.selected : undefined} aria-describedby={statusId} disabled={!canPick} onClick={() => p.onToggle(app.key)}>
        {canPick && (
          <span class="qd-tick" aria-hidden="true">
            <CheckIcon size={12} />
          </span>
        )}
        <AppIconTile card={{ id: app.key, name: app.name, badge: 'miss' }} src={p.icon} />
        <span class="qd-nm">
          {app.name}
          {app.tag && <small class="qd-ctag"> {app.tag}</small>}
        </span>
        <span class="qd-st" id={statusId}>
          {p.flat && <span class="qd-cgroup">{app.group || 'Без группы'}</span>}
          {!unchecked(status) && <StatusTag status={status} />}
        </span>
        {status === 'unavailable' && <span class="qd-stamp">Недоступно</span>}
      </button>
      {p.inLibrary && (
        <span class="qd-inlib" aria-label="Уже в вашей библиотеке" title="Уже в вашей библиотеке" role="img">
          <BookmarkIcon size={14} />
        </span>
      )}
      {unchecked(status) && (
        <div class="qd-ccheck">
          {/* Unavailable while it checks, or while the sign-in it may have asked for is open, yet not
              disabled: a disabled button drops its focus to the page's body. It tells of the check itself. */}
          <button
            type="button"
            class="qd-link"
            aria-label={(p.checking ? 'Проверяем доступность: ' : 'Проверить доступность: ') + app.name}
            title={p.blockedTitle ?? 'Есть ли приложение в покупках вашего Apple ID'}
            disabled={p.checkDisabled && !p.checking && !p.signingIn}
            aria-disabled={p.checking || p.signingIn ? 'true' : undefined}
            onClick={() => {
              if (!p.checking && !p.signingIn) p.onCheck(app.key);
            }}
          >
            {p.checking ? (
              <>
                <span class="qd-spin" aria-hidden="true" /> Проверяем…
              </>
            ) : status === 'unknown' ? (
              'Проверить снова'
            ) : (
              'Проверить'
            )}
          </button>
        </div>
      )}
    </div>
  );
});
