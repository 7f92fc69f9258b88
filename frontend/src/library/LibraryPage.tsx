import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { CatalogTab } from '../catalog/CatalogTab';
import { in_desktop } from '../ipc/bridge';
import { delete_install_packages, list_install_packages, purchase_check } from '../ipc/commands';
import { error_text } from '../ipc/errors';
import type { InstallPackage, LibraryApp, LibraryData } from '../ipc/records';
import { use_apple_session_optional } from '../session/AppleSession';
import { library_delete_blocked, library_purchase_check_blocked, WAIT_FOR_TRANSFER } from '../session/flags';
import { shorten_email } from '../session/shorten_email';
import { use_bottom_cover } from '../shared/bottom_cover';
import { SummaryRows } from '../shared/SummaryRows';
import { FolderIcon, PlusIcon } from '../shared/icons';
import { SearchField } from '../shared/SearchField';
import { focus_next_heading, pass_focus, take_heading_focus } from '../shared/focus_keeper';
import type { IconMap, TransferApp } from '../shell/pages';
import { ToastHost } from '../toast/ToastHost';
import { show_toast } from '../toast/toast';
import { AccountAvatar } from './AccountAvatar';
import { account_identity, purchase_check_memory, signed_in_address, type PurchaseStatus } from './check_memory';
import { GroupMenu, type GroupOption } from './GroupMenu';
import { LibraryAppCard } from './LibraryAppCard';
import { LibraryGrid } from './LibraryGrid';
import { LibraryIntro } from './LibraryIntro';
import { LibraryDetailsDialog, type DeleteQuestion } from './LibraryDetailsDialog';
import {
  account_list,
  accounts_word,
  addresses_of,
  apps_of_account,
  file_size,
  filter_library,
  has_file,
  library_summary_rows,
  packages_of,
  saved_under_signed_in,
  search_key,
  type LibraryKind,
} from './library_view';
import { held_library, watch_library } from './library_store';
import { MoveToGroupDialog } from './MoveToGroupDialog';
import { read_not_in_store } from './not_in_store';
import { create_library_group, library_app_for_transfer, library_error_text, move_to_group, read_library, remove_from_library } from './operations';
// This screen's own rules come with its script, loaded before it is drawn.
import '../styles/app_list.css';
import '../styles/library.css';

export interface LibraryPageProps {
  selectionMode?: boolean;
  onInstall(apps: TransferApp[], icons: IconMap): void;
  onChooseApps(): void;
}

const CHECK_NOT_DONE = 'Проверка не выполнена. Повторите.';

/** The search filters once the typing pauses this long: a key of a word typed on filters nothing. */
export const SEARCH_PAUSE_MS = 250;

interface MoveState {
  ids: string[];
  to: string | null;
  back: string | null;
}

const NO_FLAGS = { busy: false, authenticating: false, transferOpen: false, preferenceSaving: false };

// The switcher is drawn anew in the other tab's header, so the keyboard's choice waits for it there.
let focus_tab_on_mount: 'mine' | 'catalog' | null = null;

function Tabs({ tab, count, catalogCount, onTab }: { tab: 'mine' | 'catalog'; count: number; catalogCount: number | null; onTab(tab: 'mine' | 'catalog'): void }) {
  const list = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (focus_tab_on_mount !== tab) return;
    focus_tab_on_mount = null;
    list.current?.querySelector<HTMLElement>(`[data-tab="${tab}"]`)?.focus();
  }, [tab]);
  const onKey = (e: KeyboardEvent) => {
    if (e.key !== 'ArrowLeft' && e.key !== 'ArrowRight') return;
    e.preventDefault();
    const next = tab === 'mine' ? 'catalog' : 'mine';
    // The tab that is chosen takes the focus, as in any tab list.
    focus_tab_on_mount = next;
    onTab(next);
  };
  const item = (id: 'mine' | 'catalog', label: string, n: number | null) => (
    <button
      type="button"
      role="tab"
      data-tab={id}
      aria-selected={tab === id}
      tabIndex={tab === id ? 0 : -1}
      class={tab === id ? 'on' : undefined}
      onClick={() => {
        // The switcher is drawn anew with the other view: its heading takes the focus.
        if (id !== tab) focus_next_heading();
        onTab(id);
      }}
    >
      {label}
      {n !== null && <span class="qd-vcount">{n}</span>}
    </button>
  );
  return (
    <div class="qd-vtabs" role="tablist" aria-label="Раздел библиотеки" ref={list} onKeyDown={onKey}>
      {item('mine', 'Мои приложения', count)}
      {item('catalog', 'Каталог', catalogCount)}
    </div>
  );
}

