import { act } from 'preact/test-utils';
import { useEffect, useState } from 'preact/hooks';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import appConfig from '../../../config/app.json';
import packageJson from '../../package.json';
import { install_fake_backend, Refusal, type FakeBackend } from '../../tests/support/fake_backend';
import { fake_color_scheme } from '../../tests/support/media';
import { click, focus_before_the_frame, mount, settle } from '../../tests/support/render';
import { THEME_KEY } from '../session/storage';
import { AppShell } from './AppShell';
import type { ShellPages, TransferPageProps } from './pages';
import { SettingsPage } from './SettingsPage';
import { StartUi } from './start_ui';
import { APP_VERSION } from './version';

let backend: FakeBackend;
beforeEach(() => {
  localStorage.clear();
  backend = install_fake_backend({
    app_update_state: () => ({ version: null, enabled: true, required: false, found: null, downloaded: 0, total: null, failed: false, noRelease: false }),
    app_update_busy: () => null,
  });
});
afterEach(() => {
  backend.uninstall();
  vi.unstubAllGlobals();
});

const stored_theme = () => localStorage.getItem(THEME_KEY);
const html = () => document.documentElement;

describe('start of the interface', () => {
  it('shows the gate after a failed clean-up, again after a second failure, and the shell after success', async () => {
    let fail = 2;
    backend.handle('cleanup_personal_downloads', () => {
      if (fail-- > 0) throw new Refusal({ code: 'cleanup', message: 'нет доступа' });
      return null;
    });
    const view = mount(<StartUi />);
    expect(view.container.textContent).toBe('Подготавливаем приложение…');
    await settle();
    const gate = view.container.querySelector('.qd-gate')!;
    expect(gate.querySelector('h1')!.textContent).toBe('Нужно завершить очистку');
    expect(gate.querySelector('p')!.innerHTML).toBe(
      'Не удалось удалить временные данные прошлого переноса.<br>Проверьте доступ к защищённому хранилищу и временным файлам, затем повторите.',
    );
    expect(document.activeElement?.textContent).toBe('Повторить очистку');
    expect(view.container.querySelector('.qd-app.shell')).toBeNull();

    click(view.container.querySelector('.qd-gate button'));
    expect(view.container.textContent).toBe('Подготавливаем приложение…');
    await settle();
    expect(view.container.querySelector('.qd-gate')).not.toBeNull();

    click(view.container.querySelector('.qd-gate button'));
    await settle();
    expect(view.container.querySelector('.shell.qd-app')).not.toBeNull();
    expect(backend.commands().filter((c) => c === 'cleanup_personal_downloads')).toHaveLength(3);
    expect(html().getAttribute('data-desktop')).toBe('true');
  });

  it('waits while the clean-up is busy with the run of a page that died, then opens the shell without the gate', async () => {
    // Guards against a page loaded again after its process died showing the clean-up gate while
    // the back end was still ending that page's download.
    vi.useFakeTimers();
    let busy = 3;
    backend.handle('cleanup_personal_downloads', () => {
      if (busy-- > 0) throw new Refusal({ code: 'busy', message: 'Дождитесь завершения переноса.' });
      return null;
    });
    try {
      const view = mount(<StartUi />);
      for (let i = 0; i < 3; i++) {
        await vi.advanceTimersByTimeAsync(250);
        expect(view.container.querySelector('.qd-gate'), `busy answer ${i + 1}`).toBeNull();
      }
      await vi.advanceTimersByTimeAsync(250);
      expect(view.container.querySelector('.shell.qd-app')).not.toBeNull();
      expect(backend.commands().filter((c) => c === 'cleanup_personal_downloads')).toHaveLength(4);
    } finally {
      vi.useRealTimers();
    }
  });

  it('shows the gate once the clean-up has stayed busy past the wind-down of a lost run', async () => {
    vi.useFakeTimers();
    backend.handle('cleanup_personal_downloads', () => {
      throw new Refusal({ code: 'busy', message: 'Дождитесь завершения переноса.' });
    });
    try {
      const view = mount(<StartUi />);
      await vi.advanceTimersByTimeAsync(60_000);
      expect(view.container.querySelector('.qd-gate')).toBeNull();
      await vi.advanceTimersByTimeAsync(61_000);
      expect(view.container.querySelector('.qd-gate')).not.toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });
});

// A stand-in transfer page: counts its own state so a hidden page can be seen to keep it.
function CountingTransfer({ active, onWorkflowBusy, libraryRequest }: TransferPageProps) {
  const [count, setCount] = useState(0);
  useEffect(() => () => void (unmounted += 1), []);
  return (
    <div class="probe-transfer" data-active={String(active)} data-request={libraryRequest?.id ?? ''}>
      <button class="probe-count" onClick={() => setCount(count + 1)}>{count}</button>
      <button class="probe-busy" onClick={() => onWorkflowBusy(true)} />
      <button class="probe-idle" onClick={() => onWorkflowBusy(false)} />
    </div>
  );
}
let unmounted = 0;
const pages: ShellPages = {
  transfer: CountingTransfer,
  library: ({ onInstall }) => (
    <button class="probe-install" onClick={() => onInstall([{ bundleId: 'a', name: 'A', version: '1', appStoreId: '1', versionSource: 'library' }], { a: null })} />
  ),
  history: () => <p class="probe-history" />,
  settings: SettingsPage,
};

const nav = (view: ReturnType<typeof mount>, label: string) =>
  [...view.container.querySelectorAll<HTMLButtonElement>('.qd-nav button')].find((b) => b.textContent === label)!;

describe('application shell', () => {
  it('keeps a hidden transfer page with its state, and closes only the library tab while a run works', () => {
    fake_color_scheme(false);
    unmounted = 0;
    const view = mount(<AppShell pages={pages} />);
    expect([...view.container.querySelectorAll('.qd-nav button')].map((b) => b.textContent)).toEqual(['Перенос', 'Библиотека', 'История']);
    expect(nav(view, 'Перенос').getAttribute('aria-current')).toBe('page');
    click(view.container.querySelector('.probe-count'));
    click(view.container.querySelector('.probe-busy'));
    expect(nav(view, 'Библиотека').getAttribute('aria-disabled')).toBe('true');
    expect(nav(view, 'История').getAttribute('aria-disabled')).toBeNull();

    click(nav(view, 'История'));
    expect(view.container.querySelector('.probe-history')).not.toBeNull();
    const wrap = view.container.querySelector<HTMLElement>('.qd-transfer-wrap')!;
    expect(wrap.hidden).toBe(true);
    expect(view.container.querySelector('.probe-transfer')!.getAttribute('data-active')).toBe('false');
    expect(nav(view, 'История').className).toBe('on');
    expect(nav(view, 'Перенос').getAttribute('aria-current')).toBeNull();

    click(view.container.querySelector('.qd-iconbtn[aria-label="Настройки"]'));
    expect(view.container.querySelector('.probe-history')).toBeNull();
    expect(view.container.querySelector('.qd-iconbtn.on')?.getAttribute('aria-current')).toBe('page');

    click(nav(view, 'Перенос'));
    expect(wrap.hidden).toBe(false);
    expect(view.container.querySelector('.probe-count')!.textContent).toBe('1');
    expect(unmounted).toBe(0);
    click(view.container.querySelector('.probe-idle'));
    expect(nav(view, 'Библиотека').getAttribute('aria-disabled')).toBeNull();
  });

  it('the library tab keeps its focus as a transfer starts: unavailable, not disabled, and a press opens nothing', () => {
    // The fault: the tab turned disabled as a transfer started or took up again while it held the
    // focus, which fell to the page's body until the next key.
    fake_color_scheme(false);
    let busy!: (on: boolean) => void;
    const Transfer = ({ onWorkflowBusy }: TransferPageProps) => {
      busy = onWorkflowBusy;
      return null;
    };
    const view = mount(<AppShell pages={{ ...pages, transfer: Transfer }} />);
    const library = nav(view, 'Библиотека');
    act(() => library.focus());
    act(() => busy(true));
    expect(document.activeElement).toBe(library);
    expect([library.disabled, library.getAttribute('aria-disabled')]).toEqual([false, 'true']);
    click(library);
    expect(view.container.querySelector('.probe-install')).toBeNull();
    expect(nav(view, 'Перенос').getAttribute('aria-current')).toBe('page');
    act(() => busy(false));
    expect([library.disabled, library.getAttribute('aria-disabled')]).toEqual([false, null]);
    click(library);
    expect(view.container.querySelector('.probe-install')).not.toBeNull();
  });

  it('takes two install requests with the same apps as two requests', () => {
    fake_color_scheme(false);
    const view = mount(<AppShell pages={pages} />);
    const ids: string[] = [];
    for (let i = 0; i < 2; i++) {
      click(nav(view, 'Библиотека'));
      click(view.container.querySelector('.probe-install'));
      expect(nav(view, 'Перенос').className).toBe('on');
      ids.push(view.container.querySelector('.probe-transfer')!.getAttribute('data-request')!);
    }
    expect(ids[0]).toMatch(/^[0-9a-f-]{36}$/);
    expect(ids[1]).not.toBe(ids[0]);
  });

  it('has no navigation for pages not built yet and opens on settings then', () => {
    fake_color_scheme(false);
    const view = mount(<AppShell pages={{ settings: SettingsPage }} />);
    expect(view.container.querySelectorAll('.qd-nav button')).toHaveLength(0);
    expect(view.container.querySelector('.settings-page h1')!.textContent).toBe('Как вам удобно');
    expect(view.container.querySelector('.app-footnote')!.textContent).toBe('Чтение по USB · скачивание через ваш Apple Account');
    expect(view.container.querySelector('.qd-side-foot')!.textContent).toContain('Tezmar 0.14.43');
  });

  it('shows one version, the same as the package and the application', () => {
    expect(APP_VERSION).toBe('0.14.43');
    expect(packageJson.version).toBe(APP_VERSION);
    expect(appConfig.version).toBe(APP_VERSION);
  });
});

describe('theme', () => {
  const cases = [
    { why: 'nothing stored follows a light system', stored: null, system: false, theme: 'light', written: '"system"' },
    { why: 'nothing stored follows a dark system', stored: null, system: true, theme: 'dark', written: '"system"' },
    { why: 'an explicit light choice beats a dark system', stored: '"light"', system: true, theme: 'light', written: '"light"' },
    { why: 'a stored value that is not JSON is "system"', stored: 'dark', system: true, theme: 'dark', written: '"system"' },
    { why: 'an unknown choice draws light', stored: '"sepia"', system: true, theme: 'light', written: '"light"' },
  ];
  it.each(cases)('$why', ({ stored, system, theme, written }) => {
    if (stored !== null) localStorage.setItem(THEME_KEY, stored);
    fake_color_scheme(system);
    mount(<AppShell />);
    expect(html().getAttribute('data-theme')).toBe(theme);
    expect(stored_theme()).toBe(written);
  });

  it('with "system", a system switch to dark switches at once and still stores "system"; the subscription ends with the shell', () => {
    const media = fake_color_scheme(false);
    const view = mount(<AppShell />);
    expect(html().getAttribute('data-theme')).toBe('light');
    localStorage.removeItem(THEME_KEY);
    act(() => media.set(true));
    expect(html().getAttribute('data-theme')).toBe('dark');
    expect(stored_theme()).toBe('"system"');
    view.unmount();
    expect(media.listeners()).toBe(0);
  });

  it('the footer button from system-light stores "dark", then toggles back to "light"', () => {
    fake_color_scheme(false);
    const view = mount(<AppShell />);
    const button = () => view.container.querySelector<HTMLButtonElement>('.qd-side-foot .qd-iconbtn:last-child')!;
    const tip = () => button().querySelector('.qd-foot-tip')?.textContent;
    expect(tip()).toBe('Тёмная тема');
    expect(button().getAttribute('aria-label')).toBe('Включить тёмную тему');
    click(button());
    expect(stored_theme()).toBe('"dark"');
    expect(html().getAttribute('data-theme')).toBe('dark');
    expect(tip()).toBe('Светлая тема');
    expect(button().getAttribute('aria-label')).toBe('Включить светлую тему');
    click(button());
    expect(stored_theme()).toBe('"light"');
  });

  it('the settings page sets each choice and marks the chosen one', () => {
    fake_color_scheme(true);
    const view = mount(<AppShell pages={{ settings: SettingsPage }} />);
    const group = view.container.querySelector('.theme-options')!;
    expect(group.getAttribute('role')).toBe('group');
    expect(group.getAttribute('aria-labelledby')).toBe('settings-look');
    const option = (label: string) => [...group.querySelectorAll('button')].find((b) => b.textContent === label)!;
    expect(option('Системная').getAttribute('aria-pressed')).toBe('true');
    click(option('Светлая'));
    expect(stored_theme()).toBe('"light"');
    expect(option('Светлая').className).toBe('chosen');
    expect(option('Системная').getAttribute('aria-pressed')).toBe('false');
    expect(html().getAttribute('data-theme')).toBe('light');
    click(option('Системная'));
    expect(html().getAttribute('data-theme')).toBe('dark');
  });
});

describe('outside the desktop shell', () => {
  afterEach(async () => {
    const { prepare_shell_global } = await import('../../tests/support/fake_backend');
    prepare_shell_global();
    vi.resetModules();
  });

  it('goes straight to the shell, sends nothing, and hides the account area', async () => {
    vi.resetModules();
    (window as { __TEZMAR__?: unknown }).__TEZMAR__ = undefined;
    fake_color_scheme(false);
    const { StartUi: PlainStart } = await import('./start_ui');
    const { mount: plain_mount } = await import('../../tests/support/render');
    const { h } = await import('preact');
    const view = plain_mount(h(PlainStart as (p: object) => preact.JSX.Element, {}));
    expect(view.container.querySelector('.shell.qd-app')).not.toBeNull();
    expect(view.container.querySelector<HTMLElement>('.qd-acc')!.hidden).toBe(true);
    expect(view.container.querySelector('.qd-acc')!.childElementCount).toBe(0);
    expect(html().getAttribute('data-desktop')).toBe('false');
    await settle();
    expect(backend.calls).toEqual([]);
    view.unmount();
  });
});

// The fault: a screen that took the focus in an effect after the frame drew that frame with the
// focus on the page's body.
describe('the focus given in the drawing that shows its control', () => {
  it('the clean-up gate: its «Повторить очистку», in the drawing of the failed answer', async () => {
    let refuse!: (error: unknown) => void;
    backend.handle('cleanup_personal_downloads', () => new Promise((_, no) => (refuse = no)));
    const view = mount(<StartUi />);
    await settle();
    const now = await focus_before_the_frame(() => refuse(new Refusal({ code: 'cleanup', message: 'нет доступа' })));
    expect(now).toBe(view.container.querySelector('.qd-gate button'));
  });
});
