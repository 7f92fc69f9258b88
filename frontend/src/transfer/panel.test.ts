import { describe, expect, it } from 'vitest';
import { fixtures } from '../../tests/fixtures';
import { app, foreign, NEW, OLD, SOURCE_APPS, stub, TARGET_APPS } from '../../tests/support/phones';
import { build_candidates } from './candidates';
import { phone_account_badge, phone_dots, phone_stats, phone_view, placeholder_buckets, selection_note, type PanelInput } from './phone_view';
import { start_bar_view, type StartInput } from './start_bar';
import type { StoreStatuses } from './store_states';

const gone = (id: string): StoreStatuses => ({
  [`ru:${id}`]: { appStoreId: id, country: 'ru', status: 'notFound', checkedAt: 1 },
  [`us:${id}`]: { appStoreId: id, country: 'us', status: 'notFound', checkedAt: 1 },
});

describe('summary rows', () => {
  const rows = build_candidates(SOURCE_APPS, TARGET_APPS, [], new Map());
  const statuses = { ...gone('492224191'), ...gone('1364429811') };

  it('a pair: all, have, the placeholder rows by kind, absent, selected', () => {
    const stats = phone_stats({ layout: 'pair', candidates: rows, statuses, selected: ['ru.sberbank.online', 'ru.yandex.maps'], sourceApps: SOURCE_APPS, targetApps: TARGET_APPS });
    expect(stats.map((r) => [r.key, r.count, r.label, r.sub ?? null, r.go ?? null])).toEqual([
      ['all', 6, 'приложений на источнике', null, null],
      ['have', 1, 'уже есть на получателе', 'их не трогаем', null],
      ['ph', 7, 'заглушек', 'иконка есть, приложения нет', null],
      ['miss', 2, 'нет в App Store', 'поставим только отсюда', 'miss'],
      ['pending', 3, 'проверяем App Store', 'ждём ответа магазина', null],
      ['oth', 1, 'под другим Apple ID', 'нужен вход в другой Apple ID', 'oth'],
      ['ent', 1, 'не из App Store', 'по сертификату, скачать нельзя', 'ent'],
      ['absent', 5, 'нет на получателе', null, null],
      ['sel', 2, 'отмечено к переносу', '1 из 2 без App Store', null],
    ]);
  });

  it('one source phone: its apps and the selection', () => {
    const only = build_candidates(SOURCE_APPS, null, [], new Map());
    expect(phone_stats({ layout: 'source', candidates: only, statuses: {}, selected: [], sourceApps: SOURCE_APPS, targetApps: [] }).map((r) => [r.label, r.sub])).toEqual([
      ['приложений на телефоне', undefined],
      ['отмечено к скачиванию', 'отметьте приложения ниже'],
    ]);
  });

  it.each([
    ['all missing ones, nothing else', ['m1', 'm2'], 'все, которых нет в App Store'],
    ['some missing ones and one on offer', ['m1', 's1'], '1 из 2 без App Store, ещё 1 из App Store'],
    ['only ones on offer', ['s1'], '0 из 2 без App Store, ещё 1 из App Store'],
  ])('selection note: %s', (_why, selected, note) => {
    const target = [stub('m1', 'M1', '11'), stub('m2', 'M2', '21'), stub('s1', 'S1', '31')];
    const list = build_candidates(null, target, [], new Map());
    const st: StoreStatuses = { ...gone('11'), ...gone('21'), 'ru:31': { appStoreId: '31', country: 'ru', status: 'available', checkedAt: 1 } };
    expect(selection_note(placeholder_buckets(list, st), selected, selected.length)).toBe(note);
  });

  it('dots: missing and on-offer placeholders mix; a pair without placeholders shows gaps', () => {
    const list = build_candidates(null, [stub('m1', 'M1', '11')], [], new Map());
    expect(phone_dots('target', 'target', placeholder_buckets(list, gone('11')))).toEqual(['inst', 'miss', 'miss', 'inst', 'miss', 'miss', 'miss', 'inst']);
    expect(phone_dots('target', 'target', placeholder_buckets(list, {}))).toEqual(['inst', 'cloud', 'cloud', 'inst', 'cloud', 'cloud', 'cloud', 'inst']);
    expect(phone_dots('target', 'pair', placeholder_buckets([], {}))).toEqual(['inst', 'inst', 'gap', 'gap', 'gap', 'gap', 'gap', 'gap']);
    expect(phone_dots('source', 'pair', null)).toEqual(Array(8).fill('inst'));
  });
});

