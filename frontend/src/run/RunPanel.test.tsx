import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { install_fake_backend, type FakeBackend } from '../../tests/support/fake_backend';
import { click, mount, settle, type Mounted } from '../../tests/support/render';
import type { AccountStatus } from '../ipc/records';
import { AppleSessionProvider, use_apple_session, type AppleSession } from '../session/AppleSession';
import { owe_focus } from '../shared/focus_keeper';
import { RUN_MAIN } from '../transfer/handoff';
import { toast_text } from '../toast/toast';
import { RunPanel, type RunHandle } from './RunPanel';
import type { RunRow } from './run_view';
import { initial_run_state, type RunState } from './transfer_run_core';

let backend: FakeBackend;
beforeEach(() => {
  localStorage.clear();
  backend = install_fake_backend({ app_update_state: () => ({ required: false, enabled: true }) });
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(new Date('2026-12-13T12:00:00Z'));
});
afterEach(() => {
  backend.uninstall();
  vi.useRealTimers();
});

const me: AccountStatus = { available: true, email: 'me@example.com', dsid: '1', emailHash: 'h' };

const row = (id: string, fields: Partial<RunRow> = {}): RunRow => ({
  app: { bundleId: 'com.example.' + id, name: 'App ' + id, appStoreId: '10' + id.length, version: '1' },
  phase: 'queued',
  status: 'queued',
  message: 'Ожидает установки',
  ...fields,
});

function state(fields: Partial<RunState> = {}): RunState {
  return { ...initial_run_state([], 'personal'), rows: [row('a'), row('b')], ready: true, ...fields };
}

interface Harness {
  view: Mounted;
  session(): AppleSession;
  run: RunHandle;
  show(fields: Partial<RunState>): void;
  wait(ms: number): void;
}

function draw(fields: Partial<RunState>, account: AccountStatus | null = me): Harness {
  let session!: AppleSession;
  const run: RunHandle = {
    state: state(fields),
    phoneAccessible: true,
    start: vi.fn(),
    cancel: vi.fn(),
    leave: vi.fn(),
    chooseFiles: vi.fn(),
    chooseLogin: vi.fn(),
    chooseOther: vi.fn(),
    chooseSkip: vi.fn(),
  };
  function Probe({ r }: { r: RunHandle }) {
    session = use_apple_session();
    return <RunPanel run={r} />;
  }
  const tree = (r: RunHandle) => (
    <AppleSessionProvider>
      <Probe r={r} />
    </AppleSessionProvider>
  );
  const view = mount(tree(run));
  act(() => session.setAccount(account));
  const h: Harness = {
    view,
    session: () => session,
    run,
    show(next) {
      run.state = { ...run.state, ...next };
      view.rerender(tree({ ...run }));
    },
    wait(ms) {
      vi.setSystemTime(Date.now() + ms);
    },
  };
  return h;
}

const buttons = (h: Harness) => [...h.view.container.querySelectorAll<HTMLButtonElement>('.qd-dacts button')];
const button = (h: Harness, label: string) => buttons(h).find((b) => b.textContent?.includes(label)) ?? null;
const checkbox = (h: Harness) => h.view.container.querySelector<HTMLInputElement>('.qd-dfiles input');

const FINISHED_OK: Partial<RunState> = {
  rows: [row('a', { phase: 'done', status: 'installed' })],
  finished: true,
  outcome: 'ok',
  accountFiles: { count: 2, bytes: 3 * 1048576 },
};

