import { useLayoutEffect, useRef } from 'preact/hooks';
import type { InstallPackage, LibraryApp, LibraryGroup } from '../ipc/records';
import { format_size } from '../labels/format_size';
import { shorten_email } from '../session/shorten_email';
import { AppIconTile } from '../shared/AppIconTile';
import { ModalDialog } from '../shared/ModalDialog';
import { CrossIcon } from '../shared/icons';
import { AccountAvatar } from './AccountAvatar';
import type { PurchaseStatus } from './check_memory';
import { PurchaseTag } from './LibraryAppCard';
import { account_label, addresses_of, file_size, long_date } from './library_view';

export type DeleteQuestion = 'app' | 'files';

export interface LibraryDetailsProps {
  app: LibraryApp;
  groups: readonly LibraryGroup[];
  packages: readonly InstallPackage[];
  notInStore: ReadonlySet<string>;
  /** The chosen account of the page, or null for all. */
  account: string | null;
  signedIn: string | null;
  selectionMode: boolean;
  /** Outside the desktop there is no purchase check. */
  desktop: boolean;
  purchase: PurchaseStatus | undefined;
  checking: string | null;
  checkError: { id: string; text: string } | null;
  /** Purchase check and sign-in link locked, with why (the tooltip). */
  checkBlocked: boolean;
  loginBlocked: boolean;
  /** A sign-in is open, which the purchase row's buttons may have asked for. */
  signingIn: boolean;
  deleteBlocked: boolean;
  blockedTitle: string;
  working: boolean;
  confirm: DeleteQuestion | null;
  error: string;
  onClose(): void;
  onMove(): void;
  onCheck(): void;
  onLogin(): void;
  onAsk(question: DeleteQuestion | null): void;
  onDelete(): void;
  onInstall(): void;
}

function Question(p: LibraryDetailsProps) {
  const { app, packages, account } = p;
  // The button that asked is gone with the row it stood in: the safe answer takes the focus in the
  // drawing that shows it.
  const cancel = useRef<HTMLButtonElement>(null);
  useLayoutEffect(() => cancel.current?.focus(), []);
  const allFiles = file_size(app, packages, null);
  const files = file_size(app, packages, account);
  const text =
    p.confirm === 'app' ? (
      <>
        {'Удалить «' + app.name + '» из библиотеки?'}
        {allFiles !== 0 && (
          <>
            <br />
            {'Вместе с сохранёнными файлами (' + format_size(allFiles) + ').'}
          </>
        )}
      </>
    ) : (
      <>
        {'Удалить сохранённые файлы' +
          (account !== null ? ' под ' + shorten_email(account_label(account, p.signedIn), 28) : '') +
          ' (' +
          format_size(files) +
          ')?'}
        <br />
        Данные приложения останутся в библиотеке.
      </>
    );
  return (
    // As the question goes, the focus goes back to the button that asked, or to the first of the row
    // when that one is gone (no files left to delete).
    <div class="qd-ld-confirm" role="group" aria-label="Подтверждение удаления" data-focus-then={`[data-asks="${p.confirm}"], .qd-ld-acts button`}>
      <p>{text}</p>
      {p.error && (
        <p class="qd-lerr" role="alert">
          {p.error}
        </p>
      )}
      <div class="qd-ld-acts">
        <button ref={cancel} type="button" class="qd-dbtn sec" disabled={p.working} onClick={() => p.onAsk(null)}>
          Отмена
        </button>
        {/* Unavailable while it deletes, yet not disabled: a disabled button drops its focus to the
            page's body, and a refusal leaves it in place for another try. */}
        <button type="button" class="qd-dbtn danger" aria-disabled={p.working ? 'true' : undefined} onClick={p.onDelete}>
          {p.working ? 'Удаляем…' : 'Удалить'}
        </button>
      </div>
    </div>
  );
}

function PurchaseRow(p: LibraryDetailsProps) {
  const id = p.app.appStoreId!;
  const running = p.checking === id;
  return (
    <div class="qd-mrow">
      <dt>Покупка</dt>
      <dd>
        {p.signedIn ? (
          <>
            {p.purchase ? <PurchaseTag status={p.purchase} /> : <span>{'Не проверено для ' + shorten_email(p.signedIn, 24)}</span>}{' '}
            {/* Unavailable while it asks, or while the sign-in its answer asked for is open, yet not
                disabled: a disabled button drops its focus to the page's body, and the dialog's Tab
                would start again at its close button. */}
            <button
              type="button"
              class="qd-link"
              disabled={!running && !p.signingIn && (p.checkBlocked || p.checking !== null)}
              aria-disabled={running || p.signingIn ? 'true' : undefined}
              title={p.checkBlocked && !running ? p.blockedTitle : undefined}
              onClick={() => {
                if (!running && !p.signingIn) p.onCheck();
              }}
            >
              {running ? (
                <>
                  <span class="qd-spin" aria-hidden="true" /> Спрашиваем Apple…
                </>
              ) : p.purchase ? (
                'Проверить снова'
              ) : (
                'Проверить'
              )}
            </button>
          </>
        ) : (
          <>
            <span>Войдите в Apple ID, чтобы проверить</span>{' '}
            {/* Unavailable while the sign-in it opened shows, yet not disabled, which would drop its
                focus to the page's body with nothing for the sign-in to give it back to. */}
            <button
              type="button"
              class="qd-link"
              disabled={p.loginBlocked && !p.signingIn}
              aria-disabled={p.signingIn ? 'true' : undefined}
              onClick={() => {
                if (!p.signingIn) p.onLogin();
              }}
            >
              Войти
            </button>
          </>
        )}
        {p.checkError && p.checkError.id === id && (
          <span class="qd-lerr" role="alert">
            {p.checkError.text}
          </span>
        )}
      </dd>
    </div>
  );
}

