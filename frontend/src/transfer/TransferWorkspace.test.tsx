import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fixtures } from '../../tests/fixtures';
import { install_fake_backend, type FakeBackend } from '../../tests/support/fake_backend';
import { NEW, OLD, SOURCE_APPS, store_answer, stub, TARGET_APPS, TOOLS } from '../../tests/support/phones';
import { click, mount, settle } from '../../tests/support/render';
import type { DeviceApp, DeviceInfo } from '../ipc/records';
import { act } from 'preact/test-utils';
import { AppleSessionProvider, use_apple_session, type AppleSession } from '../session/AppleSession';
import type { LibraryRequest } from '../shell/pages';
import { transfer_context } from '../apps/transfer_context';
import { toast_text } from '../toast/toast';
import { transfer_run_slot, type TransferRunProps } from './handoff';
import { library_picker_slot } from './library_picker_slot';
import { app_list, TransferWorkspace } from './TransferWorkspace';
import { LATE_RETRY_MS } from './icon_work';
import { DEBOUNCE_MS } from './phone_watch';
import { QUIET_AFTER_MS, start_motion_rest } from '../shell/motion_rest';
import { lazy_page, type LazyPage } from '../shell/lazy_page';

let backend: FakeBackend;
const phones: { list: DeviceInfo[]; apps: Record<string, DeviceApp[]>; gate: Promise<void> | null } = { list: [], apps: {}, gate: null };

beforeEach(async () => {
  // The list's parts are fetched when the first phone shows up; unless a test watches that, they are at hand.
  await app_list.load();
  phones.list = [NEW, OLD];
  phones.apps = { [OLD.udid]: SOURCE_APPS, [NEW.udid]: TARGET_APPS };
  phones.gate = null;
  backend = install_fake_backend({
    inspect_environment: () => TOOLS,
    start_device_watch: () => true,
    placeholder_scan_supported: () => true,
    connected_device_ids: () => phones.list.map((p) => p.udid),
    list_devices: () => phones.list,
    list_apps: async ({ udid }) => {
      if (phones.gate) await phones.gate;
      return phones.apps[udid] ?? [];
    },
    device_preview: () => null,
    get_app_icons: ({ bundleIds }) => bundleIds.map((bundleId: string) => ({ bundleId, dataUrl: null })),
    store_availability: ({ ids, country, cachedOnly }) => (cachedOnly ? [] : store_answer(ids, country)),
    catalog_report: () => [],
    catalog_icons: ({ items }) => ({ accepted: items.length, failed: [] }),
    library_read: () => fixtures.library.empty(),
    library_add_versions: () => fixtures.library.empty(),
  });
});
afterEach(() => {
  backend.uninstall();
  transfer_run_slot.set(null);
  library_picker_slot.set(null);
  vi.useRealTimers();
});

const page = (request: LibraryRequest | null = null, onBusy = (_: boolean) => {}) => (
  <AppleSessionProvider>
    <TransferWorkspace active libraryRequest={request} onWorkflowBusy={onBusy} />
  </AppleSessionProvider>
);

async function until(check: () => boolean, what: string) {
  // Answers of the fake back end pass through the fetch machinery: give them real turns.
  for (let i = 0; i < 200; i++) {
    if (check()) return;
    await settle();
    await new Promise((r) => setTimeout(r, 2));
  }
  throw new Error(`never happened: ${what}; dock "${document.querySelector('.qd-dock')?.textContent}", cards ${[...document.querySelectorAll('.qd-card .qd-nm')].map((n) => n.textContent).join(',')}`);
}

const titles = (root: HTMLElement) => [...root.querySelectorAll('.qd-sec h3')].map((h) => h.textContent);
const dockTitle = (root: HTMLElement) => root.querySelector('.qd-dock .qd-dsay b')?.textContent;

