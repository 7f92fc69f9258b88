import { describe, expect, it } from 'vitest';
import type { StoreAvailability } from '../ipc/records';
import { app, foreign, SOURCE_APPS, stub, TARGET_APPS } from '../../tests/support/phones';
import { build_candidates, merge_phone_apps, pick_version, type AppCandidate } from './candidates';
import { app_card_labels, app_list_view, app_sections, list_grouped, visible_apps, type ListContext } from './list_view';
import { add_library_apps, NO_FILTERS, NO_SELECTION, roles_key, selection_pass, toggle_app, type Selection } from './selection';
import type { StoreStatuses } from './store_states';

const answers = (list: Array<[string, StoreAvailability['status'], StoreAvailability['status']?]>): StoreStatuses => {
  const out: Record<string, StoreAvailability> = {};
  for (const [id, ru, us] of list) {
    out[`ru:${id}`] = { appStoreId: id, country: 'ru', status: ru, checkedAt: 1 };
    if (us) out[`us:${id}`] = { appStoreId: id, country: 'us', status: us, checkedAt: 1 };
  }
  return out;
};

const ctx = (candidates: AppCandidate[], over: Partial<ListContext> = {}): ListContext => ({
  statuses: {},
  selected: [],
  grouped: true,
  saved: new Set(),
  signedIn: null,
  targetAccount: null,
  libraryAdded: new Set(),
  storeChecking: false,
  candidates,
  ...over,
});

describe('candidates', () => {
  it('combines a target placeholder with the source app: the target fields win, versions by rule', () => {
    const source = [app('a', 'A', '1', { version: '2.0', externalVersionId: '900' })];
    const target = [stub('a', 'A on target', null, { version: '2.0', externalVersionId: null }), stub('b', 'B', '2')];
    const rows = merge_phone_apps(source, target);
    expect(rows.map((r) => [r.bundleId, r.name, r.appStoreId, r.version, r.externalVersionId, r.targetPlaceholder, r.installed])).toEqual([
      ['a', 'A on target', '1', '2.0', '900', true, false],
      ['b', 'B', '2', '15.4', '72', true, false],
    ]);
    expect(merge_phone_apps(source, null)[0]!.installed).toBeNull();
  });

  it.each([
    ['the candidate pinned', { version: '1', externalVersionId: '5' }, { version: '2', externalVersionId: '6' }, '5'],
    ['only the extra pinned', { version: '1', externalVersionId: null }, { version: '2', externalVersionId: '6' }, '6'],
    ['neither: the first known version', { version: '', externalVersionId: null }, { version: '2', externalVersionId: null }, null],
  ])('pick_version: %s', (_why, c, e, id) => {
    expect(pick_version(c, e).externalVersionId).toBe(id);
  });

  it('flags another account, a certificate app and an unknown account', () => {
    const rows = build_candidates(SOURCE_APPS, [...TARGET_APPS, stub('u', 'Unknown', '77', { accountDsid: null, accountEmailHash: null, accountEmailMasked: null })], [], new Map());
    const by = (id: string) => rows.find((r) => r.bundleId === id)!;
    expect([by('com.corp.bank').otherAccount, by('org.corp.mail').certificateBased, by('u').accountUnknown, by('ru.yandex.maps').otherAccount]).toEqual([true, true, true, false]);
    expect(by('com.telegram').installed).toBe(true);
  });
});