/** The user's library: apps saved or installed, by Apple ID, group and file; also the catalog tab. */
export function LibraryPage({ selectionMode = false, onInstall, onChooseApps }: LibraryPageProps) {
  const session = use_apple_session_optional();
  const flags = session ?? NO_FLAGS;
  const signedIn = signed_in_address(session?.account);
  const identity = account_identity(session?.account);

  // A later visit draws the library held from the last at once.
  const [library, setLibrary] = useState<LibraryData | null>(held_library);
  const [packages, setPackages] = useState<InstallPackage[]>([]);
  const [notInStore, setNotInStore] = useState<ReadonlySet<string>>(() => new Set());
  const [query, setQuery] = useState('');
  // What the grid is filtered by: the field's text once the typing paused, as it is compared.
  const [search, setSearch] = useState('');
  const [kind, setKind] = useState<LibraryKind>('all');
  const [group, setGroup] = useState('all');
  const [account, setAccount] = useState<string | null>(null);
  const [selected, setSelected] = useState<string[]>([]);
  const [details, setDetails] = useState<string | null>(null);
  const [move, setMove] = useState<MoveState | null>(null);
  const [confirm, setConfirm] = useState<DeleteQuestion | null>(null);
  const [purchase, setPurchaseState] = useState<Record<string, PurchaseStatus>>(() => purchase_check_memory.for_identity(identity).statuses);
  const [checking, setChecking] = useState<string | null>(null);
  const [checkError, setCheckError] = useState<{ id: string; text: string } | null>(null);
  const [tab, setTab] = useState<'mine' | 'catalog'>('mine');
  const [catalogCount, setCatalogCount] = useState<number | null>(null);
  const [menuOpen, setMenuOpen] = useState(false);
  const [newGroupOpen, setNewGroupOpen] = useState(false);
  const [newGroupName, setNewGroupName] = useState('');
  const [working, setWorking] = useState(false);
  const [error, setError] = useState('');

  const mineHeading = useRef<HTMLHeadingElement>(null);
  const appsSection = useRef<HTMLElement>(null);
  useLayoutEffect(() => {
    if (tab === 'mine') take_heading_focus(mineHeading.current);
  }, [tab]);

  const newGroupField = useRef<HTMLInputElement>(null);
  // The form takes the focus of the menu item it replaced, in the drawing that shows it.
  useLayoutEffect(() => {
    if (newGroupOpen) newGroupField.current?.focus();
  }, [newGroupOpen]);

  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  const identityNow = useRef(identity);
  identityNow.current = identity;

  const setPurchase = (update: (old: Record<string, PurchaseStatus>) => Record<string, PurchaseStatus>) =>
    setPurchaseState((old) => {
      const next = update(old);
      purchase_check_memory.write(identityNow.current, next);
      return next;
    });

  // Another Apple ID: the remembered answers belonged to the one before.
  const seenIdentity = useRef(identity);
  useEffect(() => {
    if (seenIdentity.current === identity) return;
    seenIdentity.current = identity;
    setPurchaseState(purchase_check_memory.for_identity(identity).statuses);
    setCheckError(null);
  }, [identity]);

  const load = () => {
    read_library().then(
      (data) => alive.current && setLibrary(data),
      (failure: unknown) => alive.current && setError(library_error_text(failure)),
    );
  };
  const loadPackages = () => {
    if (!in_desktop) return;
    list_install_packages().then(
      (list) => alive.current && setPackages(list),
      () => {},
    );
  };
  useEffect(() => {
    // Every answer of a library command is the library from then on, whoever sent it.
    const stop = watch_library((data) => alive.current && setLibrary(data));
    if (held_library() === null) load();
    loadPackages();
    return stop;
  }, []);

  useEffect(() => {
    const key = search_key(query);
    if (key === search) return;
    const timer = setTimeout(() => setSearch(key), SEARCH_PAUSE_MS);
    return () => clearTimeout(timer);
  }, [query]);

  const apps = library?.apps ?? [];
  const groups = library?.groups ?? [];
  const storeKey = useMemo(() => [...new Set(apps.map((a) => a.appStoreId).filter((id): id is string => !!id))].sort().join(','), [library]);
  useEffect(() => {
    if (!in_desktop || storeKey === '') return;
    let current = true;
    read_not_in_store(storeKey.split(',')).then((set) => {
      if (current && alive.current) setNotInStore(set);
    });
    return () => {
      current = false;
    };
  }, [storeKey]);

  const accounts = useMemo(() => account_list(apps, packages, signedIn), [library, packages, signedIn]);
  useEffect(() => {
    if (account !== null && !accounts.some((a) => a.address === account)) setAccount(null);
  }, [accounts, account]);

  const ofAccount = useMemo(() => apps_of_account(apps, packages, account), [library, packages, account]);
  // The selection's dock, or the picker's bar, sticks to the bottom over the cards: one is drawn at a time.
  const dock = useRef<HTMLDivElement>(null);
  use_bottom_cover(dock, 'sticky', selectionMode || selected.length > 0);
  const selectedSet = useMemo(() => new Set(selected), [selected]);
  const shown = useMemo(
    () => filter_library(apps, packages, { account, kind, group, query: search, selected }),
    // The selection filters only its own kind: marking a card leaves the other lists as they are.
    [library, packages, account, kind, group, search, kind === 'sel' ? selected : null],
  );
  const detailsApp = details !== null ? apps.find((a) => a.bundleId === details) : undefined;

  const install = (chosen: readonly LibraryApp[]) => {
    const icons: IconMap = {};
    for (const app of chosen) icons[app.bundleId] = app.icon ?? null;
    onInstall(chosen.map(library_app_for_transfer), icons);
  };
  const installSelected = () => install(apps.filter((a) => selected.includes(a.bundleId)));
  const toggle = (id: string) => setSelected((old) => (old.includes(id) ? old.filter((x) => x !== id) : [...old, id]));

  const closeDetails = () => {
    setDetails(null);
    setConfirm(null);
    setError('');
    setCheckError(null);
  };

  const switchTab = (next: 'mine' | 'catalog') => {
    if (next === tab) return;
    closeDetails();
    setTab(next);
  };

  const checkPurchase = (app: LibraryApp) => {
    const id = app.appStoreId;
    if (!id || checking !== null) return;
    if (!signedIn) {
      session?.requestLogin();
      return;
    }
    setChecking(id);
    setCheckError(null);
    purchase_check(id)
      .then(
        (answer) => {
          if (!alive.current) return;
          if (answer.status === 'stop') {
            setCheckError({ id, text: answer.stop?.[1] || CHECK_NOT_DONE });
            if (answer.stop?.[0] === 'apple_login') session?.requestLogin();
          } else {
            setPurchase((old) => ({ ...old, [id]: answer.status as PurchaseStatus }));
          }
        },
        (failure: unknown) => alive.current && setCheckError({ id, text: error_text(failure) }),
      )
      .finally(() => alive.current && setChecking(null));
  };

  /** Deletes the app's saved files under the address (all for null), one App Store id after another. */
  const deleteFiles = async (app: LibraryApp, address: string | null) => {
    const ids = [...new Set(packages_of(app, packages, address).map((p) => p.appStoreId).filter((id) => !!id))];
    for (const id of ids) {
      const left = await delete_install_packages(app.bundleId, id, address);
      if (alive.current) setPackages(left);
    }
  };

  const runDelete = async () => {
    if (working || !detailsApp || !confirm) return;
    const app = detailsApp;
    setWorking(true);
    setError('');
    try {
      if (confirm === 'app') {
        await deleteFiles(app, null);
        const data = await remove_from_library([app.bundleId]);
        if (!alive.current) return;
        setLibrary(data);
        setSelected((old) => old.filter((id) => id !== app.bundleId));
        setDetails(null);
        show_toast('Удалено из библиотеки');
      } else {
        await deleteFiles(app, account);
        show_toast('Файлы удалены. Данные приложения остались');
      }
      if (alive.current) setConfirm(null);
    } catch (failure) {
      // The library answers its own reasons in plain text; they must reach the user as they are.
      if (!alive.current) return;
      setError(library_error_text(failure));
      loadPackages();
    } finally {
      if (alive.current) setWorking(false);
    }
  };

  const createGroup = (e: Event) => {
    e.preventDefault();
    const name = newGroupName.trim();
    if (working || name === '') return;
    // The form goes with the menu: the menu's button, which then shows the new group, takes the
    // focus the form had.
    const menuButton = appsSection.current?.querySelector<HTMLElement>('.qd-ddbtn');
    const held = !!menuButton?.parentElement?.contains(document.activeElement);
    setWorking(true);
    setError('');
    create_library_group(name)
      .then(
        (created) => {
          if (!alive.current) return;
          setGroup(created.id);
          setNewGroupName('');
          setNewGroupOpen(false);
          setMenuOpen(false);
          if (held) menuButton?.focus();
          show_toast('Группа «' + created.name + '» создана');
        },
        (failure: unknown) => alive.current && setError(library_error_text(failure)),
      )
      .finally(() => alive.current && setWorking(false));
  };

  const reopenDetails = (id: string) => setDetails(id);

  const closeMove = () => {
    if (!move) return;
    const back = move.back;
    setMove(null);
    setError('');
    if (back) reopenDetails(back);
  };

  const runMove = () => {
    if (!move || working) return;
    const target = move;
    setWorking(true);
    setError('');
    move_to_group(target.ids, target.to)
      .then(
        (data) => {
          if (!alive.current) return;
          setLibrary(data);
          const name = target.to === null ? 'Без группы' : (data.groups.find((g) => g.id === target.to)?.name ?? 'Без группы');
          show_toast('Перемещено в «' + name + '»');
          if (target.back) reopenDetails(target.back);
          setMove(null);
        },
        (failure: unknown) => alive.current && setError(library_error_text(failure)),
      )
      .finally(() => alive.current && setWorking(false));
  };

  // Counted once per library, not on every key of the search.
  const counts = useMemo(() => {
    const inGroup = new Map<string, number>();
    let ungrouped = 0;
    let withFile = 0;
    for (const a of ofAccount) {
      if (a.groupId) inGroup.set(a.groupId, (inGroup.get(a.groupId) ?? 0) + 1);
      else ungrouped++;
      if (has_file(a, packages, account)) withFile++;
    }
    return { inGroup, ungrouped, withFile };
  }, [ofAccount, packages, account]);
  const groupOptions: GroupOption[] = [
    { value: 'all', name: 'Все группы', count: ofAccount.length },
    ...groups.map((g) => ({ value: g.id, name: g.name, count: counts.inGroup.get(g.id) ?? 0 })),
    { value: 'none', name: 'Без группы', count: counts.ungrouped },
  ];
  const chips: Array<{ kind: LibraryKind; label: string; count: number }> = [
    { kind: 'all', label: 'Все', count: ofAccount.length },
    { kind: 'file', label: 'С файлом', count: counts.withFile },
    { kind: 'meta', label: 'Без файла', count: ofAccount.length - counts.withFile },
    { kind: 'sel', label: 'Отмеченные', count: selected.length },
  ];
  const allShownSelected = shown.length > 0 && shown.every((a) => selectedSet.has(a.bundleId));
  const shownIds = useMemo(() => new Set(shown.map((a) => a.bundleId)), [shown]);
  const summaryRows = useMemo(() => library_summary_rows(apps, packages, account, notInStore), [library, packages, account, notInStore]);

  const newGroupForm = !selectionMode && (
    <>
      <div class="qd-ddsep" role="separator" />
      {newGroupOpen ? (
        <form class="qd-ddnew" onSubmit={createGroup}>
          <input
            type="text"
            maxLength={80}
            placeholder="Название группы"
            aria-label="Название новой группы"
            value={newGroupName}
            // Read-only while the group is made, not disabled: a disabled field drops its focus to
            // the page's body, and a refusal leaves the name in place for another try.
            readOnly={working}
            aria-disabled={working ? 'true' : undefined}
            ref={newGroupField}
            onInput={(e) => setNewGroupName((e.target as HTMLInputElement).value)}
          />
          <button type="submit" class="qd-dbtn primary" disabled={newGroupName.trim() === ''} aria-disabled={working ? 'true' : undefined}>
            Создать
          </button>
        </form>
      ) : (
        <button type="button" role="menuitem" class="qd-ddopt qd-ddadd" onClick={() => setNewGroupOpen(true)}>
          <PlusIcon size={14} />
          <span class="qd-ddname">Новая группа</span>
        </button>
      )}
    </>
  );

  const toolbar = apps.length > 0 && (
    <div class="qd-tools">
      <SearchField query={query} onQuery={setQuery} placeholder="Название или Apple ID" label="Поиск в библиотеке" />
      <div class="qd-chips" role="group" aria-label="Фильтр">
        {chips.map((c) => (
          <button type="button" key={c.kind} class={kind === c.kind ? 'on' : undefined} aria-pressed={kind === c.kind} onClick={() => setKind(c.kind)}>
            {c.label}
            <span class="qd-ccount">{c.count}</span>
          </button>
        ))}
      </div>
      <GroupMenu
        options={groupOptions}
        value={group}
        open={menuOpen}
        onOpen={(open) => {
          setMenuOpen(open);
          if (!open) setNewGroupOpen(false);
        }}
        onChoose={setGroup}
        footer={newGroupForm}
      />
      {shown.length > 0 && (
        <button
          type="button"
          class="qd-link qd-selall"
          onClick={() =>
            setSelected((old) =>
              allShownSelected ? old.filter((id) => !shownIds.has(id)) : [...old, ...shown.map((a) => a.bundleId).filter((id) => !old.includes(id))],
            )
          }
        >
          {allShownSelected ? 'Снять отметки' : 'Отметить все'}
        </button>
      )}
    </div>
  );

  const empty =
    apps.length > 0 ? (
      <div class="qd-gridempty">
        <b>Ничего не найдено</b>
        <span>Измените запрос, фильтр, группу или Apple ID.</span>
      </div>
    ) : (
      <div class="qd-gridempty">
        <b>Соберите свою библиотеку</b>
        {selectionMode ? (
          <span>
            Здесь только приложения, которые вы сохраняли или ставили.
            <br />
            Общий каталог — в разделе «Библиотека», вкладка «Каталог».
          </span>
        ) : (
          <>
            <span>
              Подключите iPhone и сохраните приложения из списка.
              <br />
              После установки они тоже появятся здесь.
            </span>
            <button type="button" class="qd-dbtn primary" onClick={onChooseApps}>
              Выбрать приложения
            </button>
          </>
        )}
      </div>
    );

  const section = (
    <section class="qd-apps qd-libapps" aria-label="Приложения библиотеки" ref={appsSection}>
      {toolbar}
      {library !== null &&
        (shown.length > 0 ? (
          <LibraryGrid
            count={shown.length}
            card={(index) => {
              const app = shown[index]!;
              return (
                <LibraryAppCard
                  key={app.bundleId}
                  item={{ index, count: shown.length }}
                  view={{
                    app,
                    selected: selectedSet.has(app.bundleId),
                    missing: !!app.appStoreId && notInStore.has(app.appStoreId),
                    size: file_size(app, packages, account),
                    accountChosen: account !== null,
                    addresses: addresses_of(app, packages),
                    signedIn,
                    purchase: app.appStoreId ? purchase[app.appStoreId] : undefined,
                  }}
                  onToggle={() => toggle(app.bundleId)}
                  onDetails={() => {
                    setConfirm(null);
                    setDetails(app.bundleId);
                  }}
                />
              );
            }}
          />
        ) : (
          empty
        ))}
    </section>
  );

  const errorLine = error !== '' && (
    <div class="qd-lerrline" role="alert">
      <span>{error}</span>
      {!move && (
        <button
          type="button"
          class="qd-link"
          onClick={(e) => {
            // The line goes with its error; the page's heading leads what is loaded instead.
            pass_focus(e.currentTarget, mineHeading.current);
            setError('');
            load();
          }}
        >
          Повторить
        </button>
      )}
    </div>
  );
  const opening = library === null && error === '' && <p class="qd-lwait">Открываем библиотеку…</p>;

  const dialogs = (
    <>
      {detailsApp && (
        <LibraryDetailsDialog
          app={detailsApp}
          groups={groups}
          packages={packages}
          notInStore={notInStore}
          account={account}
          signedIn={signedIn}
          selectionMode={selectionMode}
          desktop={in_desktop}
          purchase={detailsApp.appStoreId ? purchase[detailsApp.appStoreId] : undefined}
          checking={checking}
          checkError={checkError}
          checkBlocked={library_purchase_check_blocked(flags)}
          loginBlocked={library_purchase_check_blocked(flags)}
          signingIn={flags.authenticating}
          deleteBlocked={library_delete_blocked(flags)}
          blockedTitle={WAIT_FOR_TRANSFER}
          working={working}
          confirm={confirm}
          error={error}
          onClose={closeDetails}
          onMove={() => {
            setMove({ ids: [detailsApp.bundleId], to: detailsApp.groupId ?? null, back: detailsApp.bundleId });
            closeDetails();
          }}
          onCheck={() => checkPurchase(detailsApp)}
          onLogin={() => session?.requestLogin()}
          onAsk={(question) => {
            setConfirm(question);
            setError('');
          }}
          onDelete={runDelete}
          onInstall={() => {
            const app = detailsApp;
            closeDetails();
            install([app]);
          }}
        />
      )}
      {move && (
        <MoveToGroupDialog
          name={move.ids.length === 1 ? (apps.find((a) => a.bundleId === move.ids[0])?.name ?? null) : null}
          count={move.ids.length}
          groups={groups}
          to={move.to}
          working={working}
          error={error}
          onTarget={(to) => setMove({ ...move, to })}
          onClose={closeMove}
          onMove={runMove}
        />
      )}
    </>
  );

  if (selectionMode) {
    return (
      <div class="qd-libpage pick">
        {errorLine}
        {opening}
        {section}
        <div class="qd-pickbar" ref={dock}>
          <span>{selected.length > 0 ? 'Отмечено ' + selected.length : 'Отметьте приложения'}</span>
          <button type="button" class="qd-dbtn primary" disabled={selected.length === 0} onClick={installSelected}>
            <PlusIcon size={16} />
            Добавить
            {selected.length > 0 && <span class="qd-cnt">{selected.length}</span>}
          </button>
        </div>
        {dialogs}
      </div>
    );
  }

  const tabs = <Tabs tab={tab} count={apps.length} catalogCount={catalogCount} onTab={switchTab} />;

  if (tab === 'catalog') {
    return (
      <main class="content qd-libpage">
        <CatalogTab tabs={tabs} owned={apps.map((a) => a.bundleId)} onCount={setCatalogCount} onInstall={onInstall} />
        <ToastHost />
      </main>
    );
  }

  const savedHere = saved_under_signed_in(apps, packages, selected, signedIn);

  return (
    <main class="content qd-libpage">
      <header class="qd-libhead">
        <div class="qd-libtitle">
          <h1 ref={mineHeading} tabIndex={-1}>
            Библиотека
          </h1>
          <LibraryIntro tab="mine" />
          <div class="qd-libtabs">
            {tabs}
            {apps.length > 0 && (
              <button type="button" class="qd-link qd-addlink" onClick={onChooseApps}>
                <PlusIcon size={14} />
                Добавить приложения
              </button>
            )}
          </div>
        </div>
        {library !== null && apps.length > 0 && (
          <div class="qd-stats">
            <SummaryRows rows={summaryRows} />
          </div>
        )}
      </header>
      {accounts.length > 0 && (
        <div class="qd-accstrip" role="group" aria-label="Apple ID">
          <button type="button" class={account === null ? 'qd-acard on' : 'qd-acard'} aria-pressed={account === null} onClick={() => { setAccount(null); setKind('all'); }}>
            <span class="qd-acard-main">
              <b>Все Apple ID</b>
              <small>{accounts.length + ' ' + accounts_word(accounts.length)}</small>
            </span>
            <span class="qd-acard-n">{apps.length}</span>
          </button>
          {accounts.map((entry) => (
            <button
              type="button"
              key={entry.address}
              class={account === entry.address ? 'qd-acard on' : 'qd-acard'}
              aria-pressed={account === entry.address}
              onClick={() => {
                setAccount(entry.address);
                setKind('all');
              }}
            >
              <AccountAvatar text={entry.label} />
              <span class="qd-acard-main">
                <b title={entry.label}>{shorten_email(entry.label, 26)}</b>
                <small>
                  <span class={entry.signedIn ? 'qd-dot on' : 'qd-dot'} aria-hidden="true" />
                  {(entry.signedIn ? 'вход выполнен' : 'не в аккаунте') + (entry.files !== 0 ? ' · файлов: ' + entry.files : '')}
                </small>
              </span>
              <span class="qd-acard-n">{entry.apps}</span>
            </button>
          ))}
        </div>
      )}
      {errorLine}
      {opening}
      {section}
      {selected.length > 0 && (
        <div class="qd-dock" ref={dock}>
          <div class="qd-dock-in">
            <div class="qd-bar-act">
              <div class="qd-dtxt">
                <div class="qd-dsay">
                  <b>{'Отмечено ' + selected.length}</b>
                  <span class="qd-dsub">Добавим к переносу на подключённый iPhone.</span>
                  <span class="qd-dsub">
                    {savedHere !== 0
                      ? savedHere + ' из ' + selected.length + ' сохранены файлом под вашим Apple ID — их скачивать не придётся.'
                      : 'Перед скачиванием попросим войти в нужный Apple ID.'}
                  </span>
                </div>
              </div>
              <div class="qd-dacts">
                <button
                  type="button"
                  class="qd-dbtn sec"
                  onClick={(e) => {
                    // The dock goes with the last mark; the list whose marks it cleared takes the focus,
                    // on its first card in sight (a long list draws a screen more on each side).
                    const cards = [...(appsSection.current?.querySelectorAll<HTMLElement>('.qd-hit') ?? [])];
                    const seen = cards.find((c) => c.getBoundingClientRect().top >= 0);
                    pass_focus(e.currentTarget, seen ?? cards[0]);
                    setSelected([]);
                  }}
                >
                  Снять выбор
                </button>
                <button type="button" class="qd-dbtn sec" onClick={() => setMove({ ids: [...selected], to: null, back: null })}>
                  <FolderIcon size={16} />
                  В группу
                </button>
                <button type="button" class="qd-dbtn primary" onClick={installSelected}>
                  Установить
                  <span class="qd-cnt">{selected.length}</span>
                </button>
              </div>
            </div>
          </div>
        </div>
      )}
      {dialogs}
      <ToastHost />
    </main>
  );
}