describe('TransferWorkspace', () => {
  it('hands the ticked apps, in list order, with their App Store answers and the phones to the run', async () => {
    const runs: TransferRunProps[] = [];
    transfer_run_slot.set((props) => {
      runs.push(props);
      return props.renderPage({ grid: <p id="run-grid">run</p>, panel: null });
    });
    const busy: boolean[] = [];
    const view = mount(page(null, (b) => busy.push(b)));
    await until(() => dockTitle(view.container) === 'Выбрано 9 из 12', 'the list');
    // The source's apps are still asked in "ru" (and "us" for what "ru" lacks); the start does not wait for them, this test does.
    const answered = (id: string) => transfer_context()?.apps.find((a) => a.bundleId === id) as { inAppStore?: boolean | null } | undefined;
    await until(() => answered('ru.yandex.maps')?.inAppStore === true && answered('ru.hh.iphone')?.inAppStore === false, 'the App Store answers');
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(Date.now() + 1000);
    click(view.container.querySelector('.qd-dock .qd-dbtn.primary'));
    await settle();
    const run = runs.at(-1)!;
    expect(run.runId).toBe(1);
    expect([run.sourceId, run.preferredTargetId, run.placeholders, run.accountMode, run.startNow]).toEqual([OLD.udid, NEW.udid, 7, 'personal', true]);
    expect(run.phones.map((p) => p.udid)).toEqual([NEW.udid, OLD.udid]);
    expect(run.apps.map((a) => [a.bundleId, a.inAppStore, a.storeIn])).toEqual([
      ['ru.yandex.maps', true, null],
      ['ru.yandex.taxi', true, null],
      ['ru.kinopoisk', true, null],
      ['com.spotify', true, null],
      ['ru.hh.iphone', false, []],
      ['ru.sberbank.online', false, []],
      ['ru.vtb24.mobile', false, []],
      ['ru.alfabank.mobile', false, []],
      ['com.weather.app', false, []],
    ]);
    // The run's parts replace the list; the phone panel stays, locked.
    expect(view.container.querySelector('#run-grid')).not.toBeNull();
    expect(view.container.querySelector('.qd-tools')).toBeNull();
    expect((view.container.querySelector('.qd-swap') as HTMLButtonElement).disabled).toBe(true);
    expect(transfer_context()?.apps.map((a) => a.bundleId)).toHaveLength(9);
    run.onWorkflowBusy(true);
    expect(busy).toEqual([true]);
    // "back" returns to the same list.
    run.onBack();
    await settle();
    expect(dockTitle(view.container)).toBe('Выбрано 9 из 12');
  });

  it('"home" starts the list afresh; the phones are read again', async () => {
    let run: TransferRunProps | null = null;
    transfer_run_slot.set((props) => {
      run = props;
      return props.renderPage({ grid: null, panel: null });
    });
    const view = mount(page());
    await until(() => dockTitle(view.container) === 'Выбрано 9 из 12', 'the list');
    // A card unticked by hand.
    click(view.container.querySelector('[aria-label="Карты"]'));
    await settle();
    expect(dockTitle(view.container)).toBe('Выбрано 8 из 12');
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(Date.now() + 1000);
    click(view.container.querySelector('.qd-dock .qd-dbtn.primary'));
    await settle();
    const reads = backend.commands().filter((c) => c === 'list_apps').length;
    run!.onHome();
    await until(() => backend.commands().filter((c) => c === 'list_apps').length === reads + 2, 'both phones read again');
    await until(() => dockTitle(view.container) === 'Выбрано 9 из 12', 'fresh selection');
  });

  it('a certificate card does not toggle; it tells why', async () => {
    const view = mount(page());
    await until(() => titles(view.container).length > 0, 'sections');
    const card = view.container.querySelector('.qd-sec.ent .qd-hit')!;
    click(card);
    expect(toast_text()).toBe('Это приложение нельзя скачать через программу');
    expect(card.getAttribute('aria-pressed')).toBeNull();
  });

  it('three library apps arriving during the reads apply after both reads, as the frozen view and the selection', async () => {
    let release = () => {};
    phones.gate = new Promise((r) => (release = r));
    const apps = [
      { bundleId: 'lib.one', name: 'Один', version: '1', appStoreId: '9001', versionSource: 'library' as const },
      { bundleId: 'lib.two', name: 'Два', version: '1', appStoreId: '9002', versionSource: 'library' as const },
      { bundleId: 'com.telegram', name: 'Telegram', version: '1', appStoreId: '686449807', versionSource: 'library' as const },
    ];
    const view = mount(page({ id: 'r1', apps, icons: {} }));
    await settle();
    expect(view.container.querySelector('.qd-list')).toBeNull();
    release();
    await until(() => view.container.querySelectorAll('.qd-card').length === 2, 'the frozen view');
    expect([...view.container.querySelectorAll('.qd-card .qd-nm')].map((n) => n.textContent)).toEqual(['Один', 'Два']);
    expect(dockTitle(view.container)).toBe('Выбрано 2 из 14');
    // The same request drawn again is not taken in twice.
    view.rerender(page({ id: 'r1', apps, icons: {} }));
    await settle();
    expect(dockTitle(view.container)).toBe('Выбрано 2 из 14');
  });

  it('the source unplugged with ticked apps: they stay in the list and ticked', async () => {
    phones.apps[NEW.udid] = [stub('only', 'Только', '51')];
    const view = mount(page());
    await until(() => dockTitle(view.container) === 'Выбрано 7 из 7', 'the list');
    phones.list = [NEW];
    backend.emit('device-connection-changed');
    await new Promise((r) => setTimeout(r, 300));
    await until(() => view.container.querySelectorAll('.qd-phoneblock').length === 0, 'one phone left');
    await until(() => dockTitle(view.container) === 'Выбрано 7 из 7', 'the same selection');
    expect([...view.container.querySelectorAll('.qd-card .qd-nm')].map((n) => n.textContent)).toContain('Карты');
  });

  it('swapping the phones starts the selection and the filters afresh', async () => {
    const view = mount(page());
    await until(() => dockTitle(view.container) === 'Выбрано 9 из 12', 'the list');
    const search = view.container.querySelector<HTMLInputElement>('.qd-search input')!;
    search.value = 'Карты';
    search.dispatchEvent(new Event('input'));
    await settle();
    expect(view.container.querySelectorAll('.qd-card')).toHaveLength(1);
    click(view.container.querySelector('.qd-swap'));
    await until(() => view.container.querySelector<HTMLInputElement>('.qd-search input')?.value === '', 'filters reset');
    expect(view.container.querySelectorAll('.qd-phoneblock .qd-pill')[0]!.textContent).toBe('Источник');
    expect(view.container.querySelectorAll('.qd-phoneblock h2')[0]!.textContent).toBe('iPhone 16');
  });
});

