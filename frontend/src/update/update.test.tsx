import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { install_fake_backend, Refusal, type FakeBackend } from '../../tests/support/fake_backend';
import { fixtures } from '../../tests/fixtures';
import { click, mount, settle } from '../../tests/support/render';
import { UpdateBanner, UpdateHint, UpdateNote } from './UpdateBanner';
import { INITIAL_UPDATE, reset_update_store, retry_update, start_update_store, update_gate, update_value, type UpdateValue } from './update_store';
import { maker_site, update_required_text, update_view } from './update_texts';

let backend: FakeBackend;
beforeEach(() => {
  reset_update_store();
  backend = install_fake_backend({
    app_update_state: () => fixtures.update.idle(),
    app_update_busy: () => null,
    app_update_retry: () => null,
  });
});
afterEach(() => {
  backend.uninstall();
  reset_update_store();
});

const v = (change: Partial<UpdateValue>): UpdateValue => ({ ...INITIAL_UPDATE, ...change });

describe('update_view', () => {
  const cases: Array<{ why: string; value: UpdateValue; busy?: boolean; installFailed?: boolean; site?: string; view: ReturnType<typeof update_view> }> = [
    { why: 'no update: no banner', value: v({}), view: null },
    {
      why: 'a quarter downloaded, number and sign held on one line by a no-break space',
      value: v({ found: '1.2.0', downloaded: 50, total: 200 }),
      view: { phase: 'downloading', title: 'Новая версия 1.2.0', note: 'Скачиваем, 25\u00a0%', tone: 'accent' },
    },
    {
      why: 'size unknown',
      value: v({ found: '1.2.0', downloaded: 50, total: null }),
      view: { phase: 'downloading', title: 'Новая версия 1.2.0', note: 'Скачиваем…', tone: 'accent' },
    },
    {
      why: 'a total of 0 is unknown too, and the percent stops at 100',
      value: v({ found: '1.2.0', downloaded: 50, total: 0 }),
      view: { phase: 'downloading', title: 'Новая версия 1.2.0', note: 'Скачиваем…', tone: 'accent' },
    },
    {
      why: 'the download failed',
      value: v({ found: '1.2.0', failed: true }),
      view: { phase: 'failed', title: 'Не удалось скачать новую версию', note: 'Версия 1.2.0', tone: 'bad' },
    },
    {
      why: 'ready while 1.3.0 downloads',
      value: v({ ready: '1.2.0', found: '1.3.0', downloaded: 1, total: 4 }),
      view: { phase: 'ready', title: 'Версия 1.2.0 готова', note: 'Установится при закрытии', tone: 'accent', next: 'Скачиваем версию 1.3.0, 25\u00a0%' },
    },
    {
      why: 'ready while 1.3.0 downloads, size unknown',
      value: v({ ready: '1.2.0', found: '1.3.0' }),
      view: { phase: 'ready', title: 'Версия 1.2.0 готова', note: 'Установится при закрытии', tone: 'accent', next: 'Скачиваем версию 1.3.0…' },
    },
    {
      why: 'ready, and 1.3.0 failed',
      value: v({ ready: '1.2.0', found: '1.3.0', failed: true }),
      view: { phase: 'ready', title: 'Версия 1.2.0 готова', note: 'Установится при закрытии', tone: 'accent', next: 'Версия 1.3.0 не скачалась' },
    },
    {
      why: 'ready while a transfer works',
      value: v({ ready: '1.2.0', found: '1.2.0' }),
      busy: true,
      view: { phase: 'ready', title: 'Версия 1.2.0 готова', note: 'Обновим после переноса', tone: 'accent' },
    },
    {
      why: 'ready and required',
      value: v({ ready: '1.2.0', found: '1.2.0', required: true }),
      view: { phase: 'ready', title: 'Версия 1.2.0 готова', note: 'Обязательное обновление', tone: 'accent' },
    },
    {
      why: 'the install failed, even while busy',
      value: v({ ready: '1.2.0', found: '1.2.0' }),
      busy: true,
      installFailed: true,
      view: { phase: 'ready', title: 'Версия 1.2.0 готова', note: 'Не удалось установить. Повторите позже.', tone: 'bad' },
    },
    {
      why: 'required, still looking',
      value: v({ required: true }),
      view: { phase: 'check', title: 'Нужна новая версия программы', note: 'Ищем новую версию…', tone: 'accent' },
    },
    {
      why: 'required, the check failed',
      value: v({ required: true, failed: true }),
      view: { phase: 'check', title: 'Нужна новая версия программы', note: 'Не удалось проверить обновления', tone: 'bad' },
    },
    {
      why: 'required, no release yet',
      value: v({ required: true, noRelease: true }),
      site: 'example.org/tezmar',
      view: { phase: 'check', title: 'Нужна новая версия программы', note: 'Выпуск ещё не готов.\nПроверьте позже или скачайте с example.org/tezmar', tone: 'bad' },
    },
    {
      why: 'required, no release yet, no maker site configured',
      value: v({ required: true, noRelease: true }),
      view: { phase: 'check', title: 'Нужна новая версия программы', note: 'Выпуск ещё не готов.\nПроверьте позже', tone: 'bad' },
    },
    {
      why: 'required while self-update is off',
      value: v({ required: true, enabled: false, failed: true }),
      site: 'example.org/tezmar',
      view: { phase: 'failed', title: 'Нужна новая версия программы', note: 'Скачайте её на example.org/tezmar и установите поверх этой', tone: 'bad' },
    },
    {
      why: 'required while self-update is off, no maker site configured',
      value: v({ required: true, enabled: false, failed: true }),
      view: { phase: 'failed', title: 'Нужна новая версия программы', note: 'Установите её поверх этой', tone: 'bad' },
    },
  ];
  it.each(cases)('$why', ({ value, busy = false, installFailed = false, site = null, view }) => {
    expect(update_view(value, busy, installFailed, site)).toEqual(view);
  });

  it('update_required_text names the left panel, or the maker site when one is configured', () => {
    expect(update_required_text({ required: true, selfUpdate: true }, 'example.org')).toBe(
      'Нужна новая версия программы. Обновите её в левой панели и повторите перенос.',
    );
    expect(update_required_text({ required: true, selfUpdate: false }, 'example.org/tezmar')).toBe(
      'Нужна новая версия программы. Скачайте её на example.org/tezmar, установите поверх этой и повторите перенос.',
    );
    expect(update_required_text({ required: true, selfUpdate: false }, null)).toBe(
      'Нужна новая версия программы. Установите её поверх этой и повторите перенос.',
    );
  });

  it('the shipped configuration names no maker site, and no text names the old placeholder', () => {
    expect(maker_site).toBeNull();
    const texts = [
      update_view(v({ required: true, noRelease: true }), false, false)!.note,
      update_view(v({ required: true, enabled: false }), false, false)!.note,
      update_required_text({ required: true, selfUpdate: false }),
    ];
    for (const text of texts) expect(text).not.toContain('tezmar.example');
  });
});

