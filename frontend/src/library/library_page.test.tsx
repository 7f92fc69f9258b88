import { Component } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fixtures } from '../../tests/fixtures';
import { install_fake_backend, prepare_shell_global, Refusal, type FakeBackend, type FakeHandler } from '../../tests/support/fake_backend';
import { click, focus_before_the_frame, mount, settle } from '../../tests/support/render';
import { mount_signed, signed_session } from '../../tests/support/signed_session';
import { open_sign_in_page, pass } from '../../tests/support/signin_page';
import type { AccountStatus, InstallPackage, LibraryData } from '../ipc/records';
import type { IconMap, TransferApp } from '../shell/pages';
import { toast_text } from '../toast/toast';
import { catalog_check_memory, purchase_check_memory } from './check_memory';
import { LibraryPage } from './LibraryPage';

const MB = 1048576;
const ANNA = 'anna.petrova@example.com';
const IVAN = 'ivan.sidorov@example.org';

let backend: FakeBackend;
let library: LibraryData;
let packages: InstallPackage[];

const pkg = (over: Partial<InstallPackage>): InstallPackage => ({ ...fixtures.package.maps(), ...over });

// What the library page asks of the back end, over `library` and `packages`.
const handlers = (): Record<string, FakeHandler> => ({
  library_read: () => library,
  list_install_packages: () => packages,
  store_availability: ({ ids, country }) =>
    ids.map((id: string) => ({ appStoreId: id, status: id === '1100000001' ? 'notFound' : 'available', country, checkedAt: 1 })),
  delete_install_packages: ({ bundleId, appStoreId, account }) =>
    (packages = packages.filter((p) => !(p.bundleId === bundleId && p.appStoreId === appStoreId && (account === null || p.accountEmail!.toLowerCase() === account)))),
  library_remove_apps: ({ bundleIds }) => (library = { ...library, apps: library.apps.filter((a) => !bundleIds.includes(a.bundleId)) }),
  library_move_apps: ({ bundleIds, groupId }) => (library = { ...library, apps: library.apps.map((a) => (bundleIds.includes(a.bundleId) ? { ...a, groupId } : a)) }),
  library_create_group: ({ name }) => (library = { ...library, groups: [...library.groups, { id: 'g-new', name }] }),
  catalog_cached: () => null,
  catalog_list: () => fixtures.catalog.sections(),
  catalog_icon_data: ({ shas }) => shas.map(() => null),
});

beforeEach(() => {
  purchase_check_memory.reset();
  catalog_check_memory.reset();
  library = fixtures.library.groups_accounts();
  packages = [
    pkg({ bytes: 96 * MB }),
    pkg({ bundleId: 'ru.yandex.taxi', appStoreId: '472650686', accountEmail: 'ANNA.petrova@example.com', bytes: 61 * MB }),
    pkg({ bundleId: 'ru.oldbank.mobile', appStoreId: '1100000001', accountEmail: IVAN, bytes: 230 * MB }),
  ];
  backend = install_fake_backend(handlers());
});
afterEach(() => {
  backend.uninstall();
  document.body.innerHTML = '';
});

const anna = () => fixtures.account.signed_in();
const other = (): AccountStatus => ({ available: true, email: 'olga@example.com', dsid: '555', emailHash: 'h2' });

async function open(account: AccountStatus | null = anna()) {
  const installs: Array<[TransferApp[], IconMap]> = [];
  const chosen: number[] = [];
  const { view, signIn } = await mount_signed(account, () => (
    <LibraryPage onInstall={(apps, icons) => installs.push([apps, icons])} onChooseApps={() => chosen.push(1)} />
  ));
  return { view, installs, chosen, signIn };
}

const all = <T extends Element = HTMLElement>(sel: string) => [...document.querySelectorAll<T>(sel)] as T[];
const text = (sel: string) => document.querySelector(sel)?.textContent ?? null;
const button = (label: string, root: ParentNode = document) =>
  [...root.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent?.trim() === label || b.getAttribute('aria-label') === label)!;