// Before the blocks that import the page afresh: the bridge of their copy takes the events the fake
// back end sends from then on.
describe('TransferWorkspace, the focus as the phones come and go', () => {
  const start = (root: HTMLElement) => root.querySelector<HTMLButtonElement>('.qd-dock .qd-dbtn.primary');
  const refresh = (root: HTMLElement) => root.querySelector<HTMLButtonElement>('.qd-phones .qd-refresh');
  const pair = (root: HTMLElement) => root.querySelectorAll('.qd-phoneblock').length === 2;
  const one = (root: HTMLElement) => root.querySelector('.qd-single') !== null;
  const available = (root: HTMLElement) => start(root)?.disabled === false && start(root)?.getAttribute('aria-disabled') === null;
  const cases: Array<{
    what: string;
    from: DeviceInfo[];
    drawn(root: HTMLElement): boolean;
    byHand?: boolean;
    focus(root: HTMLElement): HTMLElement | null;
    to: DeviceInfo[];
    redrawn(root: HTMLElement): boolean;
    then(root: HTMLElement): HTMLElement | null;
  }> = [
    {
      what: 'the start bar goes as the new phone is unplugged, the old one asked for its role: «Перечитать телефоны» takes the focus',
      from: [NEW, OLD],
      drawn: available,
      focus: start,
      to: [OLD],
      redrawn: (root) => one(root) && root.querySelector('.qd-chooser') !== null && start(root) === null,
      then: refresh,
    },
    {
      what: "one phone's «Перечитать телефоны» goes as the new phone is plugged back: the pair's takes the focus",
      from: [OLD],
      drawn: (root) => one(root) && refresh(root) !== null,
      focus: refresh,
      to: [NEW, OLD],
      redrawn: (root) => pair(root) && available(root),
      then: refresh,
    },
    {
      what: "the pair's «Перечитать телефоны» goes as the new phone is unplugged: the old phone's takes the focus",
      from: [NEW, OLD],
      drawn: available,
      focus: refresh,
      to: [OLD],
      redrawn: one,
      then: refresh,
    },
    {
      what: 'the start button, its roles chosen by hand, turns unavailable as the new phone is unplugged: it keeps the focus',
      from: [NEW, OLD],
      drawn: available,
      byHand: true,
      focus: start,
      to: [OLD],
      redrawn: (root) => one(root) && !!root.querySelector('.qd-dock')?.textContent?.includes('Подключите новый iPhone.'),
      then: start,
    },
  ];
  it.each(cases)('$what', async ({ from, drawn, byHand, focus, to, redrawn, then }) => {
    // The fault: the control that held the focus went with its part of the page, or was disabled,
    // and the focus fell to the page's body until the next key.
    phones.list = from;
    const view = mount(page());
    await until(() => drawn(view.container), 'the first drawing');
    if (byHand) {
      // Turned round and back: the same roles, now the person's own.
      click(view.container.querySelector('.qd-swap'));
      await settle();
      click(view.container.querySelector('.qd-swap'));
      await until(() => available(view.container), 'the roles chosen by hand');
    }
    const held = focus(view.container) as HTMLButtonElement;
    act(() => held.focus());
    expect(document.activeElement).toBe(held);
    phones.list = to;
    backend.emit('device-connection-changed');
    await new Promise((r) => setTimeout(r, DEBOUNCE_MS + 50));
    await until(() => redrawn(view.container), 'the phones drawn anew');
    const next = then(view.container);
    expect(next).not.toBeNull();
    expect(document.activeElement).toBe(next);
    if (byHand) {
      expect(next).toBe(held);
      expect([held.disabled, held.getAttribute('aria-disabled')]).toEqual([false, 'true']);
      // Unavailable, a press starts nothing; the focus gone, the button is disabled again.
      transfer_run_slot.set(() => <p id="run" />);
      click(held);
      await settle();
      expect(view.container.querySelector('#run')).toBeNull();
      act(() => held.blur());
      expect([held.disabled, held.getAttribute('aria-disabled')]).toEqual([true, null]);
    }
  });
});

