// Which rows are ticked: the automatic pass over every change, the user's own
// ticks, and apps arriving from the library.
import type { AppCandidate, ExtraApp } from './candidates';
import { in_app_store, status_key, store_state, type StoreStatuses } from './store_states';

export interface ListFilters {
  frozenViewIds: string[] | null;
  onlySelected: boolean;
  selectionViewIds: string[];
  storeOnlyMissing: boolean;
  query: string;
}

export const NO_FILTERS: ListFilters = { frozenViewIds: null, onlySelected: false, selectionViewIds: [], storeOnlyMissing: false, query: '' };

export interface Selection {
  selected: string[];
  touched: ReadonlySet<string>;
  previousEligible: ReadonlySet<string>;
  /** The roles of the last pass, "" before the first. */
  rolesKey: string;
}

export const NO_SELECTION: Selection = { selected: [], touched: new Set(), previousEligible: new Set(), rolesKey: '' };

export const roles_key = (sourceId: string, targetId: string) => `${sourceId}>${targetId}`;

export const is_selectable = (c: AppCandidate) => c.installed !== true && !!c.appStoreId && !c.certificateBased;

export function auto_select(selected: readonly string[], eligible: readonly string[], previous: ReadonlySet<string>, rolesChanged: boolean): string[] {
  if (rolesChanged) return [...eligible];
  const now = new Set(eligible);
  const kept = selected.filter((id) => now.has(id));
  const keptSet = new Set(kept);
  return [...kept, ...eligible.filter((id) => !previous.has(id) && !keptSet.has(id))];
}

export function drop_restorable_placeholders(selected: readonly string[], rows: ReadonlyMap<string, AppCandidate>, touched: ReadonlySet<string>, statuses: StoreStatuses): string[] {
  return selected.filter((id) => {
    const c = rows.get(id);
    return !(c && c.targetPlaceholder && !touched.has(id) && in_app_store(c, statuses));
  });
}

export function drop_foreign_and_certificate(selected: readonly string[], rows: ReadonlyMap<string, AppCandidate>, touched: ReadonlySet<string>): string[] {
  return selected.filter((id) => {
    const c = rows.get(id);
    if (!c) return true;
    if (c.certificateBased) return false;
    return !(c.otherAccount && !touched.has(id));
  });
}

/** The automatic pass; `filtersReset` tells the caller to reset the filters (a role change). */
export function selection_pass(state: Selection, candidates: readonly AppCandidate[], statuses: StoreStatuses, rolesKey: string): { selection: Selection; filtersReset: boolean } {
  const rolesChanged = state.rolesKey !== rolesKey;
  const touched = rolesChanged ? new Set<string>() : state.touched;
  const rows = new Map(candidates.map((c) => [c.bundleId, c]));
  const eligible = candidates.filter(is_selectable).map((c) => c.bundleId);
  let selected = auto_select(state.selected, eligible, state.previousEligible, rolesChanged);
  selected = drop_restorable_placeholders(selected, rows, touched, statuses);
  selected = drop_foreign_and_certificate(selected, rows, touched);
  const previousEligible = rolesChanged ? new Set(eligible) : new Set([...state.previousEligible, ...eligible]);
  return { selection: { selected, touched, previousEligible, rolesKey }, filtersReset: rolesChanged };
}

const touch = (state: Selection, ids: readonly string[]): ReadonlySet<string> => new Set([...state.touched, ...ids]);

export function toggle_app(state: Selection, id: string): Selection {
  const on = state.selected.includes(id);
  return { ...state, selected: on ? state.selected.filter((x) => x !== id) : [...state.selected, id], touched: touch(state, [id]) };
}

/** A section's or the toolbar's "all": off when all are on, else on. */
export function toggle_all(state: Selection, ids: readonly string[]): Selection {
  const all = ids.length > 0 && ids.every((id) => state.selected.includes(id));
  const selected = all ? state.selected.filter((id) => !ids.includes(id)) : [...state.selected, ...ids.filter((id) => !state.selected.includes(id))];
  return { ...state, selected, touched: touch(state, ids) };
}

export function select_ids(state: Selection, ids: readonly string[]): Selection {
  return { ...state, selected: [...state.selected, ...ids.filter((id) => !state.selected.includes(id))], touched: touch(state, ids) };
}

/** Of the visible apps exactly the selectable ones missing from the App Store; others keep their ticks. */
export function select_missing(state: Selection, visible: readonly AppCandidate[], statuses: StoreStatuses): Selection {
  const visibleIds = new Set(visible.map((c) => c.bundleId));
  const missing = visible.filter((c) => is_selectable(c) && store_state(c, statuses) === 'miss').map((c) => c.bundleId);
  const kept = state.selected.filter((id) => !visibleIds.has(id));
  return { ...state, selected: [...kept, ...missing], touched: touch(state, [...visibleIds]) };
}

export function clear_selection(state: Selection): Selection {
  return { ...state, selected: [], touched: touch(state, state.selected) };
}

// ---------- apps from the library ----------

export interface LibraryAddState {
  extra: ExtraApp[];
  libraryAdded: string[];
  selection: Selection;
  filters: ListFilters;
  statuses: StoreStatuses;
  icons: Record<string, string | null>;
}

/**
 * Adds library apps to the list. `visibleIds` are the ids shown now (the base
 * of the frozen view without one); `installed` tells which are on the target.
 */
export function add_library_apps(
  state: LibraryAddState,
  apps: readonly ExtraApp[],
  icons: Readonly<Record<string, string | null>>,
  replace: boolean,
  visibleIds: readonly string[],
  installedOnTarget: (id: string) => boolean,
): LibraryAddState {
  const ids = apps.map((a) => a.bundleId);
  let statuses: Record<string, (typeof state.statuses)[string]> = { ...state.statuses };
  for (const app of apps) {
    if (app.fromCatalog && app.appStoreId) {
      for (const country of ['ru', 'us'] as const) {
        statuses[status_key(country, app.appStoreId)] = { appStoreId: app.appStoreId, country, status: 'notFound', checkedAt: 0 };
      }
    }
  }
  const base = replace ? [] : (state.filters.frozenViewIds ?? visibleIds);
  const frozen = [...base, ...ids.filter((id) => !base.includes(id))];
  const added = new Set(ids);
  const extra = [...state.extra.filter((e) => !added.has(e.bundleId)), ...apps];
  const nextIcons = { ...state.icons };
  for (const [id, icon] of Object.entries(icons)) if (icon) nextIcons[id] = icon;
  const chosen = apps.filter((a) => !!a.appStoreId && !installedOnTarget(a.bundleId)).map((a) => a.bundleId);
  const touched = new Set([...(replace ? [] : state.selection.touched), ...chosen]);
  const selected = replace ? chosen : [...state.selection.selected, ...chosen.filter((id) => !state.selection.selected.includes(id))];
  return {
    extra,
    libraryAdded: [...state.libraryAdded, ...ids.filter((id) => !state.libraryAdded.includes(id))],
    selection: { ...state.selection, selected, touched },
    filters: { ...state.filters, frozenViewIds: frozen, onlySelected: false, storeOnlyMissing: false, query: '' },
    statuses,
    icons: nextIcons,
  };
}