const card = (name: string) => button(name).closest('.qd-card')!;
const details = async (name: string) => {
  click(button('Подробнее о приложении ' + name));
  await settle();
  return document.querySelector('.qd-lmodal')!;
};
const row = (dt: string) => all('.qd-mrow').find((r) => r.querySelector('dt')?.textContent === dt) ?? null;
const type = (input: HTMLInputElement, value: string) =>
  act(() => {
    input.value = value;
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
const key = (k: string, target: EventTarget = window) =>
  act(() => {
    target.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true }));
  });

describe('library page on mount', () => {
  it('reads the library and packages, and asks the availability cache for ru and us; an app missing in both gets the miss badge', async () => {
    await open();
    expect(backend.commands().slice(0, 2)).toEqual(['library_read', 'list_install_packages']);
    const asks = backend.calls.filter((c) => c.command === 'store_availability').map((c) => c.args as { ids: string[]; country: string; cachedOnly: boolean });
    expect(asks.map((a) => [a.country, a.cachedOnly, a.ids.length])).toEqual([
      ['ru', true, 5],
      ['us', true, 5],
    ]);
    expect(card('Старый банк').querySelector('.qd-cl.miss')).not.toBeNull();
    expect(card('Карты').querySelector('.qd-cl.miss')).toBeNull();
    expect(all('.qd-srow').map((r) => r.textContent)).toContain('1нет в App Storeпоставим, если покупка доступна');
  });

  it('says it is opening until the library is read; an empty library offers to choose apps', async () => {
    let answer!: (data: LibraryData) => void;
    backend.handle('library_read', () => new Promise<LibraryData>((ok) => (answer = ok)));
    const { chosen } = await open();
    expect(text('.qd-lwait')).toBe('Открываем библиотеку…');
    answer(fixtures.library.empty());
    await settle();
    expect(text('.qd-gridempty')).toBe('Соберите свою библиотекуПодключите iPhone и сохраните приложения из списка.После установки они тоже появятся здесь.Выбрать приложения');
    for (const absent of ['.qd-tools', '.qd-summary', '.qd-addlink']) expect(document.querySelector(absent), absent).toBeNull();
    click(button('Выбрать приложения'));
    expect(chosen).toEqual([1]);
  });

  it('drops answers that arrive after the page is gone', async () => {
    // The page once took a read answered after it had closed into its state.
    let answer!: (data: LibraryData) => void;
    let answerPackages!: (list: InstallPackage[]) => void;
    backend.handle('library_read', () => new Promise<LibraryData>((ok) => (answer = ok)));
    backend.handle('list_install_packages', () => new Promise<InstallPackage[]>((ok) => (answerPackages = ok)));
    const { view } = await open();
    view.unmount();
    // Every state setter of a hook goes through the component's setState.
    const updates = vi.spyOn(Component.prototype, 'setState');
    answer(library);
    answerPackages(packages);
    await settle();
    expect(updates).not.toHaveBeenCalled();
    expect(backend.commands()).not.toContain('store_availability');
    updates.mockRestore();
  });

  it('shows a failed read with "Повторить", which reads again', async () => {
    backend.handle('library_read', () => {
      throw new Refusal('Библиотека повреждена. Восстановите файл.');
    });
    await open();
    expect(text('[role="alert"]')).toBe('Библиотека повреждена. Восстановите файл.Повторить');
    backend.handle('library_read', () => library);
    click(button('Повторить'));
    await settle();
    expect(all('.qd-lcard')).toHaveLength(6);
    expect(document.querySelector('[role="alert"]')).toBeNull();
  });
});