describe("TransferWorkspace, the run's screen fetched ahead", () => {
  // A run's screen fetched as the shell's is, whose fetch is counted and held until `release`.
  function held_run_screen() {
    const state = { fetched: 0, release: () => {} };
    const held = new Promise<void>((r) => (state.release = r));
    transfer_run_slot.set(
      lazy_page<TransferRunProps>(() => {
        state.fetched++;
        return held.then(() => (props: TransferRunProps) => props.renderPage({ grid: <p id="run-grid">run</p>, panel: <p id="run-dock">dock</p> }));
      }),
    );
    return state;
  }
  const start_button = (root: HTMLElement) => root.querySelector<HTMLButtonElement>('.qd-dock .qd-dbtn.primary');

  it('is fetched as the first phone shows up, not before', async () => {
    phones.list = [];
    const screen = held_run_screen();
    const view = mount(page());
    await until(() => view.container.querySelector('.qd-phones') !== null, 'the page without phones');
    await settle();
    expect(screen.fetched).toBe(0);
    phones.list = [NEW, OLD];
    backend.emit('device-connection-changed');
    await new Promise((r) => setTimeout(r, DEBOUNCE_MS + 50));
    await until(() => dockTitle(view.container) === 'Выбрано 9 из 12', 'the list');
    expect(screen.fetched).toBe(1);
  });

  it('a start pressed before it has come keeps the start bar until the run is drawn in its place', async () => {
    // The fault: the start bar went at the press and nothing stood in its place until the run's
    // screen had come, the focus on the page's body meanwhile.
    const screen = held_run_screen();
    const view = mount(page());
    await until(() => dockTitle(view.container) === 'Выбрано 9 из 12', 'the list');
    // The button is unavailable while the App Store is asked about the apps.
    await until(() => start_button(view.container)?.disabled === false, 'the start available');
    const button = start_button(view.container)!;
    act(() => button.focus());
    // Past the moment in which a dock whose buttons just changed ignores presses.
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(Date.now() + 1000);
    click(button);
    click(button);
    await settle();
    expect(view.container.querySelector('#run-grid')).toBeNull();
    expect(start_button(view.container)).toBe(button);
    expect(document.activeElement).toBe(button);
    screen.release();
    await until(() => view.container.querySelector('#run-grid') !== null, 'the run drawn');
    expect(view.container.querySelector('#run-dock')).not.toBeNull();
    expect(start_button(view.container)).toBeNull();
    expect(screen.fetched).toBe(1);
  });

  // What changes while the screen is on its way, and what undoes it after: the press must not outlive it.
  interface Meanwhile {
    session(): AppleSession;
    view: { container: HTMLElement };
    shown(active: boolean): void;
  }
  const meanwhile: Array<{ what: string; byHand?: boolean; change(m: Meanwhile): Promise<void>; undo(m: Meanwhile): Promise<void> }> = [
    {
      what: 'the new phone unplugged',
      // Roles chosen by hand: the start bar stays, unavailable, its button holding the focus.
      byHand: true,
      change: async ({ view }) => {
        phones.list = [OLD];
        backend.emit('device-connection-changed');
        await new Promise((r) => setTimeout(r, DEBOUNCE_MS + 50));
        // The new phone's ticked placeholders leave the selection with it: the bar then stands still.
        await until(
          () => dockTitle(view.container) === 'Выбрано 6 из 6' && !!view.container.querySelector('.qd-dock')?.textContent?.includes('Подключите новый iPhone.'),
          'the start bar asking for the new phone',
        );
      },
      undo: async ({ view }) => {
        phones.list = [NEW, OLD];
        backend.emit('device-connection-changed');
        await new Promise((r) => setTimeout(r, DEBOUNCE_MS + 50));
        await until(() => start_button(view.container)?.getAttribute('aria-disabled') === null && !start_button(view.container)?.disabled, 'the start available again');
      },
    },
    {
      what: 'the sign-in opened',
      change: async ({ session }) => {
        act(() => session().setAuthenticating(true));
        await settle();
      },
      undo: async ({ session }) => {
        act(() => session().setAuthenticating(false));
        await settle();
      },
    },
    {
      what: 'the page left',
      change: async ({ shown }) => {
        shown(false);
        await settle();
      },
      undo: async ({ shown }) => {
        shown(true);
        await settle();
      },
    },
  ];
  it.each(meanwhile)('a start pressed before it has come, $what meanwhile, is not taken as it comes: the start bar stays as it stands', async ({ byHand, change, undo }) => {
    // The fault: the start that waited for the screen started whatever the page held as it came,
    // past the start bar: a run with no new phone, a run behind the sign-in, a run on a hidden page.
    const screen = held_run_screen();
    let session!: AppleSession;
    function Probe() {
      session = use_apple_session();
      return null;
    }
    const draw = (active: boolean) => (
      <AppleSessionProvider>
        <Probe />
        <TransferWorkspace active={active} libraryRequest={null} onWorkflowBusy={() => {}} />
      </AppleSessionProvider>
    );
    const view = mount(draw(true));
    const m: Meanwhile = { session: () => session, view, shown: (active) => view.rerender(draw(active)) };
    await until(() => dockTitle(view.container) === 'Выбрано 9 из 12', 'the list');
    if (byHand) {
      // Turned round and back: the same roles, now the person's own.
      click(view.container.querySelector('.qd-swap'));
      await settle();
      click(view.container.querySelector('.qd-swap'));
      await settle();
    }
    await until(() => start_button(view.container)?.disabled === false, 'the start available');
    const button = start_button(view.container)!;
    act(() => button.focus());
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(Date.now() + 1000);
    click(button);
    await settle();
    expect(view.container.querySelector('#run-grid')).toBeNull();
    await change(m);
    expect(start_button(view.container)).toBe(button);
    const dock = view.container.querySelector('.qd-dock')!.textContent;
    screen.release();
    await until(() => !!(transfer_run_slot.get() as LazyPage<TransferRunProps>).current(), 'the screen come');
    await settle();
    await settle();
    expect(view.container.querySelector('#run-grid')).toBeNull();
    expect(start_button(view.container)).toBe(button);
    expect(view.container.querySelector('.qd-dock')!.textContent).toBe(dock);
    expect(document.activeElement).toBe(button);
    // The press was refused, not kept: undoing the change starts nothing.
    await undo(m);
    await settle();
    expect(view.container.querySelector('#run-grid')).toBeNull();
    expect(start_button(view.container)).not.toBeNull();
  });
});

