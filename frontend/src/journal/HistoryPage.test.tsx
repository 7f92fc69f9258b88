import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { install_fake_backend, Refusal, type FakeBackend } from '../../tests/support/fake_backend';
import { click, focus_before_the_frame, mount, settle } from '../../tests/support/render';
import { AppleSessionProvider, use_apple_session } from '../session/AppleSession';
import { HistoryPage } from './HistoryPage';
import type { TransferDetail, TransfersPage, TransferSummary } from './records';
import { run, summary } from './test_records';

interface Pending<T> {
  args: any;
  answer(value: T): Promise<void>;
  fail(message: string): Promise<void>;
}

/** A back end whose journal answers wait until the test gives them. */
function journal_backend() {
  const pages: Array<Pending<TransfersPage>> = [];
  const details: Array<Pending<TransferDetail>> = [];
  const waiting = <T,>(list: Array<Pending<T>>) =>
    (args: any) =>
      new Promise<T>((resolve, reject) => {
        list.push({
          args,
          answer: async (value) => {
            resolve(value);
            await settle();
          },
          fail: async (message) => {
            reject(new Refusal({ code: 'history', message }));
            await settle();
          },
        });
      });
  const backend = install_fake_backend({
    history_transfers: waiting(pages),
    history_transfer: waiting(details),
    history_calendar: () => ({ '2026-03-10': [2, 1], '2026-03-11': [1, 0] }),
    history_account_fp: () => null,
  });
  return { backend, pages, details };
}

const t = (key: string, over: Partial<TransferSummary> = {}) => summary({ key, day: '2026-03-12', ...over });
const page = (transfers: TransferSummary[], over: Partial<TransfersPage> = {}): TransfersPage => ({
  transfers,
  days: { '2026-03-12': transfers.length },
  total: transfers.length,
  next: null,
  unreadable: 0,
  any: true,
  ...over,
});
const keys_shown = (root: Element) => [...root.querySelectorAll('.h-row .h-no')].map((n) => n.textContent);
const numbered = (n: number, from = 1) => Array.from({ length: n }, (_, i) => t('k' + (from + i), { number: from + i }));

let env: ReturnType<typeof journal_backend>;
let backend: FakeBackend;
beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
  vi.setSystemTime(new Date(2026, 2, 12, 15, 0));
  env = journal_backend();
  backend = env.backend;
});
afterEach(() => {
  backend.uninstall();
  vi.useRealTimers();
  Object.defineProperty(document, 'hidden', { value: false, configurable: true });
});

async function open_page() {
  const view = mount(<HistoryPage onGoToTransfer={() => {}} />);
  await settle();
  return view;
}

const advance = async (ms: number) => {
  await act(async () => {
    vi.advanceTimersByTime(ms);
  });
  await settle();
};

