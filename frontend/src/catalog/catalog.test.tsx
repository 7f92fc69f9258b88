import { createHash } from 'node:crypto';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fixtures } from '../../tests/fixtures';
import { install_fake_backend, Refusal, type FakeBackend } from '../../tests/support/fake_backend';
import { click, settle } from '../../tests/support/render';
import { mount_signed, signed_session } from '../../tests/support/signed_session';
import type { AccountStatus, CatalogApp, CatalogList } from '../ipc/records';
import { catalog_check_memory, type CatalogStatus } from '../library/check_memory';
import type { IconMap, TransferApp } from '../shell/pages';
import { CatalogTab } from './CatalogTab';
import { catalog_filter, catalog_sections, match_key } from './catalog_view';

let backend: FakeBackend;
let list: CatalogList;
beforeEach(() => {
  catalog_check_memory.reset();
  list = fixtures.catalog.sections();
  backend = install_fake_backend({
    catalog_cached: () => null,
    catalog_list: () => list,
    catalog_icon_data: ({ shas }) => shas.map(() => null),
    catalog_check_cancel: () => null,
  });
});
afterEach(() => {
  backend.uninstall();
  document.body.innerHTML = '';
});

const anna = () => fixtures.account.signed_in();
const olga = (): AccountStatus => ({ available: true, email: 'olga@example.com', dsid: '555', emailHash: 'h2' });

async function open(account: AccountStatus | null = anna(), owned: string[] = ['ru.oldbank.mobile']) {
  const installs: Array<[TransferApp[], IconMap]> = [];
  const counts: number[] = [];
  const signed = await mount_signed(account, () => (
    <CatalogTab tabs={null} owned={owned} onCount={(n) => counts.push(n)} onInstall={(apps, icons) => installs.push([apps, icons])} />
  ));
  return { ...signed, installs, counts };
}

const all = <T extends Element = HTMLElement>(sel: string) => [...document.querySelectorAll<T>(sel)] as T[];
const text = (sel: string) => document.querySelector(sel)?.textContent ?? null;
const button = (label: string, root: ParentNode = document) =>
  [...root.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent?.trim() === label || b.getAttribute('aria-label') === label)!;
const pressed = () => all('.qd-ccard .qd-hit[aria-pressed="true"]').map((b) => b.getAttribute('aria-label'));
const seed = (statuses: Record<string, CatalogStatus>) => catalog_check_memory.write(anna().dsid, statuses);
const emit = async (key: string, status: CatalogStatus) => {
  backend.emit('catalog-check', { key, status });
  await settle();
};
/** A catalog of n apps, each with an icon of its own. */
const big = (n: number): CatalogList => {
  const base = fixtures.catalog.plain();
  const apps: CatalogApp[] = Array.from({ length: n }, (_, i) => ({ ...base, key: 'k' + i, name: 'App ' + i, iconSha256: i.toString(16).padStart(64, '0') }));
  return { available: true, stale: false, groups: [], apps };
};

describe('loading', () => {
  it('shows a cached catalog at once; a failed list then marks it stale and keeps the apps', async () => {
    backend.handle('catalog_cached', () => list);
    backend.handle('catalog_list', () => {
      throw new Refusal({ code: 'network', message: 'Нет связи с сервером.' });
    });
    const { counts } = await open();
    expect(all('.qd-ccard')).toHaveLength(7);
    expect(text('.qd-catstale')).toBe('Сервер сейчас недоступен — показан сохранённый каталог.');
    expect(counts).toEqual([7]);
  });

  it('without a cache a failed list shows the error with "Повторить", which loads again', async () => {
    backend.handle('catalog_list', () => {
      throw new Refusal({ code: 'network', message: 'Нет связи с сервером.' });
    });
    await open();
    expect(text('[role="alert"]')).toBe('Не удалось загрузить каталогНет связи с сервером.Повторить');
    backend.handle('catalog_list', () => list);
    click(button('Повторить'));
    await settle();
    expect(all('.qd-ccard')).toHaveLength(7);
    expect(document.querySelector('.qd-catstale')).toBeNull();
  });

  it('an answer with "available" false says the catalog is not connected, not to check the internet', async () => {
    backend.handle('catalog_list', () => ({ ...list, available: false }));
    await open();
    expect(text('.qd-catoff')).toBe('Каталог не подключёнВ этой сборке не указан сервер каталога. Мои приложения работают и без него.');
  });

  it('a "gone" key back in a fresh list loses its status; other statuses stay', async () => {
    seed({ 'k-bank1': 'gone', 'k-bank2': 'unavailable' });
    await open();
    expect(button('Проверить доступность: Старый банк')).toBeDefined();
    expect(text('.qd-ccard:has(button[aria-label="Кредитный союз"]) .qd-tag')).toBe('Нет в покупках');
    expect(catalog_check_memory.for_identity(anna().dsid).statuses).toEqual({ 'k-bank2': 'unavailable' });
  });

  it('fetches 30 icons in two calls of 24 and 6, one after the other', async () => {
    list = big(30);
    const answers: Array<() => void> = [];
    backend.handle('catalog_icon_data', ({ shas }) => new Promise((ok) => answers.push(() => ok(shas.map(() => 'data:image/png;base64,AA==')))));
    await open();
    const sizes = () => backend.calls.filter((c) => c.command === 'catalog_icon_data').map((c) => (c.args as { shas: string[] }).shas.length);
    expect(sizes()).toEqual([24]);
    answers.shift()!();
    await settle();
    expect(sizes()).toEqual([24, 6]);
    answers.shift()!();
    await settle();
    expect(all('.qd-ccard .qd-ic.img')).toHaveLength(30);
  });
});