// The dialogs' rows: a button by its text or label, the modal dialog shown, and Escape pressed.
const shown = (label: string) =>
  [...document.querySelectorAll<HTMLButtonElement>('button')].find(
    (b) => b.textContent?.trim() === label || b.getAttribute('aria-label') === label,
  ) ?? null;
const dialog = () => document.querySelector<HTMLElement>('[role="dialog"][aria-modal="true"]');
const escape = () =>
  act(() => {
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
  });

describe('TransferWorkspace, the focus a closed dialog gives back', () => {
  const dialog_button = (label: string) =>
    [...(dialog()?.querySelectorAll('button') ?? [])].find((b) => b.textContent?.trim() === label || b.getAttribute('aria-label') === label) ?? null;
  const in_dialog = (label: string) => () => click(dialog_button(label));
  // The picker once it shows the library's apps.
  const picker_ready = () => !!dialog()?.querySelector('.qd-pickbar') && !!dialog_button('Музыка');
  const cases: Array<{ what: string; opener: string; ready(): boolean; close(): void; before?(): Promise<void> }> = [
    { what: "a card's save dialog closed with Escape", opener: 'Сохранить в библиотеку: Кинопоиск', ready: () => !!shown('Сохранить'), close: escape },
    { what: "a card's save dialog closed with «Закрыть»", opener: 'Сохранить в библиотеку: Кинопоиск', ready: () => !!shown('Сохранить'), close: in_dialog('Закрыть') },
    { what: "a card's save dialog closed with «Отмена»", opener: 'Сохранить в библиотеку: Кинопоиск', ready: () => !!shown('Сохранить'), close: in_dialog('Отмена') },
    {
      what: "a card's save dialog closed by saving",
      opener: 'Сохранить в библиотеку: Кинопоиск',
      ready: () => shown('Сохранить')?.disabled === false,
      close: in_dialog('Сохранить'),
    },
    { what: 'the toolbar\'s save dialog closed with Escape', opener: 'Сохранить отмеченные в библиотеку', ready: () => !!shown('Сохранить'), close: escape },
    {
      what: "the toolbar's save dialog closed by saving",
      opener: 'Сохранить отмеченные в библиотеку',
      ready: () => shown('Сохранить')?.disabled === false,
      close: in_dialog('Сохранить'),
    },
    { what: 'the library picker closed with Escape', opener: 'Добавить из библиотеки', ready: picker_ready, close: escape },
    { what: 'the library picker closed with «Закрыть»', opener: 'Добавить из библиотеки', ready: picker_ready, close: in_dialog('Закрыть') },
    {
      what: 'the library picker closed by adding the apps ticked',
      opener: 'Добавить из библиотеки',
      ready: picker_ready,
      close: () => {
        in_dialog('Музыка')();
        click(dialog()!.querySelector('.qd-pickbar .qd-dbtn'));
      },
    },
  ];
  it.each(cases)('$what: the focus goes back to its opener', async ({ opener, ready, close }) => {
    // The fault: the page, seeing its body take the focus as the dialog went, gave it to «Перечитать
    // телефоны» before the dialog could give it back, and the page scrolled up to the phones.
    const { LibraryPickerForTransfer } = await import('../library/AddFromLibrary');
    library_picker_slot.set(LibraryPickerForTransfer);
    backend.handle('library_read', () => fixtures.library.groups_accounts());
    // Each library command answers the whole library, the phone's version sightings too.
    backend.handle('library_add_versions', () => fixtures.library.groups_accounts());
    backend.handle('library_save_apps', () => fixtures.library.groups_accounts());
    backend.handle('list_install_packages', () => []);
    const view = mount(page());
    await until(() => dockTitle(view.container) === 'Выбрано 9 из 12', 'the list');
    const button = shown(opener)!;
    expect(button, opener).not.toBeNull();
    act(() => button.focus());
    click(button);
    await until(() => dialog() !== null && ready(), 'the dialog');
    expect(dialog()!.contains(document.activeElement)).toBe(true);
    close();
    await until(() => dialog() === null, 'the dialog closed');
    await settle();
    expect(button.isConnected).toBe(true);
    expect(document.activeElement?.textContent?.trim() || document.activeElement?.getAttribute('aria-label')).toBe(opener);
    expect(document.activeElement).toBe(button);
  });
});