describe('addresses and the account strip', () => {
  it('counts an address and a package address differing in case once: strip, card and details', async () => {
    await open(null);
    const strip = all('.qd-accstrip .qd-acard');
    expect(strip.map((c) => c.querySelector('b')!.textContent)).toEqual(['Все Apple ID', 'ann***va@example.com', 'iva***ov@example.org']);
    expect(text('.qd-accstrip .qd-acard:first-child small')).toBe('2 аккаунта');
    // Taxi is stored under "Anna.Petrova@Example.com" and saved as a file under "ANNA.petrova@…".
    expect(card('Такси').querySelectorAll('.qd-avi')).toHaveLength(1);
    const dialog = await details('Такси');
    expect(all('.qd-ld-accs li').map((li) => li.textContent)).toEqual(['ANann***va@example.comне в аккаунте61\u00a0МБ']);
    expect(dialog.querySelector('.qd-mrow')).not.toBeNull();
  });

  it('gives the signed-in address a card even with no app, first and in full', async () => {
    library = { ...library, apps: library.apps.filter((a) => !a.accounts.some((x) => x.toLowerCase() === ANNA)) };
    packages = packages.filter((p) => p.accountEmail!.toLowerCase() !== ANNA);
    await open();
    const strip = all('.qd-accstrip .qd-acard');
    expect(strip.map((c) => c.querySelector('b')!.textContent)).toEqual(['Все Apple ID', ANNA, 'iva***ov@example.org']);
    expect(strip[1]!.querySelector('.qd-acard-n')!.textContent).toBe('0');
    expect(strip[1]!.querySelector('small')!.textContent).toBe('вход выполнен');
  });

  it('with an account chosen, a card without a purchase status shows no avatars and no install date', async () => {
    await open();
    expect(text('.qd-lcard:has(button[aria-label="Карты"]) .qd-st')).toBe('Файл · 96\u00a0МБAN');
    click(all('.qd-accstrip .qd-acard')[1]!);
    expect(all('.qd-lcard .qd-nm').map((n) => n.textContent)).toEqual(['Карты', 'Такси', 'Музыка']);
    expect(all('.qd-lcard .qd-st').map((s) => s.textContent)).toEqual(['Файл · 96\u00a0МБ', 'Файл · 61\u00a0МБ', 'Без файла']);
    expect(all('.qd-lcard .qd-avi')).toHaveLength(0);
  });
});

describe('deleting', () => {
  it('offers "Удалить файлы" only with files under the chosen account; afterwards the app stays without a file', async () => {
    await open();
    click(all('.qd-accstrip .qd-acard')[1]!);
    await details('Музыка');
    expect(button('Удалить файлы')).toBeUndefined();
    click(button('Закрыть'));
    await details('Такси');
    click(button('Удалить файлы'));
    expect(text('.qd-ld-confirm p')).toBe('Удалить сохранённые файлы под anna.petrova@example.com (61\u00a0МБ)?Данные приложения останутся в библиотеке.');
    click(document.querySelector('.qd-ld-confirm .qd-dbtn.danger'));
    await settle();
    expect(backend.calls.filter((c) => c.command === 'delete_install_packages').map((c) => c.args)).toEqual([
      { bundleId: 'ru.yandex.taxi', appStoreId: '472650686', account: ANNA },
    ]);
    expect(toast_text()).toBe('Файлы удалены. Данные приложения остались');
    expect(document.querySelector('.qd-ld-confirm')).toBeNull();
    click(button('Закрыть'));
    expect(text('.qd-lcard:has(button[aria-label="Такси"]) .qd-fchip')).toBe('Без файла');
    click(all('.qd-accstrip .qd-acard')[0]!);
    expect(text('.qd-lcard:has(button[aria-label="Такси"]) .qd-fchip')).toBe('Только данные');
  });

  it('deletes the files of each App Store id one after another, then the app', async () => {
    library = { ...library, apps: library.apps.map((a) => (a.bundleId === 'com.example.notes' ? { ...a, accounts: [ANNA] } : a)) };
    packages = [pkg({ bundleId: 'com.example.notes', appStoreId: '71' }), pkg({ bundleId: 'com.example.notes', appStoreId: '72' })];
    const answers: Array<() => void> = [];
    backend.handle('delete_install_packages', ({ appStoreId }) => new Promise((ok) => answers.push(() => ok(packages = packages.filter((p) => p.appStoreId !== appStoreId)))));
    await open();
    await details('Заметки Плюс');
    click(button('Удалить'));
    click(document.querySelector('.qd-ld-confirm .qd-dbtn.danger'));
    await settle();
    const deletes = () => backend.calls.filter((c) => c.command === 'delete_install_packages').map((c) => (c.args as { appStoreId: string }).appStoreId);
    expect(deletes()).toEqual(['71']);
    // Unavailable, yet not disabled, which would drop the focus: a second press deletes nothing more.
    expect([button('Удаляем…').disabled, button('Удаляем…').getAttribute('aria-disabled')]).toEqual([false, 'true']);
    click(button('Удаляем…'));
    await settle();
    expect(deletes()).toEqual(['71']);
    answers.shift()!();
    await settle();
    expect(deletes()).toEqual(['71', '72']);
    expect(backend.commands()).not.toContain('library_remove_apps');
    answers.shift()!();
    await settle();
    expect(backend.calls.find((c) => c.command === 'library_remove_apps')!.args).toEqual({ bundleIds: ['com.example.notes'] });
    expect(toast_text()).toBe('Удалено из библиотеки');
    expect(document.querySelector('.qd-lmodal')).toBeNull();
  });

  it('a failed package deletion keeps the app, shows the error and reads the packages again', async () => {
    backend.handle('delete_install_packages', () => {
      throw new Refusal({ code: 'io', message: 'Не удалось удалить файл.' });
    });
    await open();
    await details('Карты');
    click(button('Удалить'));
    click(document.querySelector('.qd-ld-confirm .qd-dbtn.danger'));
    await settle();
    expect(text('.qd-ld-confirm [role="alert"]')).toBe('Не удалось удалить файл.');
    expect(backend.commands().filter((c) => c === 'list_install_packages')).toHaveLength(2);
    expect(backend.commands()).not.toContain('library_remove_apps');
    expect(all('.qd-lcard')).toHaveLength(6);
  });

  it("a failed removal shows the library's own text", async () => {
    // The library answers plain texts; the general error text used to replace them.
    backend.handle('library_remove_apps', () => {
      throw new Refusal('Библиотека занята');
    });
    await open();
    await details('Погода');
    click(button('Удалить'));
    expect(text('.qd-ld-confirm p')).toBe('Удалить «Погода» из библиотеки?');
    click(document.querySelector('.qd-ld-confirm .qd-dbtn.danger'));
    await settle();
    expect(text('.qd-ld-confirm [role="alert"]')).toBe('Библиотека занята');
  });

  it('closing the details during a question shows no question for the next app', async () => {
    await open();
    await details('Карты');
    click(button('Удалить'));
    expect(document.querySelector('.qd-ld-confirm')).not.toBeNull();
    click(button('Закрыть'));
    await details('Такси');
    expect(document.querySelector('.qd-ld-confirm')).toBeNull();
  });
});