/** One library app in detail: its group, App Store state, purchase, dates, versions and Apple IDs. */
export function LibraryDetailsDialog(p: LibraryDetailsProps) {
  const { app, packages, account } = p;
  const group = p.groups.find((g) => g.id === app.groupId);
  const versions = app.versions.map((v) => v.version).filter((v) => v !== '');
  const addresses = addresses_of(app, packages);
  const filesHere = file_size(app, packages, account);
  return (
    <ModalDialog label={app.name} onClose={p.onClose} busy={p.working}>
      <div class="qd-ld-head">
        <AppIconTile card={{ id: app.bundleId, name: app.name }} src={app.icon} />
        <div>
          <h2>{app.name}</h2>
          {app.version && app.versions.length === 0 && <p class="qd-ld-sub">{'Версия ' + app.version}</p>}
        </div>
        <button type="button" class="qd-iconbtn" aria-label="Закрыть" title="Закрыть" onClick={p.onClose}>
          <CrossIcon size={18} />
        </button>
      </div>
      <dl class="qd-ld-list">
        <div class="qd-mrow">
          <dt>Группа</dt>
          <dd>
            {group ? group.name : 'Без группы'}{' '}
            {/* Drawn anew in the details opened again as the move closes: it takes the focus back. */}
            {!p.selectionMode && (
              <button type="button" class="qd-link" data-focus-key="library-move" onClick={p.onMove}>
                Изменить
              </button>
            )}
          </dd>
        </div>
        <div class="qd-mrow">
          <dt>App Store</dt>
          <dd>
            {app.appStoreId
              ? p.notInStore.has(app.appStoreId)
                ? 'Нет ни в российском, ни в американском'
                : 'Проверим при установке'
              : 'Нет данных App Store — скачать не получится'}
          </dd>
        </div>
        {p.desktop && app.appStoreId && <PurchaseRow {...p} />}
        <div class="qd-mrow">
          <dt>Сохранено</dt>
          <dd>{long_date(app.savedAt)}</dd>
        </div>
        {app.updatedAt && app.updatedAt !== app.savedAt && (
          <div class="qd-mrow">
            <dt>Обновлено</dt>
            <dd>{long_date(app.updatedAt)}</dd>
          </div>
        )}
        {app.lastInstalledAt && (
          <div class="qd-mrow">
            <dt>Последняя установка</dt>
            <dd>{long_date(app.lastInstalledAt)}</dd>
          </div>
        )}
      </dl>
      {versions.length > 0 && (
        <section class="qd-ld-sec">
          <h3>Встречались версии</h3>
          <p>{versions.join(', ')}</p>
        </section>
      )}
      <section class="qd-ld-sec">
        <h3>По Apple ID</h3>
        {addresses.length === 0 ? (
          <p>Сохранено без аккаунта.</p>
        ) : (
          <ul class="qd-ld-accs">
            {addresses.map((address) => {
              const label = account_label(address, p.signedIn);
              const size = file_size(app, packages, address);
              return (
                <li key={address}>
                  <AccountAvatar text={label} />
                  <span class="qd-ld-acc" title={label}>
                    {shorten_email(label, 32)}
                  </span>
                  <span class="qd-ld-state">{address === p.signedIn ? 'вход выполнен' : 'не в аккаунте'}</span>
                  <span class={size > 0 ? 'qd-fchip ok' : 'qd-fchip'}>{size > 0 ? format_size(size) : 'Без файла'}</span>
                </li>
              );
            })}
          </ul>
        )}
      </section>
      {p.confirm ? (
        <Question {...p} />
      ) : (
        <div class="qd-ld-acts">
          {!p.selectionMode && (
            <>
              <button
                type="button"
                class="qd-dbtn danger"
                disabled={p.deleteBlocked}
                title={p.deleteBlocked ? p.blockedTitle : undefined}
                data-asks="app"
                onClick={() => p.onAsk('app')}
              >
                Удалить
              </button>
              {filesHere !== 0 && (
                <button
                  type="button"
                  class="qd-dbtn sec"
                  disabled={p.deleteBlocked}
                  title={p.deleteBlocked ? p.blockedTitle : undefined}
                  data-asks="files"
                  onClick={() => p.onAsk('files')}
                >
                  Удалить файлы
                </button>
              )}
            </>
          )}
          <button type="button" class="qd-dbtn primary" onClick={p.onInstall}>
            {p.selectionMode ? 'Добавить' : 'Установить'}
          </button>
        </div>
      )}
    </ModalDialog>
  );
}