describe('the filter and the sections', () => {
  it('filters by group, then kind, then text, and groups into the named sections, then the rest', () => {
    const owned = new Set([list.apps[0]!.match!]);
    const base = { group: 'all', kind: 'all' as const, query: '', selected: [] as string[], statuses: {}, owned };
    const keys = (apps: CatalogApp[]) => apps.map((a) => a.key);
    expect(keys(catalog_filter(list.apps, { ...base, kind: 'inlib' }))).toEqual(['k-bank1']);
    expect(keys(catalog_filter(list.apps, { ...base, group: 'Банки', query: ' ВКЛАД' }))).toEqual(['k-bank3']);
    expect(keys(catalog_filter(list.apps, { ...base, query: 'архив' }))).toEqual(['k-bank1']);
    expect(catalog_sections(list.apps, list.groups).map((s) => [s.name, keys(s.apps)])).toEqual([
      ['Банки', ['k-bank1', 'k-bank2', 'k-bank3']],
      ['Транспорт', ['k-tr1', 'k-tr2']],
      [null, ['k-misc1', 'k-misc2']],
    ]);
  });

  it('marks library apps by their match key, the SHA-256 of the prefix, a NUL and the bundle id', async () => {
    const golden = createHash('sha256').update('tezmar.catalog.match.v1\u0000ru.oldbank.mobile', 'utf8').digest('hex');
    expect(await match_key('ru.oldbank.mobile')).toBe(golden);
    await open();
    // The digest is worked out off the page's thread: wait for real time, not only for promises.
    await vi.waitFor(() => expect(document.querySelector('.qd-inlib')).not.toBeNull(), { timeout: 60_000 });
    expect(all('.qd-ccard .qd-inlib').map((m) => m.closest('.qd-ccard')!.querySelector('.qd-hit')!.getAttribute('aria-label'))).toEqual(['Старый банк, архив']);
    expect(text('.qd-summary')).toContain('1уже в вашей библиотеке');
  });
});