describe('account badge', () => {
  const anna = fixtures.account.signed_in();
  const apps = [app('a', 'A', '1'), app('b', 'B', '2')];
  it.each([
    ['signed in to the same account', anna, 'ok', false, 'совпадает со входом'],
    ['not signed in', null, 'login', true, 'войти'],
    ['signed in to another', { ...anna, dsid: '999', emailHash: 'zz', email: 'other@example.com' }, 'other', true, 'не совпадает со входом'],
  ])('%s', (_why, signedIn, state, clickable, hint) => {
    const badge = phone_account_badge(apps, signedIn, false, false)!;
    expect([badge.state, badge.clickable, badge.hint, badge.email]).toEqual([state, clickable, hint, state === 'ok' ? anna.email : 'anna.petrova@example.com']);
  });

  it('a phone known only by number cannot be checked against a sign-in without one', () => {
    const numbers = [app('a', 'A', '1', { accountEmailHash: null, accountEmailFull: null, accountEmailMasked: null })];
    const badge = phone_account_badge(numbers, { available: true, email: 'x@y.z', dsid: null, emailHash: 'h' }, true, false)!;
    expect([badge.state, badge.clickable, badge.email]).toEqual(['unchecked', false, 'почта неизвестна']);
    expect(badge.tooltip).toContain('Сверить вход с ним не получится: с телефона известен только номер.');
  });

  it('a locked panel offers no click', () => {
    expect(phone_account_badge([app('a', 'A', '1', foreign)], null, true, true)!.clickable).toBe(false);
  });
});

describe('phone view', () => {
  const base = (over: Partial<PanelInput>): PanelInput => ({
    phones: [OLD],
    roles: { sourceId: OLD.udid, targetId: '', manual: false },
    scans: { [OLD.udid]: { device: OLD, apps: SOURCE_APPS } },
    reads: {},
    previews: {},
    candidates: build_candidates(SOURCE_APPS, null, [], new Map()),
    statuses: {},
    selected: [],
    signedIn: null,
    running: false,
    ...over,
  });

  it('one read phone without placeholders asks for its role; chosen by hand it is the source', () => {
    const asked = phone_view(base({}));
    expect(asked).toMatchObject({ kind: 'single', chooser: true, role: null, stats: null });
    const chosen = phone_view(base({ roles: { sourceId: OLD.udid, targetId: '', manual: true } }));
    expect(chosen).toMatchObject({ kind: 'single', chooser: false, role: 'source', second: 'source' });
  });

  it('a pair is ready only when both are read; an untrusted phone says so', () => {
    const pair = base({ phones: [OLD, { ...NEW, accessible: false }], roles: { sourceId: OLD.udid, targetId: NEW.udid, manual: false } });
    const view = phone_view(pair);
    expect(view).toMatchObject({ kind: 'pair', stats: null, target: { status: 'untrusted', badge: null } });
    expect(phone_view(base({ phones: [], roles: { sourceId: '', targetId: '', manual: false } })).kind).toBe('empty');
  });
});

// Guards against the Apple ID badge going away for every read again of a phone read before.
describe('phone cards while the phones are read', () => {
  const other = [app('com.telegram', 'Telegram', '686449807', foreign)];
  const pair = { sourceId: OLD.udid, targetId: NEW.udid, manual: false };
  const turned = { sourceId: NEW.udid, targetId: OLD.udid, manual: false };
  const steps: Array<[string, Partial<PanelInput>]> = [
    ['both read for the first time, the first roles', { roles: turned, scans: {}, reads: { [NEW.udid]: { loading: true } }, previews: {} }],
    ['the new phone read, its picture in', { roles: turned, scans: { [NEW.udid]: { device: NEW, apps: TARGET_APPS } }, reads: { [OLD.udid]: { loading: true } }, previews: { [NEW.udid]: 'new.png' } }],
    ['the old phone read: the roles turn round', { previews: { [NEW.udid]: 'new.png' } }],
    ['its picture in', {}],
    ['both read again', { reads: { [OLD.udid]: { loading: true }, [NEW.udid]: { loading: true } } }],
    ['the same apps again', {}],
    ['the old phone read again', { reads: { [OLD.udid]: { loading: true } } }],
    ['its apps now under another account', { scans: { [OLD.udid]: { device: OLD, apps: other }, [NEW.udid]: { device: NEW, apps: TARGET_APPS } } }],
  ];
  const input = (over: Partial<PanelInput>): PanelInput => ({
    phones: [NEW, OLD],
    roles: pair,
    scans: { [OLD.udid]: { device: OLD, apps: SOURCE_APPS }, [NEW.udid]: { device: NEW, apps: TARGET_APPS } },
    reads: {},
    previews: { [OLD.udid]: 'old.png', [NEW.udid]: 'new.png' },
    candidates: [],
    statuses: {},
    selected: [],
    signedIn: null,
    running: false,
    ...over,
  });

  it('each card keeps its picture and its badge until a read shows something new', () => {
    const shown: Record<string, string[]> = { [OLD.udid]: [], [NEW.udid]: [] };
    for (const [, over] of steps) {
      const view = phone_view(input(over));
      if (view.kind !== 'pair') throw new Error('not a pair');
      for (const card of [view.source, view.target]) {
        const now = `${card.preview ?? 'no picture'} | ${card.badge?.email ?? 'no badge'}`;
        const list = shown[card.udid]!;
        if (list[list.length - 1] !== now) list.push(now);
      }
    }
    expect(shown).toEqual({
      [NEW.udid]: ['no picture | no badge', 'new.png | ann***va@example.com'],
      [OLD.udid]: ['no picture | no badge', 'no picture | anna.petrova@example.com', 'old.png | anna.petrova@example.com', 'old.png | bank***ce@corp.example'],
    });
  });
});