describe('purchase check', () => {
  it.each([
    [{ status: 'stop', stop: null }, 'Проверка не выполнена. Повторите.', 0],
    [{ status: 'stop', stop: ['network', ''] }, 'Проверка не выполнена. Повторите.', 0],
    [{ status: 'stop', stop: ['apple_login', 'Войдите в Apple ID заново.'] }, 'Войдите в Apple ID заново.', 1],
  ])('a stop %j shows its text and asks for sign-in only on apple_login', async (answer, shown, logins) => {
    backend.handle('purchase_check', () => answer);
    await open();
    await details('Карты');
    const before = signed_session().loginRequest;
    click(button('Проверить', row('Покупка')!));
    await settle();
    expect(text('.qd-mrow [role="alert"]')).toBe(shown);
    expect(signed_session().loginRequest - before).toBe(logins);
  });

  it.each([
    ['«Войти», with nobody signed in', null],
    ['«Проверить», whose answer asks for a sign-in', anna()],
  ])('%s keeps its focus while the sign-in it asked for is open, unavailable, and a press meanwhile asks nothing', async (_, account) => {
    // The fault: the button was disabled as the sign-in it asked for opened; its focus fell to the
    // page's body, and the sign-in, once closed, had nothing to give it back to.
    backend.handle('purchase_check', () => ({ status: 'stop', stop: ['apple_login', 'Войдите в Apple ID заново.'] }));
    await open(account);
    await details('Карты');
    const control = button(account ? 'Проверить' : 'Войти', row('Покупка')!);
    act(() => control.focus());
    click(control);
    await settle();
    expect(signed_session().loginRequest).toBe(1);
    // As the dialog opens.
    act(() => signed_session().setAuthenticating(true));
    await settle();
    expect(button(account ? 'Проверить' : 'Войти', row('Покупка')!)).toBe(control);
    expect(document.activeElement).toBe(control);
    expect([control.disabled, control.getAttribute('aria-disabled')]).toEqual([false, 'true']);
    click(control);
    await settle();
    expect([signed_session().loginRequest, backend.commands().filter((c) => c === 'purchase_check').length]).toEqual([1, account ? 1 : 0]);
    act(() => signed_session().setAuthenticating(false));
    await settle();
    expect(control.getAttribute('aria-disabled')).toBeNull();
  });

  it('«Войти» hands the focus to the sign-in it asks for, and «Проверить» in its place takes it back, never leaving it on the body', async () => {
    // The fault: the success's «Вход выполнен. Проверяем аккаунт…» held no focus, and it stood on the
    // page's body until the account was read and the dialog went.
    let release!: () => void;
    const page = await open_sign_in_page(() => {}, handlers(), {
      beside: () => <LibraryPage onInstall={() => {}} onChooseApps={() => {}} />,
    });
    await pass(100);
    click(button('Подробнее о приложении Карты'));
    await pass(0);
    const seen: string[] = [];
    const look = () => {
      const el = document.activeElement as HTMLElement;
      const name = el instanceof HTMLInputElement ? `input ${el.type}` : el.textContent?.trim();
      seen.push(el === document.body ? 'body' : `${el.closest('[role="dialog"]')?.className} «${name}»`);
    };
    const login = button('Войти', row('Покупка')!);
    act(() => login.focus());
    click(login);
    await pass(0);
    look();
    // Each value sent with Enter in its field, and looked at as it goes and once the answer came.
    const send = async (value: string) => {
      const field = document.querySelector<HTMLInputElement>('.apple-auth-dialog .auth-field input')!;
      type(field, value);
      act(() => field.form!.requestSubmit());
      await pass(0);
      look();
      await pass(1_000);
      look();
    };
    await send('anna@example.com');
    await send('secret');
    page.fake.holdAccount = new Promise<void>((resolve) => (release = resolve));
    await send('123456');
    release();
    await pass(100);
    look();
    expect(seen).toEqual([
      'apple-auth-dialog «input email»',
      // The field keeps it while the sign-in starts.
      'apple-auth-dialog «input email»',
      'apple-auth-dialog «input password»',
      'apple-auth-dialog «Проверяем пароль у Apple»',
      'apple-auth-dialog «input text»',
      'apple-auth-dialog «Проверяем код»',
      'apple-auth-dialog «Вход выполнен. Проверяем аккаунт…»',
      'qd-lmodal «Проверить»',
    ]);
    expect(document.activeElement).toBe(button('Проверить', row('Покупка')!));
    vi.useRealTimers();
  });

  it('shows "Спрашиваем Apple…" while it runs; not signed in, "Войти" asks for the sign-in', async () => {
    let answer!: (v: unknown) => void;
    backend.handle('purchase_check', () => new Promise((ok) => (answer = ok)));
    const { signIn } = await open(null);
    await details('Карты');
    expect(row('Покупка')!.textContent).toBe('ПокупкаВойдите в Apple ID, чтобы проверить Войти');
    click(button('Войти'));
    expect(signed_session().loginRequest).toBe(1);
    await signIn(anna());
    click(button('Проверить', row('Покупка')!));
    await settle();
    expect(row('Покупка')!.textContent).toBe('ПокупкаНе проверено для anna.petrova@example.com  Спрашиваем Apple…');
    answer({ status: 'unavailable', stop: null });
    await settle();
    expect(row('Покупка')!.textContent).toBe('ПокупкаНет в покупках Проверить снова');
    click(button('Закрыть'));
    expect(card('Карты').classList.contains('nobuy')).toBe(true);
    expect(text('.qd-lcard:has(button[aria-label="Карты"]) .qd-stamp')).toBe('Недоступно');
  });

  it('keeps statuses across a remount with the same Apple ID and empties them for another', async () => {
    backend.handle('purchase_check', () => ({ status: 'available', stop: null }));
    const first = await open();
    await details('Карты');
    click(button('Проверить', row('Покупка')!));
    await settle();
    first.view.unmount();

    const again = await open();
    expect(text('.qd-lcard:has(button[aria-label="Карты"]) .qd-tag')).toBe('Есть в покупках');
    await again.signIn(other());
    expect(document.querySelector('.qd-lcard .qd-tag')).toBeNull();
    again.view.unmount();
    await open();
    expect(document.querySelector('.qd-lcard .qd-tag')).toBeNull();
  });
});

