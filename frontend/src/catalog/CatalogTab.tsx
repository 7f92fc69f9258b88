import type { ComponentChildren } from 'preact';
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { in_desktop } from '../ipc/bridge';
import { catalog_cached, catalog_check, catalog_check_cancel, catalog_icon_data, catalog_list, catalog_take } from '../ipc/commands';
import { error_text } from '../ipc/errors';
import type { CatalogApp, CatalogList, CatalogTaken } from '../ipc/records';
import { use_event } from '../ipc/use_event';
import { account_identity, catalog_check_memory, type CatalogStatus } from '../library/check_memory';
import { chunks } from '../library/library_view';
import { use_apple_session_optional } from '../session/AppleSession';
import { catalog_checks_blocked, WAIT_FOR_TRANSFER_OR_LOGIN } from '../session/flags';
import { use_bottom_cover } from '../shared/bottom_cover';
import { SummaryRows } from '../shared/SummaryRows';
import { CheckIcon, CloudOffIcon } from '../shared/icons';
import { SearchField } from '../shared/SearchField';
import { pass_focus, take_heading_focus } from '../shared/focus_keeper';
import type { IconMap, TransferApp } from '../shell/pages';
import { GroupMenu } from '../library/GroupMenu';
import { LibraryIntro } from '../library/LibraryIntro';
import { CatalogCard } from './CatalogCard';
import {
  catalog_filter,
  catalog_sections,
  catalog_summary_rows,
  ICONS_PER_CALL,
  in_library,
  owned_match_keys,
  selectable,
  TAKE_KEYS_PER_CALL,
  unchecked,
  type CatalogKind,
} from './catalog_view';

export interface CatalogTabProps {
  /** The library page's tab switcher, drawn in this tab's header. */
  tabs: ComponentChildren;
  /** Bundle ids of the library. */
  owned: readonly string[];
  onCount(count: number): void;
  onInstall(apps: TransferApp[], icons: IconMap): void;
}

type Phase =
  | { kind: 'loading' }
  | { kind: 'offline' }
  | { kind: 'error'; message: string }
  | { kind: 'ready'; list: CatalogList; stale: boolean };

const NO_FLAGS = { busy: false, authenticating: false, transferOpen: false, preferenceSaving: false };
const TAKEN_NONE = 'Эти приложения сняты с публикации. Обновите каталог.';

/** Resolves the keys in parts the service accepts, one after another, in the given order. */
async function take_keys(keys: readonly string[]): Promise<CatalogTaken[]> {
  const taken: CatalogTaken[] = [];
  for (const part of chunks(keys, TAKE_KEYS_PER_CALL)) taken.push(...(await catalog_take(part)));
  return taken;
}

