import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { install_fake_backend, Refusal, type FakeBackend } from '../../tests/support/fake_backend';
import { mount, settle } from '../../tests/support/render';
import type { LibraryApp, LibraryData } from '../ipc/records';
import { LibraryPage, SEARCH_PAUSE_MS } from './LibraryPage';
import * as view from './library_view';
import { move_to_group, read_library, record_version_sightings } from './operations';

// Counts the grid's filtering, which a key that changes nothing must not cost.
vi.mock('./library_view', async (original) => {
  const real = await original<typeof import('./library_view')>();
  return { ...real, filter_library: vi.fn(real.filter_library) };
});

// A small icon as the library file keeps it, one per app.
const icon = (i: number) => 'data:image/png;base64,iVBORw0KGgo' + i.toString(36);

function app(i: number, over: Partial<LibraryApp> = {}): LibraryApp {
  return {
    bundleId: 'com.example.app' + i,
    name: (i % 3 === 0 ? 'Карта ' : 'Игра ') + i,
    version: '1.0',
    appStoreId: String(1_000_000 + i),
    icon: icon(i),
    accounts: [],
    groupId: null,
    savedAt: '2026-01-01T00:00:00.000Z',
    updatedAt: '2026-01-01T00:00:00.000Z',
    source: 'manual',
    lastInstalledAt: null,
    versions: [],
    ...over,
  };
}

const library_of = (n: number): LibraryData => ({ schemaVersion: 1, groups: [], apps: Array.from({ length: n }, (_, i) => app(i)) });

let backend: FakeBackend;
let library: LibraryData;

beforeEach(() => {
  library = library_of(500);
  backend = install_fake_backend({
    library_read: () => library,
    list_install_packages: () => [],
    store_availability: () => [],
    library_move_apps: ({ bundleIds, groupId }) => (library = { ...library, apps: library.apps.map((a) => (bundleIds.includes(a.bundleId) ? { ...a, groupId } : a)) }),
    library_add_versions: () => library,
  });
});
afterEach(() => {
  backend.uninstall();
  vi.unstubAllGlobals();
});

const open = () => mount(<LibraryPage onInstall={() => {}} onChooseApps={() => {}} />);
const cards = () => [...document.querySelectorAll<HTMLElement>('.qd-lcard')];
const names = () => cards().map((c) => c.querySelector('.qd-nm')!.textContent);
const reads = () => backend.commands().filter((c) => c === 'library_read').length;

describe('the library kept between visits', () => {
  it('a later visit draws the library held at once and reads nothing; a command that failed makes the next visit read', async () => {
    // The fault: every visit read and parsed the whole library again, so a warm visit cost a cold one.
    const first = open();
    await settle();
    expect(cards().length).toBeGreaterThan(0);
    first.unmount();
    const second = open();
    // Drawn in the visit's first drawing, before any answer.
    expect(names()[0]).toBe('Карта 0');
    await settle();
    expect(reads()).toBe(1);
    second.unmount();

    backend.handle('library_move_apps', () => {
      throw new Refusal('Библиотека занята');
    });
    await expect(move_to_group(['com.example.app1'], null)).rejects.toBe('Библиотека занята');
    open();
    await settle();
    expect(reads()).toBe(2);
  });

  it("another part of the program's command answer is the library from then on: the open page shows it, a later visit too", async () => {
    // The fault: the page showed the library of its own last read after the transfer page had changed it.
    const page = open();
    await settle();
    library = { ...library, apps: [app(9999, { name: 'Карта новая' }), ...library.apps] };
    await act(async () => {
      await record_version_sightings([{ bundleId: 'com.example.app1', appStoreId: '1000001', externalVersionId: '42', version: '1.1' }]);
    });
    expect(names()[0]).toBe('Карта новая');
    page.unmount();
    open();
    expect(names()[0]).toBe('Карта новая');
    await settle();
    expect(reads()).toBe(1);
  });

  it("an answer that arrives after a later call's is not taken", async () => {
    // The fault guarded: a slow answer overwriting the newer library a later command answered.
    let release!: () => void;
    const held = new Promise<void>((ok) => (release = ok));
    const before = library;
    backend.handle('library_move_apps', async () => {
      await held;
      return before;
    });
    const newer = { ...library, apps: library.apps.slice(0, 3) };
    backend.handle('library_add_versions', () => newer);
    const moving = move_to_group(['com.example.app1'], null);
    await record_version_sightings([{ bundleId: 'com.example.app1', appStoreId: '1000001', externalVersionId: '42', version: '1.1' }]);
    release();
    await moving;
    expect((await read_library()).apps.length).toBe(3);
    expect(reads()).toBe(0);
  });
});

/**
 * A browser's layout of the grid, as far as the grid reads it: 4 columns, rows 190 px high with a
 * 10 px gap, in a window 800 px high, with the grid's top where the test scrolls it. The size
 * observer reports when the test says the browser laid the page out.
 */
