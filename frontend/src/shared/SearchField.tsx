import { useId } from 'preact/hooks';
import { CrossIcon } from './icons';
import { key_selector } from './focus_keeper';

export interface SearchFieldProps {
  query: string;
  onQuery(query: string): void;
  placeholder: string;
  label: string;
}

/** The search box of the library's and the catalog's toolbars, with its clear button. */
export function SearchField({ query, onQuery, placeholder, label }: SearchFieldProps) {
  const key = 'search:' + useId();
  return (
    <div class="qd-search">
      <input
        type="search"
        data-focus-key={key}
        placeholder={placeholder}
        aria-label={label}
        value={query}
        onInput={(e) => onQuery((e.target as HTMLInputElement).value)}
      />
      {query !== '' && (
        <button
          type="button"
          class="qd-sclear"
          aria-label="Очистить поиск"
          title="Очистить поиск"
          // The clear button goes with the text it clears; the field it cleared takes the focus.
          data-focus-then={key_selector(key)}
          onClick={() => onQuery('')}
        >
          <CrossIcon size={14} />
        </button>
      )}
    </div>
  );
}