/** The catalog of apps gone from the App Store: find, check with Apple, hand to the transfer. */
export function CatalogTab({ tabs, owned, onCount, onInstall }: CatalogTabProps) {
  const session = use_apple_session_optional();
  const flags = session ?? NO_FLAGS;
  const identity = account_identity(session?.account);
  const blocked = catalog_checks_blocked(flags);
  // A check asked for without a sign-in opens one: the button that asked keeps its focus meanwhile.
  const signingIn = flags.authenticating;

  const [phase, setPhase] = useState<Phase>(in_desktop ? { kind: 'loading' } : { kind: 'offline' });
  const [icons, setIcons] = useState<Record<string, string | null>>({});
  const [query, setQuery] = useState('');
  const [kind, setKind] = useState<CatalogKind>('all');
  const [group, setGroup] = useState('all');
  const [menuOpen, setMenuOpen] = useState(false);
  const [selected, setSelected] = useState<string[]>([]);
  const [ownedKeys, setOwnedKeys] = useState<ReadonlySet<string>>(() => new Set());
  const [statuses, setStatusesState] = useState<Record<string, CatalogStatus>>(() => catalog_check_memory.for_identity(identity).statuses);
  const [progress, setProgress] = useState<{ done: number; total: number } | null>(null);
  const [note, setNote] = useState('');
  const [taking, setTaking] = useState(false);
  const [checkingKey, setCheckingKey] = useState<string | null>(null);
  const [running, setRunning] = useState(false);

  const heading = useRef<HTMLHeadingElement>(null);
  useLayoutEffect(() => take_heading_focus(heading.current), []);

  const alive = useRef(true);
  const runningNow = useRef(false);
  const identityNow = useRef(identity);
  identityNow.current = identity;
  const countNow = useRef(onCount);
  countNow.current = onCount;

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      // A check must not run on for a tab nobody looks at.
      if (runningNow.current) catalog_check_cancel().catch(() => {});
    };
  }, []);

  const setStatuses = (update: (old: Record<string, CatalogStatus>) => Record<string, CatalogStatus>) =>
    setStatusesState((old) => {
      const next = update(old);
      catalog_check_memory.write(identityNow.current, next);
      return next;
    });

  // Another Apple ID: what the last one could download says nothing about this one.
  const seenIdentity = useRef(identity);
  useEffect(() => {
    if (seenIdentity.current === identity) return;
    seenIdentity.current = identity;
    setStatusesState(catalog_check_memory.for_identity(identity).statuses);
    setSelected([]);
  }, [identity]);

  const load = () => {
    if (!in_desktop) {
      setPhase({ kind: 'offline' });
      return;
    }
    // A cache that answers after the fresh list failed is shown as what it is: stale.
    let listFailed = false;
    catalog_cached().then(
      (list) => {
        if (!alive.current || !list) return;
        let taken = false;
        setPhase((old) => {
          if (old.kind === 'ready' || old.kind === 'offline') return old;
          taken = true;
          return { kind: 'ready', list, stale: listFailed };
        });
        if (taken) countNow.current(list.apps.length);
      },
      () => {},
    );
    catalog_list().then(
      (list) => {
        if (!alive.current) return;
        if (!list.available) {
          setPhase({ kind: 'offline' });
          return;
        }
        setPhase({ kind: 'ready', list, stale: list.stale });
        countNow.current(list.apps.length);
        // A key the service lists again is no longer gone: it may be checked anew.
        const keys = new Set(list.apps.map((a) => a.key));
        setStatuses((old) => {
          const next = { ...old };
          for (const [key, status] of Object.entries(old)) if (status === 'gone' && keys.has(key)) delete next[key];
          return next;
        });
      },
      (failure: unknown) => {
        listFailed = true;
        if (!alive.current) return;
        setPhase((old) => (old.kind === 'ready' ? { ...old, stale: true } : { kind: 'error', message: error_text(failure) }));
      },
    );
  };
  useEffect(load, []);

  const ownedKey = [...owned].sort().join('\n');
  useEffect(() => {
    let current = true;
    owned_match_keys(owned).then(
      (keys) => current && alive.current && setOwnedKeys(keys),
      () => {},
    );
    return () => {
      current = false;
    };
  }, [ownedKey]);

  const list = phase.kind === 'ready' ? phase.list : null;
  const apps = list?.apps ?? [];

  const shas = useMemo(() => [...new Set(apps.map((a) => a.iconSha256).filter((s): s is string => !!s))], [list]);
  const shasNow = useRef(shas);
  shasNow.current = shas;
  const iconKey = [...shas].sort().join(',');
  useEffect(() => {
    if (!in_desktop || iconKey === '') return;
    let current = true;
    (async () => {
      for (const batch of chunks(shasNow.current, ICONS_PER_CALL)) {
        let answer: Array<string | null>;
        try {
          answer = await catalog_icon_data(batch);
        } catch {
          continue;
        }
        if (!current || !alive.current) return;
        setIcons((old) => {
          const next = { ...old };
          batch.forEach((sha, i) => (next[sha] = answer[i] ?? null));
          return next;
        });
      }
    })();
    return () => {
      current = false;
    };
  }, [iconKey]);

  use_event(
    'catalog-check',
    ({ key, status }) => {
      setStatuses((old) => ({ ...old, [key]: status }));
      if (runningNow.current) setProgress((p) => (p ? { ...p, done: p.done + 1 } : p));
      if (status === 'available') setSelected((old) => (old.includes(key) ? old : [...old, key]));
      else if (status === 'unavailable' || status === 'gone') setSelected((old) => old.filter((k) => k !== key));
    },
    in_desktop,
  );

  const check = (keys: string[], one: string | null) => {
    if (!identity) {
      session?.requestLogin();
      return;
    }
    if (keys.length === 0 || runningNow.current) return;
    setNote('');
    setProgress({ done: 0, total: keys.length });
    setCheckingKey(one);
    runningNow.current = true;
    setRunning(true);
    catalog_check(keys)
      .then(
        (answer) => {
          if (!alive.current) return;
          const stop = answer.stop;
          if (stop && stop[0] !== 'cancelled') {
            setNote(stop[1]);
            if (stop[0] === 'apple_login') session?.requestLogin();
          }
        },
        (failure: unknown) => alive.current && setNote(error_text(failure)),
      )
      .finally(() => {
        runningNow.current = false;
        if (!alive.current) return;
        setRunning(false);
        setProgress(null);
        setCheckingKey(null);
      });
  };

  const take = async () => {
    if (!list || taking) return;
    const chosen = list.apps.filter((a) => selected.includes(a.key));
    setTaking(true);
    setNote('');
    try {
      const taken = await take_keys(chosen.map((a) => a.key));
      if (!alive.current) return;
      const pairs = taken
        .map((item) => ({ item, app: chosen.find((a) => a.key === item.key) }))
        .filter((p): p is { item: CatalogTaken; app: CatalogApp } => p.app !== undefined);
      if (pairs.length === 0) {
        setNote(TAKEN_NONE);
        return;
      }
      const handed: IconMap = {};
      for (const { item, app } of pairs) handed[item.bundleId] = app.iconSha256 ? (icons[app.iconSha256] ?? null) : null;
      onInstall(
        pairs.map(({ item, app }) => ({
          bundleId: item.bundleId,
          name: app.name,
          version: app.version || '',
          appStoreId: item.appStoreId,
          fromCatalog: true,
          versionSource: 'library',
        })),
        handed,
      );
    } catch (failure) {
      if (alive.current) setNote(error_text(failure));
    } finally {
      if (alive.current) setTaking(false);
    }
  };

  const filtered = useMemo(
    () => catalog_filter(apps, { group, kind, query, selected, statuses, owned: ownedKeys }),
    [list, group, kind, query, selected, statuses, ownedKeys],
  );
  const sections = group === 'all' && list ? catalog_sections(filtered, list.groups) : [];
  const sectioned = sections.some((s) => s.name !== null);
  const remaining = apps.filter((a) => unchecked(statuses[a.key]));
  const someKnown = apps.some((a) => statuses[a.key] !== undefined && statuses[a.key] !== 'unknown');
  const pickable = filtered.filter((a) => selectable(statuses[a.key]));
  const allPicked = pickable.length > 0 && pickable.every((a) => selected.includes(a.key));
  const availableCount = apps.filter((a) => statuses[a.key] === 'available').length;
  const allAvailable = selected.length > 0 && selected.every((k) => statuses[k] === 'available');

  // A catalog runs to hundreds of cards: each icon answer or click must draw again only the cards it changes,
  // so the cards get handlers that stay the same and act on the state of the moment.
  const cardActions = useRef({ toggle: (_key: string) => {}, check: (_key: string) => {} });
  cardActions.current = {
    toggle: (key) => setSelected((old) => (old.includes(key) ? old.filter((k) => k !== key) : [...old, key])),
    check: (key) => check([key], key),
  };
  const onToggle = useCallback((key: string) => cardActions.current.toggle(key), []);
  const onCheck = useCallback((key: string) => cardActions.current.check(key), []);
  const selectedSet = useMemo(() => new Set(selected), [selected]);
  // The selection's dock sticks to the bottom over the cards.
  const dock = useRef<HTMLDivElement>(null);
  use_bottom_cover(dock, 'sticky', selected.length > 0);

  const card = (app: CatalogApp, flat: boolean) => (
    <CatalogCard
      key={app.key}
      app={app}
      status={statuses[app.key]}
      selected={selectedSet.has(app.key)}
      icon={app.iconSha256 ? icons[app.iconSha256] : null}
      inLibrary={in_library(app, ownedKeys)}
      flat={flat}
      checking={checkingKey === app.key}
      checkDisabled={running || blocked}
      signingIn={signingIn}
      blockedTitle={blocked ? WAIT_FOR_TRANSFER_OR_LOGIN : null}
      onToggle={onToggle}
      onCheck={onCheck}
    />
  );

  // The check's button gives way to the run's progress and its «Остановить», and that back to the
  // button, or to nothing once every app is checked: each says where the focus it holds goes then.
  const checkPhase = !running && remaining.length === 0 ? 'done' : running && checkingKey === null && progress ? 'run' : running ? 'starting' : 'ask';

  const checkArea =
    checkPhase === 'done' ? (
      <span class="qd-cchk ok">
        <CheckIcon size={14} />
        Проверено для этого Apple ID
      </span>
    ) : checkPhase === 'run' && progress ? (
      <span class="qd-checkrun">
        <span class="qd-spin" aria-hidden="true" />
        {'Проверено ' + progress.done + ' из ' + progress.total}
        <button
          type="button"
          class="qd-link"
          data-focus-then="button.qd-cchk:not(:disabled), .qd-libhead h1"
          onClick={() => {
            catalog_check_cancel().catch(() => {});
          }}
        >
          Остановить
        </button>
      </span>
    ) : (
      <button
        type="button"
        class="qd-dbtn sec qd-cchk"
        disabled={running || (blocked && !signingIn)}
        aria-disabled={signingIn ? 'true' : undefined}
        title={blocked ? WAIT_FOR_TRANSFER_OR_LOGIN : undefined}
        data-focus-then=".qd-checkrun button"
        onClick={() => {
          if (signingIn) return;
          check(remaining.map((a) => a.key), null);
        }}
      >
        {someKnown ? 'Проверить оставшиеся ' + remaining.length : 'Проверить доступность'}
      </button>
    );

  const chips: Array<{ kind: CatalogKind; label: string; count: number }> = [
    { kind: 'all', label: 'Все', count: apps.length },
    { kind: 'inlib', label: 'В библиотеке', count: apps.filter((a) => in_library(a, ownedKeys)).length },
    ...(availableCount !== 0 ? [{ kind: 'avail' as const, label: 'Доступные', count: availableCount }] : []),
    { kind: 'sel', label: 'Отмеченные', count: selected.length },
  ];

  const body = (() => {
    if (phase.kind === 'loading') return <p class="qd-lwait">Загружаем каталог…</p>;
    if (phase.kind === 'offline') {
      return (
        <div class="qd-gridempty qd-catoff">
          <CloudOffIcon size={28} />
          <b>Каталог не подключён</b>
          <span>В этой сборке не указан сервер каталога. Мои приложения работают и без него.</span>
        </div>
      );
    }
    if (phase.kind === 'error') {
      return (
        <div class="qd-gridempty" role="alert">
          <b>Не удалось загрузить каталог</b>
          <span>{phase.message}</span>
          <button
            type="button"
            class="qd-dbtn primary"
            // The failure's box gives way to the catalog, which the heading above it leads.
            data-focus-then=".qd-libhead h1"
            onClick={() => {
              setPhase({ kind: 'loading' });
              load();
            }}
          >
            Повторить
          </button>
        </div>
      );
    }
    if (apps.length === 0) {
      return (
        <div class="qd-gridempty">
          <b>Каталог пока пуст</b>
          <span>
            Здесь появятся приложения, которых нет в App Store.
            <br />
            Их можно поставить, если покупка есть в Apple ID.
          </span>
        </div>
      );
    }
    return (
      <section class="qd-apps qd-cat" aria-label="Каталог" data-focus-region>
        <div class="qd-tools">
          <SearchField query={query} onQuery={setQuery} placeholder="Название или группа" label="Поиск в каталоге" />
          <div class="qd-chips" role="group" aria-label="Фильтр">
            {chips.map((c) => (
              <button type="button" key={c.kind} class={kind === c.kind ? 'on' : undefined} aria-pressed={kind === c.kind} onClick={() => setKind(c.kind)}>
                {c.label}
                <span class="qd-ccount">{c.count}</span>
              </button>
            ))}
          </div>
          {list!.groups.length > 0 && (
            <GroupMenu
              options={[
                { value: 'all', name: 'Все группы', count: apps.length },
                ...list!.groups.map((name) => ({ value: name, name, count: apps.filter((a) => a.group === name).length })),
              ]}
              value={group}
              open={menuOpen}
              onOpen={setMenuOpen}
              onChoose={setGroup}
            />
          )}
          {checkArea}
          {pickable.length > 0 && (
            <button
              type="button"
              class="qd-link qd-selall"
              onClick={() =>
                setSelected((old) =>
                  allPicked
                    ? old.filter((k) => !pickable.some((a) => a.key === k))
                    : [...old, ...pickable.map((a) => a.key).filter((k) => !old.includes(k))],
                )
              }
            >
              {allPicked ? 'Снять отметки' : 'Отметить все'}
            </button>
          )}
        </div>
        {note !== '' && (
          <p class="qd-catnote" role="status">
            {note}
          </p>
        )}
        {filtered.length === 0 ? (
          <div class="qd-gridempty">
            <b>Ничего не найдено</b>
            <span>Попробуйте другое название или группу.</span>
          </div>
        ) : sectioned ? (
          sections.map((s) => (
            <section class="qd-sec" key={s.name ?? ''} aria-label={s.name ?? 'Другие'}>
              <h3>
                {s.name ?? 'Другие'} <span class="qd-ccount">{s.apps.length}</span>
              </h3>
              <div class="qd-grid">{s.apps.map((app) => card(app, false))}</div>
            </section>
          ))
        ) : (
          <div class="qd-grid">{filtered.map((app) => card(app, true))}</div>
        )}
      </section>
    );
  })();

  return (
    <>
      <header class="qd-libhead">
        <div class="qd-libtitle">
          <h1 ref={heading} tabIndex={-1}>
            Библиотека
          </h1>
          <LibraryIntro tab="catalog" />
          {/* Beside the switcher, not above it: a note that comes with the list must not push the tabs down. */}
          <div class="qd-libtabs">
            {tabs}
            {phase.kind === 'ready' && phase.stale && <p class="qd-catstale">Сервер сейчас недоступен — показан сохранённый каталог.</p>}
          </div>
        </div>
        {list && apps.length > 0 && (
          <div class="qd-stats">
            <SummaryRows rows={catalog_summary_rows(apps, ownedKeys, statuses)} />
          </div>
        )}
      </header>
      {body}
      {selected.length > 0 && (
        <div class="qd-dock" ref={dock}>
          <div class="qd-dock-in">
            <div class="qd-bar-act">
              <div class="qd-dtxt">
                <div class="qd-dsay">
                  <b>{'Из каталога: ' + selected.length}</b>
                  <span class="qd-dsub">Добавим к переносу на подключённый iPhone.</span>
                  <span class="qd-dsub">
                    {allAvailable ? 'Все отмеченные есть в покупках вашего Apple ID.' : 'Поставим, если приложение есть в покупках вашего Apple ID.'}
                  </span>
                </div>
              </div>
              <div class="qd-dacts">
                <button
                  type="button"
                  class="qd-dbtn sec"
                  onClick={(e) => {
                    // The dock goes with the last mark; the list whose marks it cleared takes the focus.
                    pass_focus(e.currentTarget, e.currentTarget.closest('main')?.querySelector<HTMLElement>('.qd-card .qd-hit:not(:disabled)'));
                    setSelected([]);
                  }}
                >
                  Снять выбор
                </button>
                {/* Unavailable while it prepares, yet not disabled: a disabled button drops its focus to
                    the page's body, and a refusal leaves it in place for another try. */}
                <button type="button" class="qd-dbtn primary" disabled={running} aria-disabled={taking ? 'true' : undefined} onClick={take}>
                  {taking ? (
                    'Готовим…'
                  ) : (
                    <>
                      Установить
                      <span class="qd-cnt">{selected.length}</span>
                    </>
                  )}
                </button>
              </div>
            </div>
          </div>
        </div>
      )}
    </>
  );
}
