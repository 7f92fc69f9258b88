// What the list shows: search and chips, sections, card labels and empty states.
import {
  account_key,
  account_email_or_other,
  account_matches_login,
  app_account,
  main_store_country,
  other_store_note,
  type AppAccount,
  type SignedIn,
} from '../accounts/purchase_accounts';
import type { CardView } from '../shared/AppCard';
import type { AppCandidate } from './candidates';
import { is_selectable, type ListFilters } from './selection';
import { store_state, type StoreState, type StoreStatuses } from './store_states';

export type ListLayout = 'source' | 'pair' | 'target';

const fold = (text: string) => text.toLocaleLowerCase('ru');

export function visible_apps(candidates: readonly AppCandidate[], filters: ListFilters, statuses: StoreStatuses, grouped: boolean): AppCandidate[] {
  if (filters.frozenViewIds) {
    const rows = new Map(candidates.map((c) => [c.bundleId, c]));
    return filters.frozenViewIds.flatMap((id) => (rows.has(id) ? [rows.get(id)!] : []));
  }
  const query = fold(filters.query);
  const snapshot = new Set(filters.selectionViewIds);
  return candidates.filter(
    (c) =>
      fold(c.name).includes(query) &&
      (!filters.onlySelected || snapshot.has(c.bundleId)) &&
      (grouped || !filters.storeOnlyMissing || store_state(c, statuses) === 'miss'),
  );
}

export type ChipKey = 'all' | 'miss' | 'sel';

export interface Chip {
  key: ChipKey;
  label: string;
  count: number;
  title?: string;
}

export function active_chip(filters: ListFilters): ChipKey | null {
  if (filters.frozenViewIds) return null;
  if (filters.onlySelected) return 'sel';
  if (filters.storeOnlyMissing) return 'miss';
  return 'all';
}

export function chips(candidates: readonly AppCandidate[], selected: readonly string[], statuses: StoreStatuses, grouped: boolean): Chip[] {
  const rows = candidates.filter((c) => c.installed !== true);
  const out: Chip[] = [{ key: 'all', label: 'Все', count: rows.length }];
  if (!grouped) {
    out.push({ key: 'miss', label: 'Нет в App Store', title: 'Нет ни в российском, ни в американском App Store', count: rows.filter((c) => store_state(c, statuses) === 'miss').length });
  }
  out.push({ key: 'sel', label: 'Отмеченные', count: selected.length });
  return out;
}

/** The filters after a chip was pressed. */
export function press_chip(filters: ListFilters, chip: ChipKey, selected: readonly string[]): ListFilters {
  if (chip === 'all') return { ...filters, frozenViewIds: null, onlySelected: false, storeOnlyMissing: false };
  if (chip === 'miss') return { ...filters, frozenViewIds: null, onlySelected: false, storeOnlyMissing: true };
  return { frozenViewIds: null, onlySelected: true, selectionViewIds: [...selected], storeOnlyMissing: false, query: '' };
}

export function list_grouped(candidates: readonly AppCandidate[], layout: ListLayout): boolean {
  if (layout === 'source') return false;
  return candidates.some((c) => c.installed !== true && (c.targetPlaceholder || c.otherAccount || c.certificateBased));
}

export function app_section_key(c: AppCandidate, statuses: StoreStatuses): string {
  if (c.certificateBased) return 'ent';
  if (c.otherAccount) return 'oth:' + account_key(app_account(c));
  if (c.targetPlaceholder) {
    const state = store_state(c, statuses);
    if (c.accountUnknown && state !== 'store') return 'unk';
    if (state === 'miss') return 'miss';
    if (state === 'store') return 'cloud';
    if (state === 'noid') return 'noid';
    return 'check';
  }
  return 'other';
}

const SECTION_ORDER = ['miss', 'unk', 'cloud', 'check', 'noid', 'other', 'oth', 'ent'];

export type SectionKind = 'miss' | 'unk' | 'cloud' | 'check' | 'noid' | 'other' | 'oth' | 'ent';

export interface SectionView {
  key: string;
  kind: SectionKind;
  title: string;
  lines: string[];
  cards: CardView[];
  selectIds: string[];
  allSelected: boolean;
  jump: string | null;
  /** "oth": the account the section's apps were bought under. */
  account: AppAccount | null;
  email: string | null;
  signedInMatch: boolean;
  /** "check" with nothing pending: offer "Проверить снова". */
  retry: boolean;
}

export interface ListContext {
  statuses: StoreStatuses;
  selected: readonly string[];
  grouped: boolean;
  saved: ReadonlySet<string>;
  signedIn: SignedIn;
  /** The target phone's own purchase account. */
  targetAccount: AppAccount | null;
  libraryAdded: ReadonlySet<string>;
  storeChecking: boolean;
  candidates: readonly AppCandidate[];
}

// A list of thousands asks for each card whether it is ticked: once per selection array, as a set.
const selected_sets = new WeakMap<readonly string[], ReadonlySet<string>>();
function selected_set(selected: readonly string[]): ReadonlySet<string> {
  let set = selected_sets.get(selected);
  if (!set) selected_sets.set(selected, (set = new Set(selected)));
  return set;
}