describe('TransferWorkspace, the focus a dialog gives back when its opener went while it was open', () => {
  const refresh = () => document.querySelector<HTMLElement>('.qd-phones .qd-refresh');
  const heading = () => document.querySelector<HTMLElement>('.qd-transfer h1[tabindex="-1"], .qd-transfer h2[tabindex="-1"]');
  const replug = async (list: DeviceInfo[], drawn: () => boolean) => {
    phones.list = list;
    backend.emit('device-connection-changed');
    await new Promise((r) => setTimeout(r, DEBOUNCE_MS + 50));
    await until(drawn, 'the phones drawn anew');
  };
  const openers = [
    { opener: 'Сохранить в библиотеку: Кинопоиск', ready: () => !!dialog()?.querySelector('button') && !!shown('Сохранить') },
    { opener: 'Сохранить отмеченные в библиотеку', ready: () => !!shown('Сохранить') },
    { opener: 'Добавить из библиотеки', ready: () => !!dialog()?.querySelector('.qd-pickbar') },
  ];
  const cases = openers.flatMap(({ opener, ready }) => [
    { what: `${opener}: closed while the new phone is away, «Перечитать телефоны» takes the focus`, opener, ready, back: false, away: [OLD], then: refresh },
    { what: `${opener}: closed once the new phone came back, the same control drawn anew takes it`, opener, ready, back: true, away: [OLD], then: () => shown(opener) },
  ]);
  cases.push({
    what: "a card's save dialog closed with both phones away: the page's start takes the focus",
    opener: openers[0]!.opener,
    ready: openers[0]!.ready,
    back: false,
    away: [],
    then: heading,
  });
  it.each(cases)('$what', async ({ opener, ready, back, away, then }) => {
    // The fault: the control that opened the dialog went with the phone while the dialog was open,
    // and the focus, given back to nothing, stayed on the page's body.
    const { LibraryPickerForTransfer } = await import('../library/AddFromLibrary');
    library_picker_slot.set(LibraryPickerForTransfer);
    backend.handle('library_read', () => fixtures.library.groups_accounts());
    // Each library command answers the whole library, the phone's version sightings too.
    backend.handle('library_add_versions', () => fixtures.library.groups_accounts());
    backend.handle('list_install_packages', () => []);
    phones.list = [NEW, OLD];
    const view = mount(page());
    await until(() => dockTitle(view.container) === 'Выбрано 9 из 12', 'the list');
    const button = shown(opener)!;
    act(() => button.focus());
    click(button);
    await until(() => dialog() !== null && ready(), 'the dialog');
    const blocks = () => document.querySelectorAll('.qd-phoneblock, .qd-single').length;
    await replug(away, () => !button.isConnected && blocks() === Math.min(away.length, 1));
    expect(dialog()!.contains(document.activeElement)).toBe(true);
    if (back) await replug([NEW, OLD], () => shown(opener) !== null);
    escape();
    await until(() => dialog() === null, 'the dialog closed');
    await settle();
    const next = then();
    expect(next, 'where the focus goes').not.toBeNull();
    expect(next).not.toBe(button);
    expect(document.activeElement).toBe(next);
  });
});

