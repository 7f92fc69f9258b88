import { useRef } from 'preact/hooks';
import { CrossIcon } from './icons';
import { pass_focus } from './focus_keeper';

export interface SearchFieldProps {
  query: string;
  onQuery(query: string): void;
  placeholder: string;
  label: string;
}

/** The search box of the library's and the catalog's toolbars, with its clear button. */
export function SearchField({ query, onQuery, placeholder, label }: SearchFieldProps) {
  const field = useRef<HTMLInputElement>(null);
  return (
    <div class="qd-search">
      <input
        ref={field}
        type="search"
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
          onClick={(e) => {
            // The clear button goes with the text it clears; the field it cleared takes the focus.
            pass_focus(e.currentTarget, field.current);
            onQuery('');
          }}
        >
          <CrossIcon size={14} />
        </button>
      )}
    </div>
  );
}