describe('automatic selection', () => {
  const target = [stub('cloud', 'Cloud', '11'), stub('miss', 'Miss', '12'), stub('bank', 'Bank', '13', foreign), app('inst', 'Installed', '14')];
  const source = [app('new', 'New', '15'), app('inst', 'Installed', '14'), app('corp', 'Corp', null, { signerIdentity: 'iPhone Distribution: Corp', accountDsid: null, accountEmailHash: null })];
  const rows = build_candidates(source, target, [], new Map());
  const pass = (state: Selection, statuses: StoreStatuses, key = roles_key('S', 'T')) => selection_pass(state, rows, statuses, key).selection;

  it('a role change selects all eligible; placeholders on offer (untouched) and foreign ones are dropped', () => {
    const first = pass(NO_SELECTION, {});
    expect(first.selected).toEqual(['new', 'cloud', 'miss']);
    const answered = pass(first, answers([['11', 'available'], ['12', 'notFound', 'notFound']]));
    expect(answered.selected).toEqual(['new', 'miss']);
  });

  it('a placeholder the user ticked stays ticked though the App Store offers it', () => {
    const first = pass(NO_SELECTION, {});
    const touched = toggle_app(toggle_app(first, 'cloud'), 'cloud');
    expect(pass(touched, answers([['11', 'available']])).selected).toContain('cloud');
  });

  it('a foreign app ticked by hand stays ticked through later passes', () => {
    const first = pass(NO_SELECTION, {});
    const ticked = toggle_app(first, 'bank');
    expect(pass(pass(ticked, {}), {}).selected).toContain('bank');
  });

  it('roles changing from (A, B) to (B, A) select all eligible again and forget the touches', () => {
    const first = pass(NO_SELECTION, {});
    const unticked = toggle_app(first, 'new');
    expect(pass(unticked, {}).selected).not.toContain('new');
    const { selection, filtersReset } = selection_pass(unticked, rows, {}, roles_key('T', 'S'));
    expect(filtersReset).toBe(true);
    expect(selection.selected).toEqual(['new', 'cloud', 'miss']);
    expect(selection.touched.size).toBe(0);
  });

  it('new eligible apps join; an app unticked by hand is not ticked again', () => {
    const first = pass(NO_SELECTION, {});
    const unticked = toggle_app(first, 'new');
    const more = build_candidates([...source, app('late', 'Late', '16')], target, [], new Map());
    expect(selection_pass(unticked, more, {}, roles_key('S', 'T')).selection.selected).toEqual(['cloud', 'miss', 'late']);
  });
});

describe('apps from the library', () => {
  it('replace: the added apps are the frozen view and, when not installed, the whole selection', () => {
    const rows = build_candidates(SOURCE_APPS, TARGET_APPS, [], new Map());
    const state = { extra: [], libraryAdded: [], selection: { ...NO_SELECTION, selected: ['ru.yandex.maps'] }, filters: { ...NO_FILTERS, query: 'x' }, statuses: {}, icons: {} };
    const added = [
      { bundleId: 'lib.one', name: 'Один', version: '1', appStoreId: '501', versionSource: 'library' as const },
      { bundleId: 'lib.two', name: 'Два', version: '1', appStoreId: '502', versionSource: 'library' as const, fromCatalog: true },
      { bundleId: 'com.telegram', name: 'Telegram', version: '1', appStoreId: '686449807', versionSource: 'library' as const },
    ];
    const next = add_library_apps(state, added, { 'lib.one': 'data:image/png;base64,AA==', 'lib.two': null }, true, rows.map((r) => r.bundleId), (id) => id === 'com.telegram');
    expect(next.filters).toEqual({ ...NO_FILTERS, frozenViewIds: ['lib.one', 'lib.two', 'com.telegram'] });
    expect(next.selection.selected).toEqual(['lib.one', 'lib.two']);
    expect(next.statuses['us:502']!.status).toBe('notFound');
    expect(next.icons).toEqual({ 'lib.one': 'data:image/png;base64,AA==' });
    const list = build_candidates(SOURCE_APPS, TARGET_APPS, next.extra, new Map());
    const view = app_list_view(ctx(list, { selected: next.selection.selected, statuses: next.statuses }), next.filters, 'pair');
    expect(view.visible.map((c) => c.bundleId)).toEqual(['lib.one', 'lib.two']);
    // Installed ones only: the frozen view says so.
    const installedOnly = app_list_view(ctx(list), { ...NO_FILTERS, frozenViewIds: ['com.telegram'] }, 'pair');
    expect(installedOnly.empty).toMatchObject({ title: 'Уже на этом iPhone', lines: ['Это приложение уже установлено.'] });
  });
});