export function app_card_labels(c: AppCandidate, ctx: Pick<ListContext, 'statuses' | 'selected' | 'grouped' | 'saved'>): CardView {
  const state = store_state(c, ctx.statuses);
  const card: CardView = {
    id: c.bundleId,
    name: c.name,
    selected: selected_set(ctx.selected).has(c.bundleId),
    certificate: c.certificateBased,
    saved: ctx.saved.has(c.bundleId),
    badge: c.certificateBased ? 'ent' : c.targetPlaceholder ? (state === 'miss' ? 'miss' : 'cloud') : state === 'miss' ? 'miss' : null,
    tag: null,
    tip: null,
  };
  if (c.certificateBased) {
    card.tip = { kind: 'ent', text: 'Корп. сертификат', lines: ['Установлено по корпоративному сертификату, а не из App Store.', 'Скачать через программу нельзя.'] };
    return card;
  }
  if (c.otherAccount) {
    card.tip = { kind: 'acc', text: 'Другой Apple ID', lines: ['Его скачивали под другим Apple ID.', 'Поставить получится только после входа в тот аккаунт.'] };
    return card;
  }
  if (c.targetPlaceholder && state === 'miss') {
    card.tip = { kind: 'miss', text: 'Через программу', lines: ['Приложение удалили из App Store.', 'Скачаем его из прежних покупок вашего Apple ID и поставим по кабелю.'] };
    if (!ctx.grouped) card.tag = store_tag(state);
    return card;
  }
  if (c.targetPlaceholder && state === 'store') {
    card.tip = { kind: 'ok', text: 'Можно с телефона', lines: ['Похоже, iPhone сгрузил его сам: в настройках включено «Сгружать неиспользуемые».', 'Найдите иконку на телефоне и нажмите на неё. Приложение загрузится.'] };
    if (!ctx.grouped) card.tag = store_tag(state);
    return card;
  }
  card.tag = store_tag(state);
  return card;
}

export function store_tag(state: StoreState): CardView['tag'] {
  switch (state) {
    case 'miss':
      return { store: 'miss', text: 'Нет в App Store' };
    case 'store':
      return { store: 'store', text: 'Есть в App Store' };
    case 'pending':
      return { text: 'Проверяем App Store…' };
    case 'unknown':
      return { text: 'App Store не ответил' };
    case 'noid':
      return { text: 'Без данных App Store' };
  }
}

function section_text(kind: SectionKind, apps: readonly AppCandidate[], ctx: ListContext, selected: ReadonlySet<string>): Pick<SectionView, 'title' | 'lines' | 'jump' | 'retry'> {
  switch (kind) {
    case 'miss':
      return { title: 'Нет в App Store', lines: ['Их нет ни в российском, ни в американском App Store.', 'Поставить можно только через программу, поэтому мы отметили их сразу.'], jump: 'miss', retry: false };
    case 'unk': {
      const note = other_store_note(apps, main_store_country(ctx.candidates));
      return {
        title: 'Аккаунт неизвестен',
        lines: ['iPhone не сохранил, с какого Apple ID их ставили.', ...(note ? [note] : []), 'Поставим под текущим входом. Если Apple откажет — войдите в Apple ID, с которого ставили.'],
        jump: null,
        retry: false,
      };
    }
    case 'cloud':
      return { title: 'Есть в App Store', lines: ['Скорее всего, iPhone сгрузил их сам, чтобы освободить место.', 'Нажмите на иконку на телефоне, и приложение загрузится. Или отметьте здесь.'], jump: 'cloud', retry: false };
    case 'check': {
      const pending = apps.some((a) => store_state(a, ctx.statuses) === 'pending');
      return pending
        ? { title: 'Проверяем App Store', lines: ['Ищем их в российском и американском App Store.'], jump: null, retry: false }
        : { title: 'App Store не ответил', lines: ['Не удалось узнать, есть ли они в App Store.'], jump: null, retry: !ctx.storeChecking };
    }
    case 'noid':
      return { title: 'Без данных App Store', lines: ['О них нет сведений из App Store.', 'Скачать их через программу не получится.'], jump: null, retry: false };
    case 'oth': {
      const match = account_matches_login(app_account(apps[0]!), ctx.signedIn);
      const selectable = apps.filter(is_selectable);
      let second = match ? 'Вход в этот аккаунт выполнен.' : 'Поставить получится, только если войти в него.';
      if (!match && !selectable.some((a) => selected.has(a.bundleId))) second += ' Поэтому мы их не отметили.';
      return { title: 'Под другим Apple ID', lines: ['Их скачивали под другим аккаунтом, например служебным аккаунтом банка.', second], jump: 'oth', retry: false };
    }
    case 'ent':
      return { title: 'Установлено не из App Store', lines: ['Их ставили по корпоративному сертификату организации.', 'Скачать через программу нельзя: обратитесь туда, где ставили раньше.'], jump: 'ent', retry: false };
    case 'other': {
      if (apps.length > 0 && apps.every((a) => ctx.libraryAdded.has(a.bundleId))) {
        const tKey = ctx.targetAccount ? account_key(ctx.targetAccount) : null;
        const lines =
          tKey !== null && apps.every((a) => account_key(app_account(a)) === tKey)
            ? ['Проверим покупку в Apple ID этого iPhone и поставим.', 'Apple ID: ' + account_email_or_other(ctx.targetAccount) + '.']
            : [];
        return { title: 'Из библиотеки', lines, jump: null, retry: false };
      }
      return { title: 'Нет на телефоне', lines: [], jump: null, retry: false };
    }
  }
}

