import { key_selector } from '../shared/focus_keeper';
import { CrossIcon } from '../shared/icons';
import type { AppListView, ChipKey } from './list_view';
// The list's and the cards' rules come with the screens that draw them, not with the first script.
import '../styles/app_list.css';

export interface AppToolbarProps {
  view: AppListView;
  query: string;
  locked: boolean;
  onQuery(query: string): void;
  onChip(chip: ChipKey): void;
  onSelectMissing(): void;
  onSelectAll(): void;
  onClear(): void;
  onSaveSelected(): void;
  onAddFromLibrary(): void;
}

/** Search, filter chips and the list's actions. */
export function AppToolbar({ view, query, locked, ...on }: AppToolbarProps) {
  return (
    <div class="qd-tools">
      <label class="qd-search">
        <input
          type="search"
          aria-label="Поиск приложения"
          placeholder="Название приложения"
          data-focus-key="app-search"
          value={query}
          disabled={locked}
          onInput={(e) => on.onQuery((e.currentTarget as HTMLInputElement).value)}
        />
        {query !== '' && (
          <button
            type="button"
            class="qd-search-clear"
            aria-label="Очистить поиск"
            disabled={locked}
            // The clear button goes with the text it clears; the field it cleared takes the focus.
            data-focus-then={key_selector('app-search')}
            onClick={() => on.onQuery('')}
          >
            <CrossIcon size={12} />
          </button>
        )}
      </label>
      <div class="qd-chips" role="group" aria-label="Фильтр приложений">
        {view.chips.map((chip) => (
          <button
            type="button"
            key={chip.key}
            class={view.activeChip === chip.key ? 'on' : undefined}
            aria-pressed={view.activeChip === chip.key}
            title={chip.title}
            disabled={locked}
            onClick={() => on.onChip(chip.key)}
          >
            {chip.label}
            <span class="qd-num">{chip.count}</span>
          </button>
        ))}
      </div>
      <div class="qd-tools-acts">
        {!view.grouped && (
          <>
            <button type="button" class="secondary" disabled={locked || !view.canSelectMissing} onClick={on.onSelectMissing}>
              Отметить только без App Store
            </button>
            <button type="button" class="secondary" data-focus-key="select-all" disabled={locked || view.selectAllIds.length === 0} onClick={on.onSelectAll}>
              Отметить все
            </button>
            <button
              type="button"
              class="secondary"
              disabled={locked || view.selectedCount === 0}
              // Disabled by its own press, as nothing is left marked: the focus goes to the button
              // that marks again, rather than to the page's body.
              data-focus-then={`${key_selector('select-all')}, ${key_selector('add-from-library')}`}
              onClick={on.onClear}
            >
              Снять отметки
            </button>
          </>
        )}
        {view.selectedCount > 0 && (
          <button type="button" class="secondary" data-focus-key="save-selected" disabled={locked} onClick={on.onSaveSelected}>
            Сохранить отмеченные в библиотеку
          </button>
        )}
        <button type="button" class="secondary" data-focus-key="add-from-library" disabled={locked} onClick={on.onAddFromLibrary}>
          Добавить из библиотеки
        </button>
      </div>
    </div>
  );
}