describe('update store', () => {
  it('subscribes to the eight events before its one read, and has no timer', async () => {
    const started = start_update_store();
    expect(start_update_store()).toBeNull();
    await started;
    expect(backend.commands()).toEqual(['app_update_state']);
    // Every event now reaches the store.
    backend.emit('app-update-found', '1.2.0');
    backend.emit('app-update-progress', fixtures.progress.quarter());
    expect(update_value()).toMatchObject({ found: '1.2.0', downloaded: 50, total: 200 });
    backend.emit('app-update-failed', '1.2.0');
    expect(update_value().failed).toBe(true);
    backend.emit('app-update-found', '1.3.0');
    expect(update_value()).toMatchObject({ found: '1.3.0', downloaded: 0, total: null, failed: false });
    backend.emit('app-update-check-failed');
    expect(update_value().failed).toBe(true);
    backend.emit('app-update-none');
    expect(update_value()).toMatchObject({ noRelease: true, failed: false });
    backend.emit('app-update-withdrawn');
    expect(update_value()).toMatchObject({ found: null, ready: null, downloaded: 0, total: null, failed: false });
  });

  it('reads again after "ready" and "policy", and that read replaces what events merged meanwhile', async () => {
    await start_update_store();
    let answer = fixtures.update.ready();
    backend.handle('app_update_state', () => answer);
    backend.emit('app-update-ready', '1.2.0');
    expect(update_value()).toMatchObject({ found: '1.2.0', ready: '1.2.0' });
    // An event that arrives before the read's answer is overwritten by it.
    backend.emit('app-update-progress', { version: '9.9.9', downloaded: 1, total: 2 });
    await settle();
    expect(update_value()).toMatchObject({ found: '1.2.0', ready: '1.2.0', downloaded: 200, total: 200 });

    answer = { ...fixtures.update.required_no_release() };
    backend.emit('app-update-policy', true);
    expect(update_value().required).toBe(true);
    await settle();
    expect(update_value()).toMatchObject({ found: null, ready: null, required: true, noRelease: true });
    expect(backend.commands().filter((c) => c === 'app_update_state')).toHaveLength(3);
  });

  it('a failed read changes nothing', async () => {
    backend.handle('app_update_state', () => {
      throw new Refusal({ code: 'x', message: 'x' });
    });
    await start_update_store();
    expect(update_value()).toEqual(INITIAL_UPDATE);
  });

  it('retry clears the failure at once, and a refused retry shows it again', async () => {
    await start_update_store();
    backend.emit('app-update-found', '1.2.0');
    backend.emit('app-update-progress', fixtures.progress.quarter());
    backend.emit('app-update-failed', '1.2.0');
    backend.handle('app_update_retry', () => {
      throw new Refusal({ code: 'busy', message: 'x' });
    });
    const retry = retry_update();
    expect(update_value()).toMatchObject({ failed: false, noRelease: false, downloaded: 0, total: null });
    await retry;
    expect(update_value().failed).toBe(true);
  });

  it('update_gate asks the back end each time; no answer requires nothing', async () => {
    backend.handle('app_update_state', () => ({ ...fixtures.update.idle(), required: true, enabled: false }));
    expect(await update_gate()).toEqual({ required: true, selfUpdate: false });
    backend.handle('app_update_state', () => {
      throw new Refusal({ code: 'x', message: 'x' });
    });
    expect(await update_gate()).toEqual({ required: false, selfUpdate: true });
  });
});