describe('start bar', () => {
  const rows = build_candidates(SOURCE_APPS, TARGET_APPS, [], new Map());
  const ready: StartInput = {
    phones: [OLD, NEW],
    source: OLD,
    target: NEW,
    scans: { [OLD.udid]: { device: OLD, apps: SOURCE_APPS }, [NEW.udid]: { device: NEW, apps: TARGET_APPS } },
    reads: {},
    scanning: false,
    appsVisible: true,
    layout: 'pair',
    candidates: rows,
    selected: ['ru.yandex.maps'],
    touched: new Set(),
    statuses: {},
    signedIn: fixtures.account.signed_in(),
    authenticating: false,
    preferenceSaving: false,
    autoLogout: true,
  };
  const cases: Array<[string, Partial<StartInput>, string, string[]]> = [
    ['three phones', { phones: [OLD, NEW, OLD] }, 'Выбрано 1 из 12', ['Подключено больше двух iPhone.', 'Оставьте старый и новый телефон.']],
    ['no phone', { phones: [], source: null, target: null }, 'iPhone не подключён', ['Подключите iPhone кабелем и разблокируйте его.']],
    ['a visible refresh', { scanning: true }, 'Выбрано 1 из 12', ['Ищем подключённые iPhone…']],
    ['a read runs', { reads: { [NEW.udid]: { loading: true } } }, 'Читаем приложения…', ['Это займёт несколько секунд.']],
    ['list not shown, untrusted', { appsVisible: false, target: { ...NEW, accessible: false } }, 'Список приложений не прочитан', ['Разблокируйте iPhone и нажмите «Доверять».']],
    ['list not shown, failed read', { appsVisible: false, reads: { [NEW.udid]: { loading: false, error: 'x' } } }, 'Список приложений не прочитан', ['Перечитайте телефон и попробуйте снова.']],
    ['no target', { target: null }, 'Выбрано 1 из 12', ['Подключите новый iPhone.', 'Установим на него отмеченные приложения.']],
    ['a sign-in runs', { authenticating: true }, 'Выбрано 1 из 12', ['Идёт вход в Apple ID.', 'Кнопка станет доступна после входа.']],
    ['the logout preference is saved', { preferenceSaving: true }, 'Выбрано 1 из 12', ['Сохраняем настройку выхода из аккаунта…']],
    ['nothing selected', { selected: [] }, 'Ничего не выбрано', ['Отметьте приложения в списке.']],
    ['a ticked placeholder waits for its answer', { selected: ['ru.vtb24.mobile'] }, 'Выбрано 1 из 12', ['Проверяем, какие приложения есть в App Store.', 'Кнопка станет доступна после ответа.']],
    ['ready, signed in to the same account', {}, 'Выбрано 1 из 12', ['С iPhone 13 на iPhone 16 под anna.petrova@example.com.', 'После установки выйдем из аккаунта.']],
    ['ready, not signed in', { signedIn: null, selected: ['x.noaccount'], candidates: [...rows, { ...rows[0]!, bundleId: 'x.noaccount', accountDsid: null, accountEmailHash: null, installed: false }] }, 'Выбрано 1 из 13', ['Потребуется вход в Apple ID.', 'Предложим его при нажатии.']],
    ['a foreign account', { selected: ['com.corp.bank'], statuses: gone('1500000002') }, 'Выбрано 1 из 12', ['Эти приложения скачивали под bank***ce@corp.example.', 'Попросим войти в этот Apple ID перед установкой.']],
  ];
  it.each(cases)('%s', (_why, over, title, lines) => {
    const bar = start_bar_view({ ...ready, ...over });
    expect([bar.view.title, bar.view.sub]).toEqual([title, lines]);
    expect(bar.disabled).toBe(bar.reason !== null);
  });

  it('the pending check names the button and disables it', () => {
    const bar = start_bar_view({ ...ready, selected: ['ru.vtb24.mobile'] });
    expect([bar.view.label, bar.view.count, bar.disabled]).toEqual(['Проверяем App Store…', null, true]);
    const go = start_bar_view(ready);
    expect([go.view.label, go.view.count, go.disabled]).toEqual(['Скачать и установить', 1, false]);
  });
});
