import { CrossIcon } from './icons';

export interface SearchFieldProps {
  query: string;
  onQuery(query: string): void;
  placeholder: string;
  label: string;
}

/** The search box of the library's and the catalog's toolbars, with its clear button. */
export function SearchField({ query, onQuery, placeholder, label }: SearchFieldProps) {
  return (
    <div class="qd-search">
      <input
        type="search"
        placeholder={placeholder}
        aria-label={label}
        value={query}
        onInput={(e) => onQuery((e.target as HTMLInputElement).value)}
      />
      {query !== '' && (
        <button type="button" class="qd-sclear" aria-label="Очистить поиск" title="Очистить поиск" onClick={() => onQuery('')}>
          <CrossIcon size={14} />
        </button>
      )}
    </div>
  );
}
