import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import type { LibraryGroup } from '../ipc/records';
import { CheckIcon, CrossIcon, FolderIcon, PlusIcon } from '../shared/icons';
import { library_error_text } from './operations';

export interface GroupPickerProps {
  groups: readonly LibraryGroup[];
  value: string | null;
  onChange(groupId: string | null): void;
  onCreate(name: string): Promise<unknown>;
  disabled?: boolean;
}

export function GroupPicker({ groups, value, onChange, onCreate, disabled = false }: GroupPickerProps) {
  const [creating, setCreating] = useState(false);
  const [formOpen, setFormOpen] = useState(false);
  const [name, setName] = useState('');
  const [error, setError] = useState('');

  // Opened, the form takes the keyboard for the name, in the drawing that shows it.
  const field = useRef<HTMLInputElement>(null);
  useLayoutEffect(() => {
    if (formOpen) field.current?.focus();
  }, [formOpen]);

  const choices: Array<{ id: string | null; name: string }> = [{ id: null, name: 'Без группы' }, ...groups];

  const submit = (e: Event) => {
    e.preventDefault();
    const text = name.trim();
    if (text === '' || creating || disabled) return;
    setCreating(true);
    setError('');
    onCreate(text).then(
      () => {
        setName('');
        setFormOpen(false);
      },
      (failure: unknown) => setError(library_error_text(failure)),
    ).finally(() => setCreating(false));
  };

  return (
    <div class="library-groups">
      <div class="library-group-choices" role="group" aria-label="Группа приложений">
        {choices.map((choice) => {
          const chosen = choice.id === value;
          return (
            <button
              type="button"
              key={choice.id ?? ''}
              class={chosen ? 'library-group-choice chosen' : 'library-group-choice'}
              aria-pressed={chosen}
              disabled={disabled || creating}
              onClick={() => onChange(choice.id)}
            >
              <FolderIcon size={16} />
              <span>{choice.name}</span>
              {chosen && <CheckIcon size={15} class="library-group-check" />}
            </button>
          );
        })}
      </div>
      {formOpen ? (
        // Closed, the form gives the keyboard back to its button.
        <form class="library-group-form" onSubmit={submit} data-focus-then=".library-group-new">
          <input
            ref={field}
            type="text"
            aria-label="Название новой группы"
            placeholder="Например, Для клиентов"
            maxLength={80}
            value={name}
            onInput={(e) => setName((e.target as HTMLInputElement).value)}
          />
          {/* Unavailable while the group is made, yet not disabled: a disabled button drops its
              focus to the page's body, and a refusal leaves it in place for another try. */}
          <button type="submit" class="primary" disabled={name.trim() === '' || disabled} aria-disabled={creating ? 'true' : undefined}>
            Создать
          </button>
          <button
            type="button"
            class="qd-iconbtn"
            aria-label="Отменить создание группы"
            title="Отменить создание группы"
            disabled={creating}
            onClick={() => setFormOpen(false)}
          >
            <CrossIcon size={16} />
          </button>
        </form>
      ) : (
        <button type="button" class="library-group-new" disabled={disabled} onClick={() => setFormOpen(true)}>
          <PlusIcon size={16} />
          <span>Создать новую группу</span>
        </button>
      )}
      {error !== '' && (
        <p class="library-error" role="alert">
          {error}
        </p>
      )}
    </div>
  );
}