describe('TransferWorkspace, App Store and catalog', () => {
  it('reports apps missing from both storefronts and uploads the icon the service asks for', async () => {
    backend.handle('catalog_report', ({ apps }) => apps.filter((a: { bundleId: string }) => a.bundleId === 'ru.hh.iphone').map((a: { bundleId: string }) => a.bundleId));
    backend.handle('get_app_icons', ({ bundleIds }) => bundleIds.map((bundleId: string) => ({ bundleId, dataUrl: `data:image/png;base64,${bundleId.length}` })));
    mount(page());
    await until(() => backend.commands().includes('catalog_icons'), 'an upload');
    const report = backend.calls.find((c) => c.command === 'catalog_report' && (c.args as { udid: string }).udid === OLD.udid)!.args as { apps: Array<{ bundleId: string }>; device: unknown };
    expect(report.apps.map((a) => a.bundleId)).toEqual(['ru.hh.iphone']);
    expect(report.device).toEqual({ model: 'iPhone14,5', label: 'iPhone 13' });
    const upload = backend.calls.find((c) => c.command === 'catalog_icons')!.args as { items: Array<{ bundleId: string }> };
    expect(upload.items.map((i) => i.bundleId)).toEqual(['ru.hh.iphone']);
  });
});

describe('TransferWorkspace outside the desktop', () => {
  it('asks nothing and shows the notice', async () => {
    vi.resetModules();
    const saved = window.__TEZMAR__;
    delete window.__TEZMAR__;
    try {
      const { TransferWorkspace: Plain } = await import('./TransferWorkspace');
      const { mount: plainMount } = await import('../../tests/support/render');
      const before = backend.calls.length;
      const view = plainMount(<Plain active libraryRequest={null} onWorkflowBusy={() => {}} />);
      await settle();
      expect(view.container.querySelector('.notice')!.textContent).toBe('Подключение iPhone по USB работает только в приложении Tezmar на компьютере.');
      expect(backend.calls.length).toBe(before);
      expect(view.container.querySelector('.qd-dock')).toBeNull();
    } finally {
      window.__TEZMAR__ = saved;
    }
  });
});

describe("TransferWorkspace, the list's parts fetched when the first phone shows up", () => {
  // A fresh copy of the page, whose list's parts have not come, with their fetch counted and held until `release`.
  const drawn: Array<{ unmount(): void }> = [];
  async function fresh_page() {
    vi.resetModules();
    let fetched = 0;
    let release = () => {};
    const held = new Promise<void>((r) => (release = r));
    vi.doMock('./app_list', async (original) => {
      fetched++;
      await held;
      return original();
    });
    const { TransferWorkspace: Fresh } = await import('./TransferWorkspace');
    const { AppleSessionProvider: Provider } = await import('../session/AppleSession');
    const { mount: freshMount } = await import('../../tests/support/render');
    const draw = (request: LibraryRequest | null) => {
      const view = freshMount(
        <Provider>
          <Fresh active libraryRequest={request} onWorkflowBusy={() => {}} />
        </Provider>,
      );
      // The fresh copy's mounts are not the ones the set-up unmounts after each test.
      drawn.push(view);
      return view;
    };
    return { draw, fetched: () => fetched, release };
  }
  afterEach(() => {
    for (const view of drawn.splice(0)) view.unmount();
    vi.doUnmock('./app_list');
  });

  it('is not fetched while no phone is connected; a phone plugged in brings it and the list', async () => {
    phones.list = [];
    const page = await fresh_page();
    page.release();
    const view = page.draw(null);
    await until(() => backend.commands().includes('connected_device_ids'), 'the phones asked');
    await settle();
    expect(page.fetched()).toBe(0);
    expect(view.container.querySelector('.qd-list')).toBeNull();
    phones.list = [NEW, OLD];
    backend.emit('device-connection-changed');
    await until(() => view.container.querySelectorAll('.qd-card').length > 0, 'the list');
    expect(page.fetched()).toBe(1);
    expect(dockTitle(view.container)).toBe('Выбрано 9 из 12');
    expect([...view.container.querySelectorAll('.qd-card .qd-nm')].map((n) => n.textContent)).toContain('Карты');
  });

  it('library apps asked for while the parts are on their way apply once they come, over the list they draw', async () => {
    const apps = [
      { bundleId: 'lib.one', name: 'Один', version: '1', appStoreId: '9001', versionSource: 'library' as const },
      { bundleId: 'lib.two', name: 'Два', version: '1', appStoreId: '9002', versionSource: 'library' as const },
    ];
    const page = await fresh_page();
    const view = page.draw({ id: 'r1', apps, icons: {} });
    // Both phones read, the selection made: only the list's parts are missing.
    await until(() => dockTitle(view.container) === 'Выбрано 9 из 12', 'the reads');
    expect(page.fetched()).toBe(1);
    expect(view.container.querySelector('.qd-list')).toBeNull();
    page.release();
    await until(() => view.container.querySelectorAll('.qd-card').length === 2, 'the frozen view');
    expect([...view.container.querySelectorAll('.qd-card .qd-nm')].map((n) => n.textContent)).toEqual(['Один', 'Два']);
    expect(dockTitle(view.container)).toBe('Выбрано 2 из 14');
  });
});