describe('toolbar, tabs and groups', () => {
  it('switching to the catalog and back keeps the filters and the selection', async () => {
    await open();
    type(document.querySelector<HTMLInputElement>('input[aria-label="Поиск в библиотеке"]')!, 'а');
    click(button('С файлом3'));
    click(button('Карты'));
    click(button('Каталог'));
    await settle();
    expect(document.querySelector('.qd-ccard')).not.toBeNull();
    click(button('Мои приложения6'));
    await settle();
    expect(document.querySelector<HTMLInputElement>('input[aria-label="Поиск в библиотеке"]')!.value).toBe('а');
    expect(button('С файлом3').getAttribute('aria-pressed')).toBe('true');
    expect(button('Карты').getAttribute('aria-pressed')).toBe('true');
    expect(text('.qd-dock .qd-dsay b')).toBe('Отмечено 1');
  });

  it('the tab list moves with Left and Right and marks the chosen tab', async () => {
    await open();
    const mine = document.querySelector<HTMLElement>('[role="tab"][data-tab="mine"]')!;
    mine.focus();
    key('ArrowRight', mine);
    await settle();
    const catalog = document.querySelector<HTMLElement>('[role="tab"][data-tab="catalog"]')!;
    expect(catalog.getAttribute('aria-selected')).toBe('true');
    expect(document.activeElement).toBe(catalog);
    expect(text('[role="tab"][data-tab="catalog"]')).toBe('Каталог7');
  });

  it('an arrow on the tab list gives the focus to the tab it chooses in the drawing that shows it, there and back', async () => {
    // The fault: the switcher, drawn anew in the other tab's header, took the focus in an effect after
    // the frame, and the keeper put it on the heading meanwhile.
    await open();
    const tab = (id: string) => document.querySelector<HTMLElement>(`[role="tab"][data-tab="${id}"]`)!;
    const steps = [
      { from: 'mine', key: 'ArrowRight', to: 'catalog' },
      { from: 'catalog', key: 'ArrowLeft', to: 'mine' },
    ];
    for (const { from, key, to } of steps) {
      const before = tab(from);
      act(() => before.focus());
      before.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true }));
      for (let i = 0; i < 20 || (before.isConnected && i < 2000); i++) await Promise.resolve();
      expect(before.isConnected).toBe(false);
      expect(document.activeElement).toBe(tab(to));
      await settle();
    }
  });

  it('creates a group from the drop-down, filters by it and shows a toast; Escape closes the list back to its button', async () => {
    await open();
    const menuButton = document.querySelector<HTMLElement>('.qd-ddbtn')!;
    click(menuButton);
    expect(menuButton.getAttribute('aria-expanded')).toBe('true');
    expect(all('[role="menuitemradio"]').map((o) => [o.textContent, o.getAttribute('aria-checked')])).toEqual([
      ['Все группы6', 'true'],
      ['Работа2', 'false'],
      ['Дом2', 'false'],
      ['Без группы2', 'false'],
    ]);
    key('ArrowDown', document.activeElement!);
    expect(document.activeElement!.textContent).toBe('Работа2');
    key('Escape');
    expect(document.querySelector('[role="menu"]')).toBeNull();
    expect(document.activeElement).toBe(menuButton);

    click(menuButton);
    click(button('Новая группа'));
    await settle();
    const field = document.querySelector<HTMLInputElement>('input[aria-label="Название новой группы"]')!;
    expect(document.activeElement).toBe(field);
    expect(button('Создать').disabled).toBe(true);
    type(field, '  Игры ');
    act(() => {
      field.form!.requestSubmit();
    });
    await settle();
    expect(backend.calls.find((c) => c.command === 'library_create_group')!.args).toEqual({ name: 'Игры' });
    expect(toast_text()).toBe('Группа «Игры» создана');
    expect(text('.qd-ddbtn .qd-ddname')).toBe('Игры');
    expect(text('.qd-gridempty b')).toBe('Ничего не найдено');
  });

  it('moves the selected apps from the dock and shows a toast', async () => {
    await open();
    click(button('Погода'));
    click(button('Заметки Плюс'));
    expect(text('.qd-dock .qd-dsay')).toBe('Отмечено 2Добавим к переносу на подключённый iPhone.Перед скачиванием попросим войти в нужный Apple ID.');
    click(button('В группу'));
    expect(text('.qd-mv-sub')).toBe('Отмечено приложений: 2');
    const dom = all<HTMLInputElement>('.qd-mv-opt input')[2]!;
    act(() => {
      dom.click();
    });
    click(button('Переместить'));
    await settle();
    expect(backend.calls.find((c) => c.command === 'library_move_apps')!.args).toEqual({ bundleIds: ['com.example.weather', 'com.example.notes'], groupId: 'g-home' });
    expect(toast_text()).toBe('Перемещено в «Дом»');
    expect(document.querySelector('.qd-lmodal')).toBeNull();
  });

  // The fault: the details opened again after «Переместить в группу» put the focus on «Закрыть»,
  // not on «Изменить», the control that had opened the move.
  it('the details opened again after a move give the focus to «Изменить»', async () => {
    const cases = [
      { what: 'Escape in the move dialog', leave: () => key('Escape') },
      { what: 'a move made', leave: () => click(button('Переместить')) },
    ];
    for (const { what, leave } of cases) {
      const { view } = await open();
      click(button('Подробнее о приложении Карты'));
      await settle();
      const modal = document.querySelector('.qd-lmodal')!;
      click(button('Изменить', modal));
      await settle();
      expect(text('.qd-mv-title'), what).toBe('Переместить в группу');
      leave();
      await settle();
      expect(document.querySelector('.qd-mv-title'), what).toBeNull();
      expect(document.activeElement, what).toBe(button('Изменить', document.querySelector('.qd-lmodal')!));
      view.unmount();
    }
  });

  it('installs the selected apps in library order with their stored icons', async () => {
    library = { ...library, apps: library.apps.map((a) => (a.bundleId === 'ru.yandex.taxi' ? { ...a, icon: 'data:image/png;base64,AA==' } : a)) };
    const { installs } = await open();
    click(button('Такси'));
    click(button('Карты'));
    expect(text('.qd-dock .qd-dsay')).toBe('Отмечено 2Добавим к переносу на подключённый iPhone.2 из 2 сохранены файлом под вашим Apple ID — их скачивать не придётся.');
    click(button('Установить2'));
    expect(installs).toEqual([
      [
        [
          { bundleId: 'ru.yandex.maps', name: 'Карты', version: '18.2', appStoreId: '313877526', versionSource: 'library' },
          { bundleId: 'ru.yandex.taxi', name: 'Такси', version: '5.4', appStoreId: '472650686', versionSource: 'library' },
        ],
        { 'ru.yandex.maps': null, 'ru.yandex.taxi': 'data:image/png;base64,AA==' },
      ],
    ]);
  });
});