describe('RunPanel', () => {
  it('offers to log out and delete the files after a full success; the box is ticked in personal mode only', () => {
    const personal = draw(FINISHED_OK);
    expect(button(personal, 'Выйти и завершить')).not.toBeNull();
    expect(button(personal, 'Остаться в аккаунте')).not.toBeNull();
    expect(checkbox(personal)!.checked).toBe(true);
    expect(personal.view.container.querySelector('.qd-dfiles')!.textContent).toContain('2 приложения · 3\u00a0МБ');
    expect(personal.view.container.querySelector('.qd-rico.ok')).not.toBeNull();
    const service = draw({ ...FINISHED_OK, mode: 'service' });
    expect(checkbox(service)!.checked).toBe(false);
  });

  it('with problems, shows only "Закрыть" and the logout button', () => {
    const h = draw({ ...FINISHED_OK, rows: [row('a', { phase: 'done', status: 'error', message: 'x' })], outcome: 'failed' });
    expect(buttons(h).map((b) => b.textContent)).toEqual(['Выйти из аккаунта', 'Закрыть']);
    expect(checkbox(h)).toBeNull();
  });

  it('logs out and leaves home on success, disabling everything while it waits', async () => {
    const h = draw(FINISHED_OK);
    h.wait(600);
    click(button(h, 'Выйти и завершить'));
    expect(h.session().logoutDeleteFiles).toBe(true);
    // The pressed button keeps its focus: unavailable, yet not disabled.
    const pressed = button(h, 'Выйти и завершить')!;
    expect([pressed.disabled, pressed.getAttribute('aria-disabled')]).toEqual([false, 'true']);
    const asked = h.session().logoutRequest;
    h.wait(600);
    click(pressed);
    expect(h.session().logoutRequest).toBe(asked);
    expect(button(h, 'Остаться в аккаунте')!.disabled).toBe(true);
    expect(checkbox(h)!.disabled).toBe(true);
    act(() => h.session().logoutHandled(true));
    await settle();
    expect(toast_text()).toBe('Вышли из аккаунта, файлы удалены');
    expect(h.run.leave).toHaveBeenCalledWith('home');
  });

  it('a failed logout says what to do and lets the user try again', async () => {
    const h = draw(FINISHED_OK);
    h.wait(600);
    click(button(h, 'Выйти и завершить'));
    act(() => h.session().logoutHandled(false));
    await settle();
    const error = h.view.container.querySelector('.qd-derr[role="alert"]')!;
    expect(error.textContent).toBe('Не удалось удалить файлы и выйти.Повторите или снимите галочку.');
    expect(button(h, 'Выйти и завершить')!.disabled).toBe(false);
    act(() => {
      checkbox(h)!.click();
    });
    expect(h.view.container.querySelector('.qd-derr')!.textContent).toBe('Не удалось удалить файлы и выйти.');
    expect(h.run.leave).not.toHaveBeenCalled();
  });

  // Guards against the focus owed by a refused press outliving it: once the person had gone on, a
  // later drawing of the dock took the focus to its main button.
  it('a refused sign-out keeps the focus on its button, and owes none once the person has gone on', async () => {
    const h = draw({ ...FINISHED_OK, rows: [row('a', { phase: 'done', status: 'error', message: 'x' })], outcome: 'failed' });
    const exit = button(h, 'Выйти из аккаунта')!;
    exit.focus();
    click(exit);
    expect(button(h, 'Выходим…')).toBe(exit);
    act(() => h.session().logoutHandled(false));
    await settle();
    expect(h.view.container.querySelector('.qd-derr[role="alert"]')!.textContent).toBe('Не удалось выйти из аккаунта.');
    expect(document.activeElement).toBe(exit);
    // A press on the page outside any control takes the focus to the body; then the dock is drawn
    // again, as when the account is read again on a return to the window.
    exit.blur();
    expect(document.activeElement).toBe(document.body);
    act(() => h.session().setAccount({ ...me }));
    await settle();
    expect(document.activeElement).toBe(document.body);
  });

  it.each([
    // The fault: «Отмена» went as the run started on its own, and the focus went to the top of the page.
    {
      what: '«Отмена» as the run goes on by itself: beside it, in the dock',
      fields: {},
      control: 'Отмена',
      go: (h: Harness) => h.show({ running: true, rows: [row('a', { phase: 'installing', status: 'installing' }), row('b')] }),
      lands: 'Остановить',
    },
    {
      what: '«Выйти из аккаунта» once signed out: the main button',
      fields: { ...FINISHED_OK, rows: [row('a', { phase: 'done', status: 'error', message: 'x' })], outcome: 'failed' as const },
      control: 'Выйти из аккаунта',
      go: (h: Harness) => {
        click(button(h, 'Выйти из аккаунта'));
        act(() => h.session().logoutHandled(true));
        act(() => h.session().setAccount(null));
      },
      lands: 'Закрыть',
    },
  ])('a dock control that goes hands the focus on in the dock: $what', async ({ fields, control, go, lands }) => {
    const h = draw(fields);
    h.wait(600);
    act(() => button(h, control)!.focus());
    go(h);
    await settle();
    expect(button(h, control)).toBeNull();
    expect(document.activeElement).toBe(button(h, lands));
  });

  it('swallows a click on the primary button right after its action changed, but not on the logout button', () => {
    const h = draw({ running: true, rows: [row('a', { phase: 'downloading', status: 'downloading' })] });
    const primary = button(h, 'Остановить')!;
    click(primary);
    expect(h.run.cancel).not.toHaveBeenCalled();
    h.wait(500);
    click(primary);
    expect(h.run.cancel).toHaveBeenCalledTimes(1);
    // Finished with problems: the logout button works at once.
    h.show({ running: false, finished: true, outcome: 'failed', rows: [row('a', { phase: 'done', status: 'error' })] });
    click(button(h, 'Выйти из аккаунта'));
    expect(h.session().logoutDeleteFiles).toBe(false);
    expect(button(h, 'Выходим…')).not.toBeNull();
  });

  it('keeps the primary button the same element from the start to the end', () => {
    const h = draw({});
    const first = button(h, 'Установить')!;
    expect(first.querySelector('.qd-cnt')!.textContent).toBe('2');
    h.show({ running: true, rows: [row('a', { phase: 'installing', status: 'installing' }), row('b')] });
    const bar = h.view.container.querySelector('[role="progressbar"]')!;
    expect(bar.getAttribute('aria-label')).toBe('Общий прогресс переноса');
    expect(bar.getAttribute('aria-valuenow')).toBe('45');
    expect(h.view.container.querySelector('.qd-top')!.getAttribute('aria-live')).toBe('polite');
    expect(buttons(h).at(-1)).toBe(first);
    h.show({ running: false, finished: true, outcome: 'ok', rows: [row('a', { phase: 'done', status: 'installed' })] });
    expect(buttons(h).at(-1)).toBe(first);
    expect(first.textContent).toBe('Готово');
  });

  it.each([
    // The fault: «Готовим…» was disabled for the half second or more of every run's start, and the
    // focus the start button handed on fell to the page's body.
    { what: 'takes the focus of the start button as the run gets ready', fields: { ready: false }, label: 'Готовим…', unplug: false },
    { what: 'keeps its focus as the new phone is unplugged', fields: {}, label: 'Установить', unplug: true },
  ])('the main button $what: unavailable, not disabled, and a press starts nothing', async ({ fields, label, unplug }) => {
    if (!unplug) owe_focus(RUN_MAIN);
    const h = draw(fields);
    // The keeper gives what is owed once the drawing is done, before the frame.
    for (let i = 0; i < 20; i++) await Promise.resolve();
    const main = buttons(h).at(-1)!;
    if (unplug) {
      act(() => main.focus());
      h.run.phoneAccessible = false;
      h.show({});
    }
    expect(main.textContent).toBe(label);
    expect(document.activeElement).toBe(main);
    expect([main.disabled, main.getAttribute('aria-disabled')]).toEqual([false, 'true']);
    h.wait(600);
    click(main);
    expect(h.run.start).not.toHaveBeenCalled();
    h.run.phoneAccessible = true;
    h.show({ ready: true });
    expect([buttons(h).at(-1), main.textContent, main.getAttribute('aria-disabled')]).toEqual([main, 'Установить2', null]);
    h.wait(600);
    click(main);
    expect(h.run.start).toHaveBeenCalledTimes(1);
  });

  it('a sign-in prompt with the saved-files choice also offers to stop', () => {
    const h = draw({ running: true, loginPending: true, choice: { count: 2, email: 'x@y.z', apps: [] } });
    expect(buttons(h).map((b) => b.textContent)).toEqual(['Войти в Apple ID', 'Остановить', 'Поставить из файлов2']);
    click(button(h, 'Остановить'));
    expect(h.run.cancel).toHaveBeenCalledTimes(1);
  });
});