describe('TransferWorkspace at rest', () => {
  it("stays at rest when the icons' late retry brings none of them", async () => {
    // The fault: the late retry took the note on the missing icons away while it asked again and
    // drew it back when none came, so the page's loops ran ten seconds more for nothing new.
    vi.useFakeTimers({ shouldAdvanceTime: true });
    vi.spyOn(document, 'hasFocus').mockReturnValue(true);
    const stop = start_motion_rest();
    const woke: string[] = [];
    const watch = new MutationObserver(() => woke.push(document.documentElement.dataset.motion ?? ''));
    try {
      const view = mount(page());
      const note = () => view.container.querySelector('.qd-iconnote');
      await until(() => note() !== null, 'the note on the missing icons');
      const reads = () => backend.commands().filter((c) => c === 'get_app_icons').length;
      const before = reads();
      await vi.advanceTimersByTimeAsync(QUIET_AFTER_MS);
      expect(document.documentElement.dataset.motion).toBe('quiet');
      watch.observe(document.documentElement, { attributes: true, attributeFilter: ['data-motion'] });
      await vi.advanceTimersByTimeAsync(LATE_RETRY_MS);
      await until(() => reads() > before, 'the late retry');
      await settle();
      expect(woke).toEqual([]);
      expect(note()?.textContent).toContain('Некоторые иконки не загрузились.');
    } finally {
      watch.disconnect();
      stop();
      vi.restoreAllMocks();
    }
  });
});

describe('TransferWorkspace and the sign-in its controls ask for', () => {
  const badge = (root: HTMLElement) => root.querySelector<HTMLButtonElement>('button.qd-aid');
  const section_login = (root: HTMLElement) => [...root.querySelectorAll<HTMLButtonElement>('.qd-sec-acts button')].find((b) => b.textContent === 'Войти') ?? null;
  it.each([
    ["the source phone's Apple ID badge", badge],
    ["the other Apple ID's section's «Войти»", section_login],
  ])('%s keeps its focus while the sign-in it asked for is open, unavailable, and a press meanwhile asks nothing', async (_, find) => {
    // The fault: as the sign-in opened, the badge became plain text and «Войти» was disabled; the
    // focus fell to the page's body, and the dialog, once closed, had nothing to give it back to.
    let session!: AppleSession;
    function Probe() {
      session = use_apple_session();
      return null;
    }
    const view = mount(
      <AppleSessionProvider>
        <Probe />
        <TransferWorkspace active libraryRequest={null} onWorkflowBusy={() => {}} />
      </AppleSessionProvider>,
    );
    await until(() => dockTitle(view.container) === 'Выбрано 9 из 12', 'the list');
    const control = find(view.container)!;
    act(() => control.focus());
    click(control);
    await settle();
    expect(session.loginRequest).toBe(1);
    // As the dialog opens.
    act(() => session.setAuthenticating(true));
    await settle();
    expect(find(view.container)).toBe(control);
    expect(document.activeElement).toBe(control);
    expect([control.disabled, control.getAttribute('aria-disabled')]).toEqual([false, 'true']);
    click(control);
    await settle();
    expect(session.loginRequest).toBe(1);
    act(() => session.setAuthenticating(false));
    await settle();
    expect([find(view.container), control.getAttribute('aria-disabled')]).toEqual([control, null]);
  });
});