describe("the focus in the library's dialogs", () => {
  // What the browser would draw next: the page's script and its promise callbacks done, and no
  // timer or frame yet, so that an effect put off until after the frame has not run.
  const before_frame = async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  };
  const modal = () => document.querySelector<HTMLElement>('.qd-lmodal')!;
  const question = () => document.querySelector<HTMLElement>('.qd-ld-confirm')!;

  it('the details opened again by a confirmed move give the focus back to their card as they close', async () => {
    // The fault: the details drawn again took their own «Изменить», focused as they opened, for their
    // opener; it went as they closed, and the focus stayed on the page's body.
    await open();
    const info = button('Подробнее о приложении Карты');
    act(() => info.focus());
    click(info);
    await settle();
    const move = button('Изменить', modal());
    act(() => move.focus());
    click(move);
    await settle();
    act(() => {
      all<HTMLInputElement>('.qd-mv-opt input')[2]!.click();
    });
    click(button('Переместить'));
    await settle();
    expect(document.activeElement).toBe(button('Изменить', modal()));
    key('Escape');
    await settle();
    expect(document.querySelector('.qd-lmodal')).toBeNull();
    expect(document.activeElement).toBe(button('Подробнее о приложении Карты'));
  });

  it.each([
    ['«Удалить»', 'app', 'Удалить'],
    ['«Удалить файлы»', 'files', 'Удалить файлы'],
  ])('the delete question asked by %s takes the focus, and gives it back, in the drawing that shows the change', async (_, asks, label) => {
    // The fault: the question's «Отмена» took the focus, and the asking button took it back, in
    // effects after the frame: each change drew a frame with the focus on the page's body.
    await open();
    await details('Карты');
    const ask = modal().querySelector<HTMLButtonElement>(`[data-asks="${asks}"]`)!;
    expect(ask.textContent?.trim()).toBe(label);
    act(() => ask.focus());
    ask.click();
    await before_frame();
    expect(document.activeElement).toBe(button('Отмена', question()));
    button('Отмена', question()).click();
    await before_frame();
    expect(document.querySelector('.qd-ld-confirm')).toBeNull();
    expect(document.activeElement).toBe(modal().querySelector(`[data-asks="${asks}"]`));
    await settle();
  });

  it.each([
    ['the details', async () => {}, 'Подробнее о приложении Карты', '.qd-lscrim'],
    ['the move to a group', async () => click(button('Карты')), 'В группу', '.qd-lscrim'],
  ])('a press on the dim beside %s keeps the focus on its control until the click closes it', async (_, before, opener, dim) => {
    // The fault: the press moved the focus to the page's body, drawn so until the click that followed
    // closed the dialog.
    await open();
    await before();
    act(() => button(opener).focus());
    click(button(opener));
    await settle();
    const inside = document.activeElement as HTMLElement;
    expect(inside.closest('[role="dialog"]')).not.toBeNull();
    const scrim = document.querySelector<HTMLElement>(dim)!;
    const press = (target: HTMLElement) => {
      const event = new MouseEvent('mousedown', { bubbles: true, cancelable: true });
      target.dispatchEvent(event);
      return event.defaultPrevented;
    };
    expect(press(inside), 'a press inside the dialog').toBe(false);
    expect(press(scrim), 'a press on the dim').toBe(true);
    act(() => {
      scrim.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true }));
      scrim.click();
    });
    await settle();
    expect(document.querySelector('[role="dialog"]')).toBeNull();
    expect(document.activeElement).toBe(button(opener));
  });
});