describe('update banner', () => {
  const banner = () => document.querySelector('.qd-update');

  it('tells the back end the workflow-busy value on mount and on each change, ignoring failures', async () => {
    backend.handle('app_update_busy', () => {
      throw new Refusal({ code: 'x', message: 'x' });
    });
    const view = mount(<UpdateBanner busy={false} />);
    await settle();
    view.rerender(<UpdateBanner busy={true} />);
    view.rerender(<UpdateBanner busy={true} />);
    view.rerender(<UpdateBanner busy={false} />);
    await settle();
    expect(backend.calls.filter((c) => c.command === 'app_update_busy').map((c) => c.args)).toEqual([{ busy: false }, { busy: true }, { busy: false }]);
  });

  it('downloading: a status with a progressbar that leaves out its value while unknown', async () => {
    mount(<UpdateBanner busy={false} />);
    await settle();
    expect(banner()).toBeNull();
    act(() => backend.emit('app-update-found', '1.2.0'));
    const bar = () => document.querySelector<HTMLElement>('.qd-update-bar')!;
    expect(banner()!.getAttribute('role')).toBe('status');
    expect(bar().getAttribute('aria-label')).toBe('Скачивание новой версии');
    expect(bar().hasAttribute('aria-valuenow')).toBe(false);
    expect(bar().querySelector('i')!.style.transform).toBe('translateX(-100%)');
    act(() => backend.emit('app-update-progress', fixtures.progress.quarter()));
    expect(bar().getAttribute('aria-valuenow')).toBe('25');
    expect(bar().querySelector('i')!.style.transform).toBe('translateX(-75%)');
    expect(banner()!.textContent).toBe('Новая версия 1.2.0Скачиваем, 25\u00a0%');
  });

  it('install: unavailable while busy; a refusal shows the failure and "Повторить"; a newer ready version starts idle', async () => {
    backend.handle('app_update_state', () => fixtures.update.ready());
    let refuse = true;
    backend.handle('app_update_now', () => {
      if (refuse) throw new Refusal('Дождитесь окончания переноса');
      return new Promise(() => {});
    });
    const view = mount(<UpdateBanner busy={true} />);
    await settle();
    const button = () => banner()!.querySelector('button')!;
    expect(button().getAttribute('aria-disabled')).toBe('true');
    expect(button().title).toBe('Доступно после переноса');
    click(button());
    expect(backend.commands()).not.toContain('app_update_now');
    view.rerender(<UpdateBanner busy={false} />);
    click(button());
    expect(button().textContent).toBe('Обновляем…');
    await settle();
    expect(button().textContent).toBe('Повторить');
    expect(banner()!.className).toBe('qd-update failed');
    expect(banner()!.textContent).toContain('Не удалось установить. Повторите позже.');
    backend.handle('app_update_state', () => ({ ...fixtures.update.ready(), version: '1.3.0', found: '1.3.0' }));
    act(() => backend.emit('app-update-ready', '1.3.0'));
    await settle();
    expect(banner()!.textContent).toContain('Версия 1.3.0 готова');
    expect(button().textContent).toBe('Обновить сейчас');
    // A successful install never answers: the button keeps "Обновляем…" with no time-out.
    refuse = false;
    click(button());
    await settle();
    expect(button().textContent).toBe('Обновляем…');
    // Unavailable, yet not disabled, which would drop the focus: a second press asks nothing.
    expect([button().disabled, button().getAttribute('aria-disabled')]).toEqual([false, 'true']);
    const asked = backend.commands().filter((c) => c === 'app_update_now').length;
    click(button());
    await settle();
    expect(backend.commands().filter((c) => c === 'app_update_now').length).toBe(asked);
  });

  it('ready with a failed next version offers two buttons', async () => {
    mount(<UpdateBanner busy={false} />);
    await settle();
    act(() => {
      backend.emit('app-update-ready', '1.2.0');
      backend.emit('app-update-found', '1.3.0');
      backend.emit('app-update-failed', '1.3.0');
    });
    const buttons = [...banner()!.querySelectorAll('button')].map((b) => [b.className, b.textContent]);
    expect(buttons).toEqual([['', 'Обновить сейчас'], ['qd-update-alt', 'Повторить скачивание 1.3.0']]);
    click(banner()!.querySelector('.qd-update-alt'));
    expect(backend.commands()).toContain('app_update_retry');
  });

  it('required with a failed check offers "Проверить снова"; withdrawn removes the banner', async () => {
    backend.handle('app_update_state', () => ({ ...fixtures.update.idle(), required: true, failed: true }));
    mount(<UpdateBanner busy={false} />);
    await settle();
    expect(banner()!.textContent).toBe('Нужна новая версия программыНе удалось проверить обновленияПроверить снова');
    backend.handle('app_update_state', () => fixtures.update.idle());
    act(() => {
      backend.emit('app-update-policy', false);
      backend.emit('app-update-withdrawn');
    });
    await settle();
    expect(banner()).toBeNull();
  });

  it('the hint shows only with news, and re-enables its button after a refusal', async () => {
    backend.handle('app_update_now', () => {
      throw new Refusal('нет');
    });
    mount(<UpdateHint />);
    await settle();
    expect(document.querySelector('.qd-update-hint')).toBeNull();
    act(() => {
      backend.emit('app-update-found', '1.2.0');
      backend.emit('app-update-progress', fixtures.progress.quarter());
    });
    const hint = document.querySelector('.qd-update-hint')!;
    expect(hint.getAttribute('role')).toBe('note');
    expect(hint.querySelector('p')!.innerHTML).toBe('Есть новая версия 1.2.0 — обновите программу и повторите.<br>Возможно, это уже исправлено.');
    expect(hint.querySelector('.qd-update-wait')!.textContent).toBe('Скачиваем · 25\u00a0%');
    backend.handle('app_update_state', () => fixtures.update.ready());
    act(() => backend.emit('app-update-ready', '1.2.0'));
    await settle();
    click(hint.querySelector('button'));
    const pressed = hint.querySelector('button')!;
    expect(pressed.textContent).toBe('Обновляем…');
    // Unavailable, yet not disabled, which would drop the focus: a second press asks nothing.
    expect([pressed.disabled, pressed.getAttribute('aria-disabled')]).toEqual([false, 'true']);
    click(pressed);
    expect(backend.commands().filter((c) => c === 'app_update_now').length).toBe(1);
    await settle();
    expect(hint.querySelector('button')!.textContent).toBe('Обновить сейчас');
    expect([hint.querySelector('button')!.disabled, hint.querySelector('button')!.getAttribute('aria-disabled')]).toEqual([false, null]);
  });

  it.each([
    // The fault: the hint's button, in the sign-in dialog, turned disabled as a transfer took up
    // again and dropped its focus to the page's body.
    { where: 'the hint', Shown: UpdateHint, selector: '.qd-update-hint button' },
    // The fault: the side bar's «Обновить сейчас» turned disabled as a transfer started while it
    // held the focus, which fell to the page's body until the next key.
    { where: 'the banner', Shown: UpdateBanner, selector: '.qd-update button' },
  ])('$where keeps its focus when a transfer starts or takes up again: unavailable, not disabled, and a press asks nothing', async ({ Shown, selector }) => {
    backend.handle('app_update_state', () => fixtures.update.ready());
    backend.handle('app_update_now', () => new Promise(() => {}));
    const view = mount(<Shown busy={false} />);
    await settle();
    const button = () => document.querySelector<HTMLButtonElement>(selector)!;
    act(() => button().focus());
    view.rerender(<Shown busy={true} />);
    expect(document.activeElement).toBe(button());
    expect([button().disabled, button().getAttribute('aria-disabled'), button().title]).toEqual([false, 'true', 'Доступно после переноса']);
    click(button());
    expect(backend.commands()).not.toContain('app_update_now');
    view.rerender(<Shown busy={false} />);
    expect([button().disabled, button().getAttribute('aria-disabled')]).toEqual([false, null]);
    click(button());
    expect(backend.commands().filter((c) => c === 'app_update_now').length).toBe(1);
  });

  it('the settings note shows only when self-update is on', async () => {
    const on = mount(<UpdateNote />);
    await settle();
    expect(on.container.textContent).toBe('Новые версии скачиваются сами и устанавливаются при закрытии программы.');
    backend.handle('app_update_state', () => fixtures.update.self_update_off());
    const off = mount(<UpdateNote />);
    await settle();
    expect(off.container.textContent).toBe('');
  });
});
