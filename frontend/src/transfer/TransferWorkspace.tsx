// The transfer page: the phones on top, the list of apps below, the start bar
// at the bottom, and a run in their place once started. Always mounted by the
// shell; it works only while `active`.
import type { ComponentType, VNode } from 'preact';
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { account_key, app_account, type AppAccount } from '../accounts/purchase_accounts';
import { register_transfer_context } from '../apps/transfer_context';
import { in_desktop, invoke, listen } from '../ipc/bridge';
import * as commands from '../ipc/commands';
import type { DeviceInfo, LibraryApp } from '../ipc/records';
import { read_library, record_version_sightings } from '../library/operations';
import { use_apple_session_optional, type AppleSession } from '../session/AppleSession';
import { lazy_module, use_lazy_module, type LazyPage } from '../shell/lazy_page';
import type { TransferApp, TransferPageProps } from '../shell/pages';
import { StartBar } from '../shared/StartBar';
import { show_toast } from '../toast/toast';
import { availability_ids, check_availability, forget_statuses, merge_statuses } from './availability';
import { build_candidates, type AppCandidate, type ExtraApp } from './candidates';
import './commands_map';
import { RUN_MAIN, running_apps, transfer_run_slot, type RunApp, type RunPageParts, type TransferRunProps } from './handoff';
import { chunks, type StoreStatuses } from './store_states';
import { IconWork, ICON_BATCH } from './icon_work';
import { library_picker_slot } from './library_picker_slot';
import type { SectionView } from './list_view';
import { phone_account } from './phone_account';
import { PhonePairView } from './PhonePairView';
import { RestartNotice, use_restart_notice } from './RestartNotice';
import { PhoneWatch, type PhoneApi } from './phone_watch';
import { apps_visible, list_layout, phone_view, start_bar_hidden } from './phone_view';
import { is_placeholder_app } from './roles';
import {
  add_library_apps,
  clear_selection,
  NO_FILTERS,
  NO_SELECTION,
  roles_key,
  select_ids,
  select_missing,
  selection_pass,
  toggle_all,
  toggle_app,
  type ListFilters,
  type Selection,
} from './selection';
import { start_bar_view } from './start_bar';
import { focus_next_heading, owe_focus, take_view_focus } from '../shared/focus_keeper';

export const DESKTOP_ONLY_TEXT = 'Подключение iPhone по USB работает только в приложении Tezmar на компьютере.';
export const CERTIFICATE_TOAST = 'Это приложение нельзя скачать через программу';

const phone_api: PhoneApi = {
  inspect_environment: commands.inspect_environment,
  start_device_watch: () => invoke('start_device_watch', {}),
  connected_device_ids: commands.connected_device_ids,
  list_devices: commands.list_devices,
  list_apps: commands.list_apps,
  device_preview: commands.device_preview,
  placeholder_scan_supported: commands.placeholder_scan_supported,
  listen_connection: (handler) => listen('device-connection-changed', handler),
  record_version_sightings,
};

const icon_api = {
  get_app_icons: commands.get_app_icons,
  catalog_report: commands.catalog_report,
  catalog_icons: commands.catalog_icons,
};

// Fetched when the first phone shows up: its apps are read after it, so the list's parts have come
// by the time the list is drawn.
export const app_list = lazy_module(() => import('./app_list'));

// The run's screen as the shell gives it: fetched when first wanted, or (a test's) at hand.
type RunScreen = ComponentType<TransferRunProps> & Partial<Pick<LazyPage<TransferRunProps>, 'load' | 'current'>>;
const run_screen_failed = (error: unknown) => console.warn("the run's screen could not be loaded", error);

const reduced = () => typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;

// Drawn without the session provider (a shell alone in a test): nobody signed in, nothing asked.
const NO_SESSION = {
  account: null,
  authenticating: false,
  preferenceSaving: false,
  autoLogout: false,
  keepDownloads: false,
  setTransferOpen() {},
  requestLogin() {},
} as unknown as AppleSession;

/**
 * Subscribes a component to a plain object's changes, drawn at most once a
 * frame: icon batches and phone answers come in quick runs.
 */