describe('outside the desktop shell', () => {
  afterEach(() => {
    prepare_shell_global();
    vi.resetModules();
  });

  it('reads the local library, asks nothing of a back end and shows no purchase row', async () => {
    vi.resetModules();
    localStorage.clear();
    localStorage.setItem('quindal-library-v1', JSON.stringify(fixtures.library.groups_accounts()));
    (window as { __TEZMAR__?: unknown }).__TEZMAR__ = undefined;
    const { LibraryPage: LocalPage } = await import('./LibraryPage');
    mount(<LocalPage onInstall={() => {}} onChooseApps={() => {}} />);
    await settle();
    expect(all('.qd-lcard')).toHaveLength(6);
    await details('Карты');
    expect(row('Покупка')).toBeNull();
    expect(row('App Store')!.textContent).toBe('App StoreПроверим при установке');
    click(button('Каталог'));
    await settle();
    expect(text('.qd-catoff b')).toBe('Каталог не подключён');
    expect(backend.calls).toEqual([]);
  });
});


// The fault: a form that took the focus in an effect after the frame drew that frame with the focus
// elsewhere (on the body, or wherever the keeper had put it).
describe('the focus given in the drawing that shows its control', () => {
  it('the new-group form takes the focus of the menu item it replaced', async () => {
    await open();
    click(document.querySelector<HTMLButtonElement>('.qd-ddbtn')!);
    const now = await focus_before_the_frame(() => button('Новая группа').click());
    expect(now).toBe(document.querySelector('input[aria-label="Название новой группы"]'));
  });
});

describe('where the focus lands as its control goes', () => {
  it("the last app deleted from its details: the library's heading, where the emptied view starts", async () => {
    // The fault guarded: a heading drawn without tabindex -1 is no place for a focus, and the focus
    // went to the view's first control instead, past what the person reads first.
    library = { ...library, apps: library.apps.filter((a) => a.bundleId === 'ru.yandex.taxi') };
    await open();
    const info = button('Подробнее о приложении Такси');
    act(() => info.focus());
    click(info);
    await settle();
    click(button('Удалить'));
    click(document.querySelector('.qd-ld-confirm .qd-dbtn.danger'));
    await settle();
    expect(document.querySelector('.qd-lmodal')).toBeNull();
    expect(document.activeElement).toBe(document.querySelector('.qd-libhead h1'));
  });
});