describe('checking', () => {
  it('sends only apps without a status or with "unknown", and follows the events', async () => {
    seed({ 'k-bank1': 'available', 'k-bank2': 'unavailable', 'k-tr1': 'unknown' });
    let finish!: (v: unknown) => void;
    backend.handle('catalog_check', () => new Promise((ok) => (finish = ok)));
    await open();
    await emit('k-bank3', 'gone');
    click(button('Проверить оставшиеся 4'));
    await settle();
    expect(backend.calls.find((c) => c.command === 'catalog_check')!.args).toEqual({ keys: ['k-tr1', 'k-tr2', 'k-misc1', 'k-misc2'] });
    expect(text('.qd-checkrun')).toBe('Проверено 0 из 4Остановить');
    // The user picks Metro; Apple then says it is not bought: it is deselected all the same.
    click(button('Метро Москвы'));
    await emit('k-tr1', 'available');
    await emit('k-tr2', 'unavailable');
    await emit('k-misc1', 'unknown');
    expect(text('.qd-checkrun')).toBe('Проверено 3 из 4Остановить');
    expect(pressed()).toEqual(['Электрички']);
    finish({ stop: null });
    await settle();
    expect(text('.qd-cchk')).toBe('Проверить оставшиеся 2');
    expect(document.querySelector('.qd-catnote')).toBeNull();
  });

  it('a stop shows nothing and keeps the statuses received; "apple_login" shows its text and asks for the sign-in', async () => {
    let finish!: (v: unknown) => void;
    backend.handle('catalog_check', () => new Promise((ok) => (finish = ok)));
    backend.handle('catalog_check_cancel', () => (finish({ stop: ['cancelled', 'Остановлено.'] }), null));
    await open();
    click(button('Проверить доступность'));
    await emit('k-bank1', 'available');
    click(button('Остановить'));
    await settle();
    expect(document.querySelector('.qd-catnote')).toBeNull();
    expect(text('.qd-ccard:has(button[aria-label="Старый банк, архив"]) .qd-tag')).toBe('Доступно');

    backend.handle('catalog_check', () => ({ stop: ['apple_login', 'Войдите в Apple ID, чтобы проверить доступность.'] }));
    const before = signed_session().loginRequest;
    click(button('Проверить оставшиеся 6'));
    await settle();
    expect(text('.qd-catnote')).toBe('Войдите в Apple ID, чтобы проверить доступность.');
    expect(signed_session().loginRequest).toBe(before + 1);
  });

  it.each([
    ['«Проверить доступность»', 'Проверить доступность'],
    ["a card's «Проверить»", 'Проверить доступность: Фонарик'],
  ])('signed out, %s keeps its focus while the sign-in it asked for is open, unavailable, and a press meanwhile asks nothing', async (_, label) => {
    // The fault: the button was disabled as the sign-in it asked for opened; its focus fell to the
    // page's body, and the sign-in, once closed, had nothing to give it back to.
    await open(null);
    const control = button(label);
    act(() => control.focus());
    click(control);
    await settle();
    expect(signed_session().loginRequest).toBe(1);
    // As the dialog opens.
    act(() => signed_session().setAuthenticating(true));
    await settle();
    expect(button(label)).toBe(control);
    expect(document.activeElement).toBe(control);
    expect([control.disabled, control.getAttribute('aria-disabled')]).toEqual([false, 'true']);
    click(control);
    await settle();
    expect(signed_session().loginRequest).toBe(1);
    act(() => signed_session().setAuthenticating(false));
    await settle();
    expect(control.getAttribute('aria-disabled')).toBeNull();
  });

  // What the browser would draw next: the page's script and its promise callbacks done, and no
  // timer or frame yet, so that an effect put off until after the frame has not run.
  const before_frame = async (until: () => boolean = () => true) => {
    for (let i = 0; i < 20 || (!until() && i < 2000); i++) await Promise.resolve();
  };
  it.each([
    {
      what: 'a press on «Проверить доступность» gives it to «Остановить» of the run that takes its place',
      press: () => button('Проверить доступность'),
      then: () => button('Остановить'),
    },
    {
      what: 'a press on «Остановить» gives it to the check\'s button back in its place',
      before: async () => click(button('Проверить доступность')),
      press: () => button('Остановить'),
      then: () => button('Проверить доступность'),
    },
    {
      what: 'the run ending by itself gives the focus on «Остановить» to the check\'s button',
      before: async () => click(button('Проверить доступность')),
      hold: () => button('Остановить'),
      end: { stop: null },
      then: () => button('Проверить доступность'),
    },
    {
      what: 'the run ending with every app checked gives it to the heading, as nothing is left to check',
      before: async () => {
        click(button('Проверить доступность'));
        for (const app of list.apps) await emit(app.key, 'unavailable');
      },
      hold: () => button('Остановить'),
      end: { stop: null },
      then: () => document.querySelector<HTMLElement>('.qd-libhead h1')!,
    },
  ])('$what, in the drawing that changes them', async ({ before, press, hold, end, then }) => {
    // The fault: the focus passed through the heading, or the page's body, until an effect after the
    // frame moved it on, and a run that ended by itself left it on the body.
    let finish!: (v: unknown) => void;
    backend.handle('catalog_check', () => new Promise((ok) => (finish = ok)));
    backend.handle('catalog_check_cancel', () => (finish({ stop: ['cancelled', 'Остановлено.'] }), null));
    await open();
    await before?.();
    await settle();
    const control = (press ?? hold)!();
    act(() => control.focus());
    if (press) control.click();
    if (end) finish(end);
    await before_frame(() => !control.isConnected);
    expect(control.isConnected).toBe(false);
    expect(document.activeElement).toBe(then());
    await settle();
  });

  it('signed out, a check asks for the sign-in and sends nothing; one app shows "Проверяем…" while its check runs', async () => {
    const { signIn } = await open(null);
    click(button('Проверить доступность: Фонарик'));
    expect(signed_session().loginRequest).toBe(1);
    expect(backend.commands()).not.toContain('catalog_check');
    await signIn(anna());
    backend.handle('catalog_check', () => new Promise(() => {}));
    click(button('Проверить доступность: Фонарик'));
    await settle();
    expect(backend.calls.find((c) => c.command === 'catalog_check')!.args).toEqual({ keys: ['k-misc1'] });
    expect(text('.qd-ccard:has(button[aria-label="Фонарик"]) .qd-ccheck button[aria-disabled="true"]')).toBe(' Проверяем…');
    expect(button('Проверить доступность').disabled).toBe(true);
  });

  it('closing the tab during a check cancels it', async () => {
    backend.handle('catalog_check', () => new Promise(() => {}));
    const { close } = await open();
    click(button('Проверить доступность'));
    await settle();
    await close();
    expect(backend.commands()).toContain('catalog_check_cancel');
  });

  it('another Apple ID empties the statuses and the selection', async () => {
    seed({ 'k-bank1': 'available' });
    const { signIn } = await open();
    click(button('Фонарик'));
    expect(pressed()).toEqual(['Фонарик']);
    await signIn(olga());
    expect(pressed()).toEqual([]);
    expect(document.querySelector('.qd-ccard .qd-tag.ok')).toBeNull();
    expect(catalog_check_memory.for_identity('555').statuses).toEqual({});
  });
});

