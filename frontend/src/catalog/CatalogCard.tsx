import { memo } from '../shared/memo';
import { useId, useLayoutEffect, useRef } from 'preact/hooks';
import type { CatalogApp } from '../ipc/records';
import type { CatalogStatus } from '../library/check_memory';
import { AppIconTile } from '../shared/AppIconTile';
import { BookmarkIcon, CheckIcon, CloudOffIcon } from '../shared/icons';
import { control_near } from '../shared/focus_keeper';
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
  // The check's button goes once Apple has answered: the focus it held moves on to the card, or,
  // when Apple said no and the card takes no press, to the next control; so too the focus of the
  // card itself, reached with Tab while a check of many ran, as it is disabled. Whether either holds
  // the focus is read while the old drawing still stands; once it is gone the focus is already on
  // the body.
  const root = useRef<HTMLDivElement>(null);
  const hit = useRef<HTMLButtonElement>(null);
  const checkHolder = useRef<HTMLDivElement>(null);
  // Whether the check's button or the card itself held the focus as the drawing took it away.
  const focusToPass = useRef(false);
  const checkShown = unchecked(status);
  if (!checkShown && checkHolder.current?.contains(document.activeElement)) focusToPass.current = true;
  if (!canPick && hit.current !== null && hit.current === document.activeElement) focusToPass.current = true;
  useLayoutEffect(() => {
    if (!focusToPass.current) return;
    focusToPass.current = false;
    const now = document.activeElement;
    // A disabled card may still hold the focus until the browser drops it.
    if (now && now !== document.body && !(now === hit.current && hit.current.disabled)) return;
    (hit.current && !hit.current.disabled ? hit.current : control_near(root.current))?.focus();
  }, [checkShown, canPick]);
  return (
    <div class={cls} ref={root}>
      <button ref={hit} type="button" class="qd-hit" aria-label={label} aria-pressed={canPick ? p.selected : undefined} aria-describedby={statusId} disabled={!canPick} onClick={() => p.onToggle(app.key)}>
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
      {checkShown && (
        <div class="qd-ccheck" ref={checkHolder}>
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