export function app_sections(visible: readonly AppCandidate[], ctx: ListContext): SectionView[] {
  const groups = new Map<string, AppCandidate[]>();
  for (const c of visible) {
    if (c.installed === true) continue;
    const key = app_section_key(c, ctx.statuses);
    const list = groups.get(key) ?? [];
    list.push(c);
    groups.set(key, list);
  }
  const rank = (key: string) => SECTION_ORDER.indexOf(key.startsWith('oth:') ? 'oth' : key);
  // Map keeps first-met order, and the sort is stable: several "oth" sections keep theirs.
  const keys = [...groups.keys()].sort((a, b) => rank(a) - rank(b));
  const selected = selected_set(ctx.selected);
  return keys.map((key) => {
    const apps = groups.get(key)!;
    const kind = (key.startsWith('oth:') ? 'oth' : key) as SectionKind;
    const selectIds = kind === 'ent' ? [] : apps.filter(is_selectable).map((a) => a.bundleId);
    const account = kind === 'oth' ? app_account(apps[0]!) : null;
    const signedInMatch = kind === 'oth' && account_matches_login(account, ctx.signedIn);
    const email = kind === 'oth' ? (signedInMatch && ctx.signedIn?.email ? ctx.signedIn.email : account_email_or_other(account)) : null;
    return {
      key,
      kind,
      ...section_text(kind, apps, ctx, selected),
      cards: apps.map((a) => app_card_labels(a, ctx)),
      selectIds,
      allSelected: selectIds.length > 0 && selectIds.every((id) => selected.has(id)),
      account,
      email,
      signedInMatch,
    };
  });
}

export interface EmptyView {
  title: string;
  lines: string[];
  icon: 'check' | 'search' | null;
  makeSource: boolean;
}

export interface AppListView {
  total: number;
  grouped: boolean;
  sections: SectionView[] | null;
  cards: CardView[] | null;
  chips: Chip[];
  activeChip: ChipKey | null;
  selectAllIds: string[];
  canSelectMissing: boolean;
  selectedCount: number;
  visible: AppCandidate[];
  empty: EmptyView | null;
}

export function app_list_view(ctx: ListContext, filters: ListFilters, layout: ListLayout): AppListView {
  const rows = ctx.candidates.filter((c) => c.installed !== true);
  const grouped = list_grouped(ctx.candidates, layout);
  const visible = visible_apps(ctx.candidates, filters, ctx.statuses, grouped);
  const shown = visible.filter((c) => c.installed !== true);
  const view: AppListView = {
    total: rows.length,
    grouped,
    sections: null,
    cards: null,
    chips: chips(ctx.candidates, ctx.selected, ctx.statuses, grouped),
    activeChip: active_chip(filters),
    selectAllIds: shown.filter(is_selectable).map((c) => c.bundleId),
    canSelectMissing: !ctx.storeChecking && rows.some((c) => is_selectable(c) && store_state(c, ctx.statuses) === 'miss'),
    selectedCount: ctx.selected.length,
    visible: shown,
    empty: null,
  };
  if (rows.length === 0) {
    view.empty =
      layout === 'source'
        ? { title: 'Список приложений пуст', lines: ['На этом iPhone не найдены установленные приложения.'], icon: null, makeSource: false }
        : { title: 'Все приложения на месте', lines: ['На этом iPhone нет заглушек и недостающих приложений.'], icon: 'check', makeSource: layout === 'target' };
    return view;
  }
  if (shown.length === 0) {
    if (filters.onlySelected && filters.selectionViewIds.length === 0) {
      view.empty = { title: 'Ничего не отмечено', lines: ['Переключитесь на «Все», чтобы отметить приложения.'], icon: 'search', makeSource: false };
    } else if (filters.frozenViewIds && visible.length > 0) {
      view.empty =
        visible.length === 1
          ? { title: 'Уже на этом iPhone', lines: ['Это приложение уже установлено.'], icon: 'search', makeSource: false }
          : { title: 'Уже на этом iPhone', lines: ['Эти приложения уже установлены.', 'Нажмите «Все», чтобы увидеть остальные.'], icon: 'search', makeSource: false };
    } else {
      view.empty = { title: 'Ничего не найдено', lines: ['Измените запрос или фильтр.'], icon: 'search', makeSource: false };
    }
    return view;
  }
  if (grouped) view.sections = app_sections(shown, ctx);
  else view.cards = shown.map((c) => app_card_labels(c, ctx));
  return view;
}