describe('taking', () => {
  it('hands over only the apps the service resolves; none resolved shows the note', async () => {
    backend.handle('catalog_take', () => []);
    const { installs } = await open();
    click(button('Фонарик'));
    click(button('Электрички'));
    expect(text('.qd-dock .qd-dsay')).toBe('Из каталога: 2Добавим к переносу на подключённый iPhone.Поставим, если приложение есть в покупках вашего Apple ID.');
    click(button('Установить2'));
    await settle();
    expect(text('.qd-catnote')).toBe('Эти приложения сняты с публикации. Обновите каталог.');
    expect(installs).toEqual([]);

    backend.handle('catalog_take', () => [{ key: 'k-tr1', bundleId: 'ru.train', appStoreId: '42' }]);
    click(button('Установить2'));
    await settle();
    expect(backend.calls.filter((c) => c.command === 'catalog_take').map((c) => c.args)).toEqual([{ keys: ['k-tr1', 'k-misc1'] }, { keys: ['k-tr1', 'k-misc1'] }]);
    expect(installs).toEqual([
      [[{ bundleId: 'ru.train', name: 'Электрички', version: '4.0', appStoreId: '42', fromCatalog: true, versionSource: 'library' }], { 'ru.train': null }],
    ]);
  });

  it('sends 350 selected keys in calls of 300 and 50, one after the other, and joins the answers', async () => {
    // The service takes at most 300 keys: one call with all selected failed as a bad request.
    list = big(350);
    const answers: Array<() => void> = [];
    backend.handle('catalog_take', ({ keys }) =>
      new Promise((ok) => answers.push(() => ok(keys.map((key: string) => ({ key, bundleId: 'b.' + key, appStoreId: '1' + key.slice(1) }))))),
    );
    const { installs } = await open();
    click(button('Отметить все'));
    click(button('Установить350'));
    await settle();
    const sizes = () => backend.calls.filter((c) => c.command === 'catalog_take').map((c) => (c.args as { keys: string[] }).keys);
    expect(sizes().map((k) => k.length)).toEqual([300]);
    expect(text('.qd-dock .qd-dbtn.primary')).toBe('Готовим…');
    answers.shift()!();
    await settle();
    expect(sizes().map((k) => k.length)).toEqual([300, 50]);
    expect(sizes()[1]![0]).toBe('k300');
    answers.shift()!();
    await settle();
    expect(installs[0]![0].map((a) => a.bundleId)).toEqual(list.apps.map((a) => 'b.' + a.key));
    // Building 350 cards in the stand-in DOM takes seconds on a loaded machine; the limit is only for a hang.
  }, 60_000);
});