function type_search(root: Element, text: string) {
  const input = root.querySelector<HTMLInputElement>('#hq')!;
  act(() => {
    input.value = text;
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

describe('first-page loads', () => {
  it('asks at once on opening, and waits politely', async () => {
    const view = await open_page();
    expect(env.pages).toHaveLength(1);
    expect(env.pages[0]!.args.query).toMatchObject({ from: null, to: null, q: '', accountFp: null, before: null, limit: 20 });
    expect(view.container.querySelector('.qd-hwait')!.textContent).toBe('Открываем историю…');
    await env.pages[0]!.answer(page(numbered(2)));
    expect(keys_shown(view.container)).toEqual(['№ 1', '№ 2']);
  });

  it('drops an answer that arrives after a newer load started', async () => {
    const view = await open_page();
    type_search(view.container, 'Карты');
    await advance(250);
    expect(env.pages).toHaveLength(2);
    await env.pages[1]!.answer(page([t('new', { number: 7 })]));
    await env.pages[0]!.answer(page(numbered(3)));
    expect(keys_shown(view.container)).toEqual(['№ 7']);
  });

  it('waits 250 ms after typing, and a newer keystroke starts the wait again', async () => {
    const view = await open_page();
    type_search(view.container, 'iPh');
    await advance(200);
    type_search(view.container, 'iPhone 15');
    await advance(249);
    expect(env.pages).toHaveLength(1);
    await advance(1);
    expect(env.pages).toHaveLength(2);
    expect(env.pages[1]!.args.query.q).toBe('iPhone 15');
    expect(env.pages[1]!.args.query.models).toEqual(expect.arrayContaining(['iPhone15,4']));
  });

  it('shows a failure with its text and loads again on "Повторить"', async () => {
    const view = await open_page();
    await env.pages[0]!.fail('Не удалось прочитать историю.');
    const block = view.container.querySelector('.qd-hstate')!;
    expect(block.getAttribute('role')).toBe('alert');
    expect(block.textContent).toContain('Не удалось открыть историю');
    expect(block.textContent).toContain('Не удалось прочитать историю.');
    click(block.querySelector('.qd-hbtn'));
    expect(env.pages).toHaveLength(2);
  });
});

describe('"more"', () => {
  it('shows a repeated transfer once', async () => {
    const view = await open_page();
    await env.pages[0]!.answer(page(numbered(20), { total: 25, next: 'k20' }));
    const more = view.container.querySelector<HTMLButtonElement>('.h-morerow .qd-hbtn')!;
    expect(more.textContent).toBe('Показать ещё 5');
    click(more);
    expect(more.textContent).toBe('Загружаем…');
    expect(env.pages[1]!.args.query).toMatchObject({ before: 'k20', limit: 20 });
    await env.pages[1]!.answer(page(numbered(6, 20), { total: 25, next: null }));
    expect(keys_shown(view.container)).toHaveLength(25);
    expect(view.container.querySelector('.h-morerow')!.textContent).toContain('Показано 25 из 25');
  });

  it('drops its answer once a new search has started', async () => {
    const view = await open_page();
    await env.pages[0]!.answer(page(numbered(20), { total: 25, next: 'k20' }));
    click(view.container.querySelector('.h-morerow .qd-hbtn'));
    type_search(view.container, '№ 3');
    await advance(250);
    await env.pages[2]!.answer(page([t('k3', { number: 3 })]));
    await env.pages[1]!.answer(page(numbered(5, 21)));
    expect(keys_shown(view.container)).toEqual(['№ 3']);
  });

  it('the focus the person moved on from it before the last page came stays where they put it', async () => {
    // The fault: the first transfer of the last page took the focus back from wherever the person
    // had moved it meanwhile.
    const view = await open_page();
    await env.pages[0]!.answer(page(numbered(20), { total: 25, next: 'k20' }));
    const more = view.container.querySelector<HTMLButtonElement>('.h-morerow .qd-hbtn')!;
    act(() => more.focus());
    click(more);
    const field = view.container.querySelector<HTMLInputElement>('#hq')!;
    act(() => field.focus());
    await env.pages[1]!.answer(page(numbered(5, 21), { total: 25, next: null }));
    expect(view.container.querySelector('.h-morerow .qd-hbtn')).toBeNull();
    expect(document.activeElement).toBe(field);
  });

  it('says a failure and keeps the button', async () => {
    const view = await open_page();
    await env.pages[0]!.answer(page(numbered(20), { total: 25, next: 'k20' }));
    click(view.container.querySelector('.h-morerow .qd-hbtn'));
    await env.pages[1]!.fail('нет');
    expect(view.container.querySelector('.qd-lerr')!.textContent).toBe('Не удалось загрузить. Попробуйте ещё раз.');
    const more = view.container.querySelector<HTMLButtonElement>('.h-morerow .qd-hbtn')!;
    expect([more.disabled, more.getAttribute('aria-disabled')]).toEqual([false, null]);
    expect(keys_shown(view.container)).toHaveLength(20);
  });
});

describe('live refresh', () => {
  async function live_page() {
    const view = await open_page();
    await env.pages[0]!.answer(page([t('k1', { state: 'live', number: 1 }), t('k2', { number: 2 })], { total: 30, next: 'k2' }));
    return view;
  }

  it('reloads silently every 3 s while a transfer runs, keeping the list on screen', async () => {
    const view = await live_page();
    await advance(2999);
    expect(env.pages).toHaveLength(1);
    await advance(1);
    expect(env.pages).toHaveLength(2);
    expect(env.pages[1]!.args.query.limit).toBe(20);
    expect(keys_shown(view.container)).toEqual(['№ 1', '№ 2']);
    await env.pages[1]!.fail('нет');
    expect(view.container.querySelector('.qd-hstate')).toBeNull();
    expect(keys_shown(view.container)).toEqual(['№ 1', '№ 2']);
  });

  it('skips while the window is hidden, the search has focus, or "more" loads', async () => {
    const view = await live_page();
    Object.defineProperty(document, 'hidden', { value: true, configurable: true });
    await advance(3000);
    expect(env.pages).toHaveLength(1);
    Object.defineProperty(document, 'hidden', { value: false, configurable: true });
    view.container.querySelector<HTMLInputElement>('#hq')!.focus();
    await advance(3000);
    expect(env.pages).toHaveLength(1);
    view.container.querySelector<HTMLInputElement>('#hq')!.blur();
    click(view.container.querySelector('.h-morerow .qd-hbtn'));
    expect(env.pages).toHaveLength(2);
    await advance(6000);
    expect(env.pages).toHaveLength(2);
  });

  it('stops once nothing is live', async () => {
    const view = await live_page();
    await advance(3000);
    await env.pages[1]!.answer(page([t('k1', { number: 1 })]));
    await advance(9000);
    expect(env.pages).toHaveLength(2);
    view.unmount();
  });

  it('keeps 140 shown transfers when the refresh brings 100', async () => {
    // The fault: every live tick cut a list extended by "more" back to 100.
    const view = await open_page();
    const shown = [t('live', { state: 'live', number: 1000 }), ...numbered(139)];
    await env.pages[0]!.answer(page(shown, { total: 160, next: 'k139' }));
    await advance(3000);
    expect(env.pages[1]!.args.query.limit).toBe(100);
    await env.pages[1]!.answer(page(shown.slice(0, 100), { total: 160, next: 'k99' }));
    expect(keys_shown(view.container)).toHaveLength(140);
  });
});

describe('the detail', () => {
  const detail = (key: string, number: number): TransferDetail => ({
    summary: t(key, { number }),
    attempts: [run()],
    apps: [],
  });

  it('uses an answer only for the transfer still expected', async () => {
    const view = await open_page();
    await env.pages[0]!.answer(page(numbered(2)));
    const rows = view.container.querySelectorAll('.h-row');
    click(rows[0]!);
    expect(view.container.querySelector('.qd-hwait')!.textContent).toBe('Открываем перенос…');
    click(view.container.querySelector('.h-back'));
    expect(env.pages).toHaveLength(2);
    await env.pages[1]!.answer(page(numbered(2)));
    click(view.container.querySelectorAll('.h-row')[1]!);
    await env.details[1]!.answer(detail('k2', 2));
    await env.details[0]!.answer(detail('k1', 1));
    expect(view.container.querySelector('.h-num b')!.textContent).toBe('№ 2');
  });

  const before_frame = async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  };
  const retry_button = (root: Element) => [...root.querySelectorAll<HTMLElement>('button')].find((b) => b.textContent?.includes('Повторить'))!;
  it.each([
    // The fault: the row kept the focus inside the list hidden under the loading detail, until
    // WebKit dropped it to the page's body.
    { what: 'a row opened while the detail loads', press: (root: Element) => root.querySelector<HTMLElement>('.h-row')!, failFirst: false },
    // The fault: «Повторить» went with its failure's box, and the only place left was the hidden
    // list's heading.
    { what: '«Повторить» after a failed read', press: retry_button, failFirst: true },
  ])("$what: the detail's back button has the focus before the frame", async ({ press, failFirst }) => {
    const view = await open_page();
    await env.pages[0]!.answer(page(numbered(2)));
    if (failFirst) {
      click(view.container.querySelector('.h-row'));
      await env.details[0]!.fail('Перенос не найден.');
    }
    const control = press(view.container);
    act(() => control.focus());
    click(control);
    await before_frame();
    expect(view.container.querySelector('.qd-hwait')!.textContent).toBe('Открываем перенос…');
    expect(document.activeElement).toBe(view.container.querySelector('.h-back'));
  });

  it('shows a failure to open with the journal\'s text', async () => {
    const view = await open_page();
    await env.pages[0]!.answer(page(numbered(1)));
    click(view.container.querySelector('.h-row'));
    await env.details[0]!.fail('Перенос не найден.');
    const block = view.container.querySelector('.qd-hstate')!;
    expect(block.textContent).toContain('Не удалось открыть перенос');
    expect(block.textContent).toContain('Перенос не найден.');
  });
});

describe('states of the list', () => {
  const cases: Array<[string, Partial<TransfersPage>, string, string]> = [
    ['', { any: false }, 'Переносов пока не было', 'an empty journal'],
    ['', { any: true }, 'За эти дни переносов нет', 'nothing in the period'],
    ['Такси', { any: true }, 'Ничего не найдено', 'nothing found by the search'],
  ];
  it.each(cases)('%j → %s (%s)', async (search, over, heading) => {
    const view = await open_page();
    if (search) {
      type_search(view.container, search);
      await advance(250);
    }
    await env.pages.at(-1)!.answer(page([], over));
    expect(view.container.querySelector('h2')!.textContent).toBe(heading);
  });

  it('shows five icons and "+2" for seven apps, and the person\'s stop as muted', async () => {
    const view = await open_page();
    const preview = ['a', 'b', 'c', 'd', 'e'].map((b) => ({ bundleId: 'ru.' + b, name: b, icon: null, status: 'done' as const }));
    await env.pages[0]!.answer(
      page([
        t('k1', {
          state: 'stopped',
          stopCode: 'user_stopped',
          preview,
          counts: { all: 7, installed: 3, skipped: 0, failed: 0, cancelled: 4, pending: 0, installing: 0, none: 0 },
        }),
      ]),
    );
    const row = view.container.querySelector('.h-row')!;
    expect(row.querySelectorAll('.h-stack .h-ic')).toHaveLength(5);
    expect(row.querySelector('.h-more')!.textContent).toBe('+2');
    expect(row.querySelector('.h-pill')!.className).toBe('h-pill mute');
    expect(row.querySelector('.h-pill')!.textContent).toBe('Не всё установлено');
    expect(row.querySelector('.h-note')!.textContent).toBe('3 из 7 · остановлено вручную');
  });
});

describe('the calendar', () => {
  async function open_calendar() {
    const view = await open_page();
    await env.pages[0]!.answer(page(numbered(1)));
    click(view.container.querySelector('.h-datebtn'));
    await settle();
    return view;
  }
  const day = (root: Element, n: number) =>
    [...root.querySelectorAll<HTMLButtonElement>('.h-cd')].find((b) => b.firstChild!.textContent === String(n))!;

  it('marks days with transfers, makes "›" unavailable and disables the days to come', async () => {
    const view = await open_calendar();
    expect(backend.calls.find((c) => c.command === 'history_calendar')!.args).toEqual({ month: '2026-03', tzOffset: new Date().getTimezoneOffset() });
    const dialog = view.container.querySelector('.h-cal')!;
    expect(dialog.getAttribute('aria-label')).toBe('Выбор дат');
    expect(dialog.querySelector('.h-calhead b')!.textContent).toBe('Март\u00a02026');
    // Unavailable but not disabled, so that it keeps the focus of the key that brought it here;
    // pressed, it asks for no later month.
    const next = dialog.querySelector<HTMLButtonElement>('[aria-label="Следующий месяц"]')!;
    expect([next.getAttribute('aria-disabled'), next.disabled]).toEqual(['true', false]);
    click(next);
    await settle();
    expect(dialog.querySelector('.h-calhead b')!.textContent).toBe('Март\u00a02026');
    expect(backend.calls.filter((c) => c.command === 'history_calendar')).toHaveLength(1);
    expect(day(dialog, 13).disabled).toBe(true);
    expect(day(dialog, 12).className).toBe('h-cd today');
    expect(day(dialog, 10).title).toBe('2 переноса, 1 с проблемами');
    expect(day(dialog, 11).title).toBe('1 перенос');
    expect(day(dialog, 9).title).toBe('Переносов нет');
    expect(day(dialog, 10).querySelector('.m')).not.toBeNull();
    expect(dialog.querySelectorAll('.h-g7 > span:not(.h-wd)')).toHaveLength(6); // 1 March 2026 is a Sunday
  });

  it('makes a one-day range of the same day picked twice', async () => {
    const view = await open_calendar();
    click(day(view.container, 5));
    expect(env.pages.at(-1)!.args.query).toMatchObject({ from: '2026-03-05', to: '2026-03-05' });
    expect(view.container.querySelector('.h-calhint')!.textContent).toContain('Нажмите второй день для периода');
    click(day(view.container, 5));
    expect(view.container.querySelector('.h-cal')).toBeNull();
    expect(view.container.querySelector('.h-datebtn')!.textContent).toBe('5\u00a0марта');
  });

  it('puts a later day picked first in ascending order', async () => {
    const view = await open_calendar();
    click(day(view.container, 9));
    click(day(view.container, 3));
    expect(env.pages.at(-1)!.args.query).toMatchObject({ from: '2026-03-03', to: '2026-03-09' });
    expect(view.container.querySelector('.h-datebtn')!.textContent).toBe('3–9\u00a0марта');
    expect(view.container.querySelector('.h-datebtn')!.getAttribute('aria-pressed')).toBe('true');
  });

  it('closes on Escape and gives the focus back to its button', async () => {
    const view = await open_calendar();
    act(() => {
      document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    });
    expect(view.container.querySelector('.h-cal')).toBeNull();
    expect(document.activeElement).toBe(view.container.querySelector('.h-datebtn'));
  });

  it('closes when the focus leaves it, either way, and leaves that focus where it went', async () => {
    // The fault: Shift+Tab walked the page with the calendar open, onto «К переносу» hidden
    // under it, and Enter pressed that.
    const view = await open_calendar();
    const button = view.container.querySelector<HTMLButtonElement>('.h-datebtn')!;
    const outside = [...view.container.querySelectorAll<HTMLElement>('button, input, h1')].filter((el) => !el.closest('.h-period'));
    const before = outside.find((el) => el.compareDocumentPosition(button) & Node.DOCUMENT_POSITION_FOLLOWING)!;
    const after = outside.find((el) => el.compareDocumentPosition(button) & Node.DOCUMENT_POSITION_PRECEDING)!;
    const cases = [
      { why: 'back to the button that opened it: still open, it is the picker\'s own', to: button, open: true },
      { why: 'on to a control after it, past its last', to: after, open: false },
      { why: 'back to what stands before it (the heading)', to: before, open: false },
    ];
    for (const { why, to, open } of cases) {
      if (!view.container.querySelector('.h-cal')) {
        click(button);
        await settle();
      }
      view.container.querySelector<HTMLElement>('.h-cal button')!.focus();
      act(() => to.focus());
      expect([why, view.container.querySelector('.h-cal') !== null, document.activeElement === to]).toEqual([why, open, true]);
    }
  });

  it('loads a preset at once', async () => {
    const view = await open_calendar();
    const week = [...view.container.querySelectorAll<HTMLButtonElement>('.h-presets button')].find((b) => b.textContent === '7 дней')!;
    click(week);
    expect(env.pages.at(-1)!.args.query).toMatchObject({ from: '2026-03-06', to: '2026-03-12' });
  });
});

describe('the journal account', () => {
  it('searches by the fingerprint of the signed-in Apple ID, and a failed question means none', async () => {
    // The fault: a failed question kept the previous Apple ID's fingerprint after a change of account.
    backend.handle('history_account_fp', ({ hash }: { hash: string }) => {
      if (hash === 'h-anna') return 'fp-anna';
      throw new Refusal('нет связи');
    });
    let session!: ReturnType<typeof use_apple_session>;
    function Probe() {
      session = use_apple_session();
      return null;
    }
    const view = mount(
      <AppleSessionProvider>
        <Probe />
        <HistoryPage onGoToTransfer={() => {}} />
      </AppleSessionProvider>,
    );
    const anna = { available: true, email: 'anna.petrova@example.com', dsid: '1', emailHash: 'h-anna' };
    act(() => session.setAccount(anna));
    await settle();
    type_search(view.container, 'petrova@');
    await advance(250);
    expect(backend.calls.filter((c) => c.command === 'history_account_fp').map((c) => c.args)).toEqual([{ hash: 'h-anna' }]);
    expect(env.pages.at(-1)!.args.query.accountFp).toBe('fp-anna');
    act(() => session.setAccount({ ...anna, emailHash: 'h-boris' }));
    await settle();
    await advance(250);
    expect(env.pages.at(-1)!.args.query.accountFp).toBeNull();
  });
});

// The fault: a view or a row that took the focus in an effect after the frame drew that frame with
// the focus still where the person had pressed: on a row hidden with its list, or wherever the
// keeper had put it meanwhile.
describe('the focus given in the drawing that shows its place', () => {
  // An answer of the journal given by the row itself, outside `act`, so that the drawing it starts
  // is read before the frame.
  const held = <T,>(command: string) => {
    const answers: Array<{ answer(value: T): void; fail(message: string): void }> = [];
    backend.handle(command, () => new Promise<T>((answer, refuse) => answers.push({ answer, fail: (message) => refuse(new Refusal({ code: 'history', message })) })));
    return answers;
  };
  const opened = async () => {
    const view = await open_page();
    await env.pages[0]!.answer(page(numbered(20), { total: 25, next: 'k20' }));
    const details = held<TransferDetail>('history_transfer');
    const row = view.container.querySelector<HTMLElement>('.h-row')!;
    act(() => row.focus());
    click(row);
    return { view, details, row };
  };

  it("a transfer opened from its row: the transfer's heading, in the drawing of its answer", async () => {
    const { view, details } = await opened();
    // While the transfer loads, its list is hidden and the focus waits on the way back.
    expect(document.activeElement).toBe(view.container.querySelector('.h-back'));
    const now = await focus_before_the_frame(() => details[0]!.answer({ summary: t('k1', { number: 1 }), attempts: [run()], apps: [] }));
    expect(now).toBe(view.container.querySelector('.h-herotext h1'));
  });

  it('a transfer that could not be read: its failure\'s heading, in the drawing of the answer', async () => {
    const { view, details } = await opened();
    const now = await focus_before_the_frame(() => details[0]!.fail('Перенос не найден.'));
    expect(now).toBe(view.container.querySelector('.qd-hstate h2'));
  });

  it('«Показать ещё» gone with the last page: the first row it brought', async () => {
    const view = await open_page();
    await env.pages[0]!.answer(page(numbered(20), { total: 25, next: 'k20' }));
    const pages = held<TransfersPage>('history_transfers');
    const more = view.container.querySelector<HTMLElement>('.h-morerow .qd-hbtn')!;
    act(() => more.focus());
    click(more);
    const now = await focus_before_the_frame(() => pages[0]!.answer(page(numbered(5, 21), { total: 25, next: null })));
    expect(now).toBe(view.container.querySelectorAll('.h-listview .h-row')[20]);
  });

  it('the period picker closed under a focus by a press outside that moves none: its date button', async () => {
    // The fault guarded: the picker went with the focus on one of its days, and the focus fell to the
    // list's heading, away from the picker, until a timer after the frame.
    const view = await open_page();
    await env.pages[0]!.answer(page(numbered(1)));
    click(view.container.querySelector('.h-datebtn'));
    await settle();
    const day = view.container.querySelector<HTMLElement>('.h-cal .h-cd:not(:disabled)')!;
    act(() => day.focus());
    // A press as the browser delivers it: the pointer's event first, then the mouse's.
    const now = await focus_before_the_frame(() => {
      document.body.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, cancelable: true }));
      document.body.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, cancelable: true }));
    });
    expect(view.container.querySelector('.h-cal')).toBeNull();
    expect(now).toBe(view.container.querySelector('.h-datebtn'));
  });
});