function layout() {
  let top = 0;
  const reports = new Set<() => void>();
  vi.stubGlobal('innerHeight', 800);
  vi.stubGlobal(
    'ResizeObserver',
    class {
      constructor(private readonly callback: () => void) {}
      observe() {
        reports.add(this.callback);
      }
      disconnect() {
        reports.delete(this.callback);
      }
    },
  );
  const real = window.getComputedStyle.bind(window);
  vi.spyOn(window, 'getComputedStyle').mockImplementation((el: Element, pseudo?: string | null) => {
    if (!(el instanceof HTMLElement) || !el.classList.contains('qd-grid')) return real(el, pseudo);
    return { gridTemplateColumns: '1fr 1fr 1fr 1fr', rowGap: '10px', paddingTop: el.style.paddingTop, paddingBottom: el.style.paddingBottom, overflowY: 'visible' } as CSSStyleDeclaration;
  });
  const grid = () => document.querySelector<HTMLElement>('.qd-grid')!;
  const rect = (t: number) => ({ top: t, bottom: t + 1, left: 0, right: 100, width: 100, height: 1, x: 0, y: t, toJSON() {} }) as DOMRect;
  vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockImplementation(function (this: HTMLElement) {
    if (!this.classList.contains('qd-grid')) return 0;
    const rows = Math.ceil(this.childElementCount / 4);
    return (parseFloat(this.style.paddingTop) || 0) + (parseFloat(this.style.paddingBottom) || 0) + rows * 200 - 10;
  });
  vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
    if (this.classList.contains('qd-grid')) return rect(top);
    // A card stands in its row of the grid: in sight when that row is in the window.
    const item = this.closest('[aria-posinset]');
    const at = item ? top + Math.floor((Number(item.getAttribute('aria-posinset')) - 1) / 4) * 200 : -1;
    return rect(at);
  });
  const scroll = vi.spyOn(Element.prototype, 'scrollIntoView').mockImplementation(() => {});
  return {
    scroll,
    laid_out: () =>
      act(() => {
        for (const report of reports) report();
      }),
    scroll_to: (t: number) =>
      act(() => {
        top = t;
        window.dispatchEvent(new Event('scroll'));
      }),
    grid,
  };
}

describe('the grid draws the cards near the window', () => {
  it('draws a screen or two of a long library, each drawn card with its icon and no other icon decoded', async () => {
    // The fault: every card of the library was built and every icon decoded, 16 elements and a
    // picture per app, whatever the window showed.
    open();
    await settle();
    const drawn = cards();
    expect(drawn.length).toBeGreaterThan(0);
    expect(drawn.length).toBeLessThan(100);
    expect(document.querySelectorAll('img').length).toBe(drawn.length);
    expect(drawn.every((c) => c.querySelector('img')?.getAttribute('src') === icon(Number(c.getAttribute('aria-posinset')) - 1))).toBe(true);
    expect(drawn[0]!.getAttribute('aria-setsize')).toBe('500');
  });

  it('follows the scroll, and a focused card scrolled out of the drawn rows hands the focus to the grid, moving nothing', async () => {
    // The fault guarded: a focused card dropped from the drawn rows left the focus on the page's
    // body, or the keeper scrolled the page back to a card nearby.
    const page = layout();
    open();
    await settle();
    page.laid_out();
    // 4 rows a screen: the first two screens, 32 cards.
    expect(cards().map((c) => c.getAttribute('aria-posinset'))).toEqual(Array.from({ length: 32 }, (_, i) => String(i + 1)));
    const card = cards()[29]!.querySelector<HTMLElement>('.qd-hit')!;
    act(() => card.focus());
    page.scroll_to(-2000);
    expect(document.activeElement).toBe(card);
    expect(cards()[0]!.getAttribute('aria-posinset')).toBe('17');
    page.scroll_to(-4000);
    await settle();
    expect(card.isConnected).toBe(false);
    expect(document.activeElement).toBe(page.grid());
    expect(page.scroll).not.toHaveBeenCalled();
    expect(cards()[0]!.getAttribute('aria-posinset')).toBe('65');
    expect(page.grid().style.paddingTop).toBe(16 * 200 + 'px');
  });
});

describe('the search waits for the typing to pause', () => {
  const type = (value: string) =>
    act(() => {
      const field = document.querySelector<HTMLInputElement>('input[type="search"]')!;
      field.value = value;
      field.dispatchEvent(new Event('input', { bubbles: true }));
    });
  const filtered = () => vi.mocked(view.filter_library).mock.calls.length;
  const pause = (ms: number) =>
    act(async () => {
      await vi.advanceTimersByTimeAsync(ms);
    });

  it('filters once the typing pauses, the field showing every key at once; a key that changes nothing filters nothing', async () => {
    // The fault: every key drew the whole list at once, a space and its Backspace included.
    vi.useFakeTimers();
    open();
    await pause(0);
    const before = names();
    const passes = filtered();
    type('К');
    type('Ка');
    type('Кар');
    expect(document.querySelector<HTMLInputElement>('input[type="search"]')!.value).toBe('Кар');
    await pause(SEARCH_PAUSE_MS - 1);
    expect(names()).toEqual(before);
    expect(filtered()).toBe(passes);
    await pause(1);
    expect(filtered()).toBe(passes + 1);
    expect(names().every((n) => n!.startsWith('Карта'))).toBe(true);
    const narrowed = names();
    type('Кар ');
    await pause(SEARCH_PAUSE_MS);
    type('Кар');
    await pause(SEARCH_PAUSE_MS);
    expect(filtered()).toBe(passes + 1);
    expect(names()).toEqual(narrowed);
    vi.useRealTimers();
  });
});