describe('list view', () => {
  const rows = build_candidates(SOURCE_APPS, TARGET_APPS, [], new Map());
  const statuses = answers([
    ['492224191', 'notFound', 'notFound'],
    ['1364429811', 'notFound', 'notFound'],
    ['1098641321', 'notFound', 'notFound'],
    ['295646461', 'available'],
  ]);

  it('sections come in their order with their titles; the pending ones are "check"', () => {
    const sections = app_sections(rows, ctx(rows, { statuses }));
    expect(sections.map((s) => [s.kind, s.title, s.cards.length])).toEqual([
      ['miss', 'Нет в App Store', 3],
      ['cloud', 'Есть в App Store', 1],
      ['check', 'Проверяем App Store', 1],
      ['other', 'Нет на телефоне', 5],
      ['oth', 'Под другим Apple ID', 1],
      ['ent', 'Установлено не из App Store', 1],
    ]);
    expect(sections.find((s) => s.kind === 'oth')!.lines[1]).toBe('Поставить получится, только если войти в него. Поэтому мы их не отметили.');
    expect(sections.find((s) => s.kind === 'ent')!.selectIds).toEqual([]);
  });

  it('a check that got no answer offers "Проверить снова" unless a check runs', () => {
    const failed = { ...statuses, ...answers([['511310430', 'unknown', 'unknown']]) };
    const check = (running: boolean) => app_sections(rows, ctx(rows, { statuses: failed, storeChecking: running })).find((s) => s.kind === 'check')!;
    expect([check(false).title, check(false).retry, check(true).retry]).toEqual(['App Store не ответил', true, false]);
  });

  const card = (c: Partial<AppCandidate>, state: StoreStatuses, grouped: boolean) =>
    app_card_labels({ ...rows[0]!, appStoreId: '9', targetPlaceholder: false, certificateBased: false, otherAccount: false, ...c }, { statuses: state, selected: [], grouped, saved: new Set() });
  const cases: Array<[string, Partial<AppCandidate>, StoreStatuses, boolean, string | null | undefined, string | null | undefined, string | null | undefined]> = [
    // why, candidate, statuses, grouped, badge, tip text, tag text
    ['certificate app', { certificateBased: true, appStoreId: null }, {}, true, 'ent', 'Корп. сертификат', undefined],
    ['another Apple ID', { otherAccount: true }, {}, true, null, 'Другой Apple ID', undefined],
    ['placeholder missing, grouped: no tag', { targetPlaceholder: true }, answers([['9', 'notFound', 'notFound']]), true, 'miss', 'Через программу', undefined],
    ['placeholder missing, flat: the tag too', { targetPlaceholder: true }, answers([['9', 'notFound', 'notFound']]), false, 'miss', 'Через программу', 'Нет в App Store'],
    ['placeholder on offer', { targetPlaceholder: true }, answers([['9', 'available']]), false, 'cloud', 'Можно с телефона', 'Есть в App Store'],
    ['placeholder pending', { targetPlaceholder: true }, {}, true, 'cloud', undefined, 'Проверяем App Store…'],
    ['app missing everywhere', {}, answers([['9', 'notFound', 'notFound']]), false, 'miss', undefined, 'Нет в App Store'],
    ['app with no answer', {}, answers([['9', 'unknown']]), false, null, undefined, 'App Store не ответил'],
    ['app without an id', { appStoreId: null }, {}, false, null, undefined, 'Без данных App Store'],
  ];
  it.each(cases)('card: %s', (_why, c, state, grouped, badge, tip, tag) => {
    const view = card(c, state, grouped);
    expect([view.badge, view.tip?.text, view.tag?.text]).toEqual([badge, tip, tag]);
  });

  it('search folds Russian case; a source list is never grouped; empty states', () => {
    expect(visible_apps(rows, { ...NO_FILTERS, query: 'КАРТЫ' }, {}, true).map((c) => c.bundleId)).toEqual(['ru.yandex.maps']);
    expect(list_grouped(rows, 'source')).toBe(false);
    expect(list_grouped(rows, 'pair')).toBe(true);
    expect(app_list_view(ctx(rows), { ...NO_FILTERS, query: 'нет такого' }, 'pair').empty?.title).toBe('Ничего не найдено');
    expect(app_list_view(ctx(rows), { ...NO_FILTERS, onlySelected: true }, 'pair').empty?.title).toBe('Ничего не отмечено');
    expect(app_list_view(ctx([]), NO_FILTERS, 'source').empty?.title).toBe('Список приложений пуст');
    expect(app_list_view(ctx([]), NO_FILTERS, 'target').empty).toMatchObject({ title: 'Все приложения на месте', makeSource: true });
  });
});