function use_store(store: { subscribe(l: () => void): () => void }): void {
  const [, setTick] = useState(0);
  useEffect(() => {
    let frame: number | null = null;
    const stop = store.subscribe(() => {
      if (frame !== null) return;
      frame = requestAnimationFrame(() => {
        frame = null;
        setTick((n) => n + 1);
      });
    });
    return () => {
      stop();
      if (frame !== null) cancelAnimationFrame(frame);
    };
  }, [store]);
}

export function TransferWorkspace(props: TransferPageProps) {
  if (!in_desktop) {
    return (
      <main class="content unified-workspace qd-transfer">
        <p class="notice">{DESKTOP_ONLY_TEXT}</p>
      </main>
    );
  }
  return <DesktopTransfer {...props} />;
}

function DesktopTransfer({ active, libraryRequest, onWorkflowBusy }: TransferPageProps) {
  const session = use_apple_session_optional() ?? NO_SESSION;
  const installBusy = useRef(false);
  const [installBusyState, setInstallBusyState] = useState(false);

  // What the phone hooks need lives in refs: they run outside drawing.
  const latest = useRef<{ candidates: AppCandidate[]; selection: Selection }>({ candidates: [], selection: NO_SELECTION });
  const [extra, setExtra] = useState<ExtraApp[]>([]);
  const icons = useMemo(() => new IconWork(icon_api), []);
  const watch = useMemo(
    () =>
      new PhoneWatch(phone_api, {
        installBusy: () => installBusy.current,
        forcedRead: (udid) => icons.forgetPhone(udid),
        sourceGone: () => {
          // The source went away: its ticked apps stay in the list and ticked.
          const { candidates, selection } = latest.current;
          const on = new Set(selection.selected);
          const keep = candidates.filter((c) => on.has(c.bundleId) && c.installed !== true);
          if (keep.length === 0) return;
          setExtra((old) => [...old.filter((e) => !keep.some((k) => k.bundleId === e.bundleId)), ...keep]);
        },
      }),
    [],
  );
  use_store(watch);
  use_store(icons);
  useEffect(() => () => {
    watch.close();
    icons.close();
  }, []);

  const [libraryApps, setLibraryApps] = useState<LibraryApp[]>([]);
  const [libraryAdded, setLibraryAdded] = useState<string[]>([]);
  const [selection, setSelection] = useState<Selection>(NO_SELECTION);
  const [filters, setFilters] = useState<ListFilters>(NO_FILTERS);
  const [statuses, setStatuses] = useState<StoreStatuses>({});
  const [storeChecking, setStoreChecking] = useState(false);
  const [storeRetry, setStoreRetry] = useState(0);
  const [runningApps, setRunningApps] = useState<RunApp[] | null>(null);
  const [runCounter, setRunCounter] = useState(0);
  const [saveApps, setSaveApps] = useState<AppCandidate[] | null>(null);
  const [pickerOpen, setPickerOpen] = useState(false);
  const [late, setLate] = useState(0);
  const [reported, setReported] = useState(0);
  const [, setSlotTick] = useState(0);
  useEffect(() => transfer_run_slot.watch(() => setSlotTick((n) => n + 1)), []);

  const { phones, roles, scans, reads, previews, scanning, refreshError, placeholderScanSupported, listed } = watch.state;
  const running = runningApps !== null && runningApps.length > 0;
  const restart = use_restart_notice(running);
  const list = use_lazy_module(app_list, phones.length > 0 || saveApps !== null);
  const source = phones.find((p) => p.udid === roles.sourceId) ?? null;
  const target = phones.find((p) => p.udid === roles.targetId) ?? null;
  const sourceApps = source ? (scans[source.udid]?.apps ?? null) : null;
  const targetApps = target ? (scans[target.udid]?.apps ?? null) : null;

  const libraryIds = useMemo(() => new Map(libraryApps.map((a) => [a.bundleId, a.appStoreId])), [libraryApps]);
  const candidates = useMemo(() => build_candidates(sourceApps, targetApps, extra, libraryIds), [sourceApps, targetApps, extra, libraryIds]);
  latest.current = { candidates, selection };
  const layout = list_layout({ phones, roles });
  const signedIn = session.account;

  // ---------- library ----------
  const readLibrary = () =>
    read_library().then(
      (data) => {
        setLibraryApps(data.apps);
        icons.seedLibrary(Object.fromEntries(data.apps.map((a) => [a.bundleId, a.icon])));
      },
      () => {},
    );
  useEffect(() => void readLibrary(), []);

  // ---------- phones ----------
  useEffect(() => watch.setActive(active), [active]);
  useEffect(() => watch.setRunShown(running), [running]);
  // The control that ended the run's view, or opened this page from another, went with its view:
  // the page takes the focus in the drawing that shows it, before a frame is drawn without one.
  const pageRoot = useRef<HTMLElement>(null);
  useLayoutEffect(() => {
    if (active && !running) take_view_focus(pageRoot.current);
  }, [active, running]);

  // ---------- automatic selection ----------
  const key = roles_key(roles.sourceId, roles.targetId);
  const candidateSig = candidates.map((c) => [c.bundleId, c.installed, c.targetPlaceholder, c.appStoreId, account_key(app_account(c)), c.otherAccount].join('|')).join('\n');
  const chosenRead = (!source || !!scans[source.udid]) && (!target || !!scans[target.udid]);
  useEffect(() => {
    if (running || !chosenRead) return;
    setSelection((old) => {
      const { selection: next, filtersReset } = selection_pass(old, latest.current.candidates, statuses, key);
      if (filtersReset) setFilters(NO_FILTERS);
      return next;
    });
  }, [key, candidateSig, running, statuses, chosenRead]);

  // ---------- apps from the library ----------
  const applied = useRef(new Set<string>());
  const addLibraryApps = (apps: readonly TransferApp[], added: Readonly<Record<string, string | null>>, replace: boolean) => {
    const next = add_library_apps(
      { extra, libraryAdded, selection, filters, statuses, icons: {} },
      apps,
      added,
      replace,
      (listView?.visible ?? []).map((c) => c.bundleId),
      (id) => !!targetApps?.some((a) => a.bundleId === id && !is_placeholder_app(a)),
    );
    setExtra(next.extra);
    setLibraryAdded(next.libraryAdded);
    setSelection(next.selection);
    setFilters(next.filters);
    setStatuses(next.statuses);
    icons.addIcons(added);
  };
  useEffect(() => {
    if (!libraryRequest || applied.current.has(libraryRequest.id) || running) return;
    // Only after the selection pass for the chosen phones ran, so it does not undo the request.
    if (!(source || target) || !chosenRead || selection.rolesKey !== key) return;
    // The request keeps what the list shows: it waits for the list's parts if they have not come.
    if (visible && !listView) return;
    applied.current.add(libraryRequest.id);
    addLibraryApps(libraryRequest.apps, libraryRequest.icons, true);
  }, [libraryRequest, chosenRead, selection.rolesKey, key, running, list]);

  // ---------- App Store check ----------
  // A pass answers in dozens of quick batches; the page takes them in once a frame.
  const statusQueue = useRef<Array<(s: StoreStatuses) => StoreStatuses>>([]);
  const statusFrame = useRef<number | null>(null);
  const queueStatuses = (change: (s: StoreStatuses) => StoreStatuses) => {
    statusQueue.current.push(change);
    if (statusFrame.current !== null) return;
    statusFrame.current = requestAnimationFrame(() => {
      statusFrame.current = null;
      const changes = statusQueue.current;
      statusQueue.current = [];
      setStatuses((s) => changes.reduce((acc, change) => change(acc), s));
    });
  };
  useEffect(() => () => {
    if (statusFrame.current !== null) cancelAnimationFrame(statusFrame.current);
  }, []);
  const ids = availability_ids(candidates);
  const idsKey = ids.ru.join(',') + '/' + ids.us.join(',');
  const pass = useRef(0);
  useEffect(() => {
    if (!active || running) {
      pass.current++;
      setStoreChecking(false);
      return;
    }
    const id = ++pass.current;
    const current = () => id === pass.current;
    setStoreChecking(true);
    check_availability(ids, (list, country, cachedOnly) => commands.store_availability(list, country, cachedOnly), {
      current,
      merge: (records) => queueStatuses((s) => merge_statuses(s, records)),
      forget: (country, list) => queueStatuses((s) => forget_statuses(s, country, list)),
    }).finally(() => {
      if (current()) setStoreChecking(false);
    });
  }, [active, running, idsKey, storeRetry]);

  // ---------- icons and the catalog report ----------
  const paused = !active || running || installBusyState;
  useEffect(() => icons.setScans(scans, () => setLate((n) => n + 1)), [scans]);
  const candidateIds = candidates.map((c) => c.bundleId).join(',');
  useEffect(() => {
    if (paused) return;
    const order = [roles.targetId, ...Object.keys(scans).filter((u) => u !== roles.targetId)].filter((u) => u !== '' && scans[u]);
    void icons.readPass(order, candidates.map((c) => c.bundleId));
  }, [paused, scans, candidateIds, roles.targetId, icons.state.retry, late]);
  useEffect(() => {
    if (paused || storeChecking) return;
    // The service may ask for icons: the upload looks again once the reports are out.
    void icons.reportSightings(scans, statuses).then(() => setReported((n) => n + 1));
  }, [paused, storeChecking, scans, statuses]);
  useEffect(() => {
    if (running || installBusyState || icons.state.reading || !icons.hasIconRequests()) return;
    void icons.uploadIcons();
  }, [icons.state.icons, scans, icons.uploadTick, running, installBusyState, icons.state.reading, late, reported]);

  // ---------- session ----------
  useEffect(() => {
    session.setTransferOpen(running);
  }, [running]);
  useEffect(() => () => session.setTransferOpen(false), []);

  // ---------- views ----------
  const view = useMemo(
    () => phone_view({ phones, roles, scans, reads, previews, candidates, statuses, selected: selection.selected, signedIn, running }),
    [phones, roles, scans, reads, previews, candidates, statuses, selection.selected, signedIn, running],
  );
  const visible = apps_visible(view);
  const saved = useMemo(() => new Set(libraryApps.map((a) => a.bundleId)), [libraryApps]);
  const targetAccount = useMemo(() => (targetApps ? phone_account(targetApps) : null), [targetApps]);
  const listContext = {
    statuses,
    selected: selection.selected,
    grouped: false,
    saved,
    signedIn,
    targetAccount: targetAccount,
    libraryAdded: new Set(libraryAdded),
    storeChecking,
    candidates,
  };
  // Thousands of cards: the list's view is built only while it is shown.
  const listView = useMemo(
    () => (visible && list ? list.app_list_view({ ...listContext, grouped: list.list_grouped(candidates, layout) }, filters, layout) : null),
    [list, visible, statuses, selection.selected, saved, signedIn, listContext.targetAccount, libraryAdded, storeChecking, candidates, filters, layout],
  );
  const bar = useMemo(() => start_bar_view({
    phones,
    source,
    target,
    scans,
    reads,
    scanning,
    appsVisible: visible,
    layout,
    candidates,
    selected: selection.selected,
    touched: selection.touched,
    statuses,
    signedIn,
    authenticating: session.authenticating,
    preferenceSaving: session.preferenceSaving,
    autoLogout: session.autoLogout,
  }), [phones, source, target, scans, reads, scanning, visible, layout, candidates, selection, statuses, signedIn, session.authenticating, session.preferenceSaving, session.autoLogout]);

  // ---------- transfer context ----------
  const contextRef = useRef<() => ReturnType<Parameters<typeof register_transfer_context>[0]>>(() => null);
  contextRef.current = () => {
    if (!target || !target.accessible) return null;
    const apps = runningApps ?? running_apps(candidates, selection.selected, statuses);
    return {
      target,
      source: source && source.udid !== target.udid ? source : null,
      placeholders: (targetApps ?? []).filter(is_placeholder_app).length,
      apps,
    };
  };
  useEffect(() => register_transfer_context(() => contextRef.current()), []);

  // ---------- actions ----------
  const listRoot = useRef<HTMLDivElement>(null);
  const gotoSection = (go: string) => {
    const find = () => listRoot.current?.querySelector<HTMLElement>(`[data-jump="${go}"]`);
    const behavior: ScrollBehavior = reduced() ? 'auto' : 'smooth';
    const el = find();
    if (el) {
      el.scrollIntoView({ behavior, block: 'start' });
      return;
    }
    setFilters(NO_FILTERS);
    requestAnimationFrame(() => requestAnimationFrame(() => find()?.scrollIntoView({ behavior, block: 'start' })));
  };
  const login = (account: AppAccount | null) => session.requestLogin(account);
  const openSave = async (apps: AppCandidate[]) => {
    const missing = apps.filter((a) => !icons.state.icons[a.bundleId]).map((a) => a.bundleId);
    if (source && scans[source.udid] && missing.length > 0) {
      for (const batch of chunks(missing, ICON_BATCH)) {
        try {
          await icons.readIcons(source.udid, batch);
        } catch {
          // The dialog opens anyway; the apps keep their letters.
        }
      }
    }
    setSaveApps(apps);
  };
  // Stable handlers: the list leaves unchanged cards alone (see AppGrid).
  const saveRef = useRef<(id: string) => void>(() => {});
  saveRef.current = (id) => void openSave(candidates.filter((c) => c.bundleId === id));
  const onCardToggle = useCallback((id: string) => setSelection((s) => toggle_app(s, id)), []);
  const onCardBlocked = useCallback(() => show_toast(CERTIFICATE_TOAST), []);
  const onCardSave = useCallback((id: string) => saveRef.current(id), []);
  // The start bar goes with its button in the drawing that mounts the run, whose dock takes the
  // focus: a run's screen not yet fetched would draw nothing there, and the focus would stand on the
  // page's body until it came. It is fetched as the first phone shows up, and a press before it has
  // come waits for it with the start bar still in place.
  const runScreen = transfer_run_slot.get() as RunScreen | null;
  const phoneShown = phones.length > 0;
  useEffect(() => {
    if (phoneShown && runScreen?.load && !runScreen.current?.()) runScreen.load().catch(run_screen_failed);
  }, [phoneShown, runScreen]);
  const runScreenAwaited = useRef(false);
  // A press that waited for the run's screen is asked again of the start bar as the page stands when
  // it comes (the latest drawing's `start`): the new phone may have gone, the sign-in opened or the
  // page been left meanwhile. Refused, it leaves the bar, and the focus on it, as they stand.
  const startNow = useRef<() => void>(() => {});
  // The bar's own `disabled` already holds a page that draws no start bar (no phone, or one whose
  // role is still asked: no apps shown), and a run under way draws none to press: the only press
  // that comes back later is the one that waited, and no other can start a run meanwhile.
  const barTakesPress = () => active && !bar.disabled;
  const start = () => {
    const Run = transfer_run_slot.get() as RunScreen | null;
    if (!Run || runScreenAwaited.current || !barTakesPress()) return;
    if (Run.load && Run.current && !Run.current()) {
      runScreenAwaited.current = true;
      Run.load().then(
        () => {
          runScreenAwaited.current = false;
          if (pageRoot.current?.isConnected) startNow.current();
        },
        (error: unknown) => {
          runScreenAwaited.current = false;
          run_screen_failed(error);
        },
      );
      return;
    }
    const apps = running_apps(candidates, selection.selected, statuses);
    // The start bar goes with its button; the run's dock that takes its place takes the focus.
    if (apps.length > 0) owe_focus(RUN_MAIN);
    setRunCounter((n) => n + 1);
    setRunningApps(apps);
  };
  startNow.current = start;
  const setInstall = (busy: boolean) => {
    installBusy.current = busy;
    setInstallBusyState(busy);
    if (!busy) watch.installIdle();
  };

  const panel = (
    <PhonePairView
      view={view}
      listed={listed}
      running={running}
      scanning={scanning}
      signingIn={session.authenticating}
      tooMany={phones.length > 2}
      placeholderUnsupported={!placeholderScanSupported}
      refreshError={refreshError}
      onRefresh={() => void watch.refresh(true, true)}
      onSwap={() => watch.swap()}
      onChooseRole={(role) => watch.chooseRole(role)}
      onLogin={login}
      onGoto={gotoSection}
    />
  );

  const page = (parts: RunPageParts | null): VNode => (
    // A control that goes with its part of the page as the phones come and go (the start bar with
    // the new phone unplugged, the toolbar and the cards with it, «Перечитать телефоны» as the
    // layout of one phone gives way to the pair's) hands the focus to «Перечитать телефоны», drawn
    // wherever a phone is, or else to the page's start.
    <main class="content unified-workspace qd-transfer" ref={pageRoot} data-focus-then=".qd-phones .qd-refresh">
      {restart.shown && (
        <RestartNotice onClose={restart.close} />
      )}
      {panel}
      {parts ? (
        parts.grid
      ) : (
        listView &&
        list && (
          <div class="qd-list" ref={listRoot}>
            <list.AppToolbar
              view={listView}
              query={filters.query}
              locked={running}
              onQuery={(query) => setFilters({ ...filters, query, frozenViewIds: null })}
              onChip={(chip) => setFilters(list.press_chip(filters, chip, selection.selected))}
              onSelectMissing={() => setSelection(select_missing(selection, listView.visible, statuses))}
              onSelectAll={() => setSelection(select_ids(selection, listView.selectAllIds))}
              onClear={() => setSelection(clear_selection(selection))}
              onSaveSelected={() => void openSave(candidates.filter((c) => selection.selected.includes(c.bundleId)))}
              onAddFromLibrary={() => setPickerOpen(true)}
            />
            <list.AppGrid
              sections={listView.sections}
              cards={listView.cards}
              empty={listView.empty}
              icons={icons.state.icons}
              locked={running}
              running={running}
              signingIn={session.authenticating}
              iconNote={!icons.state.reading && (icons.state.error !== '' || icons.state.failed)}
              onIconRetry={() => icons.retry()}
              onToggle={onCardToggle}
              onBlocked={onCardBlocked}
              onSave={onCardSave}
              onSectionLogin={(s: SectionView) => login(s.account)}
              onRecheck={() => setStoreRetry((n) => n + 1)}
              onToggleAll={(list) => setSelection(toggle_all(selection, list))}
              onMakeSource={() => watch.chooseRole('source')}
            />
          </div>
        )
      )}
      {parts ? parts.panel : !start_bar_hidden(view) && <StartBar view={bar.view} disabled={bar.disabled} cue={visible} onStart={start} />}
      {saveApps && list && (
        <list.SaveToLibraryDialog
          apps={saveApps}
          icons={icons.state.icons}
          onClose={() => setSaveApps(null)}
          onSaved={() => void readLibrary()}
        />
      )}
      {pickerOpen && <Picker onPick={(apps, picked) => addLibraryApps(apps, picked, false)} onClose={() => setPickerOpen(false)} />}
    </main>
  );

  const Run = transfer_run_slot.get();
  if (running && Run) {
    const runProps: TransferRunProps = {
      runId: runCounter,
      renderPage: page,
      scene: panel,
      startNow: true,
      shown: active,
      onWorkflowBusy,
      accountMode: session.keepDownloads ? 'service' : 'personal',
      phones: phones as DeviceInfo[],
      sourceId: roles.sourceId,
      preferredTargetId: roles.targetId,
      placeholders: (targetApps ?? []).filter(is_placeholder_app).length,
      apps: runningApps!,
      icons: icons.state.icons,
      onInstallBusy: setInstall,
      onHome: () => {
        focus_next_heading();
        watch.setRunShown(false, true);
        setRunningApps(null);
        setSelection(NO_SELECTION);
        setExtra([]);
        setLibraryAdded([]);
      },
      onBack: () => {
        focus_next_heading();
        setRunningApps(null);
      },
    };
    return <Run key={runCounter} {...runProps} />;
  }
  return page(null);
}

function Picker(props: { onPick(apps: TransferApp[], icons: Record<string, string | null>): void; onClose(): void }) {
  const Chosen = library_picker_slot.get();
  useEffect(() => {
    if (!Chosen) props.onClose();
  }, []);
  return Chosen ? <Chosen onPick={props.onPick} onClose={props.onClose} /> : null;
}
