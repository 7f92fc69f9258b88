import { useId } from 'preact/hooks';
import type { LibraryGroup } from '../ipc/records';
import { ModalDialog } from '../shared/ModalDialog';

export interface MoveToGroupProps {
  /** The app's name when one app moves, else null. */
  name: string | null;
  count: number;
  groups: readonly LibraryGroup[];
  to: string | null;
  working: boolean;
  error: string;
  onTarget(to: string | null): void;
  onClose(): void;
  onMove(): void;
}

export function MoveToGroupDialog(p: MoveToGroupProps) {
  const radios = useId();
  const choices: Array<{ id: string | null; name: string }> = [{ id: null, name: 'Без группы' }, ...p.groups];
  return (
    <ModalDialog label="Переместить в группу" onClose={p.onClose} busy={p.working}>
      <h2 class="qd-mv-title">Переместить в группу</h2>
      <p class="qd-mv-sub">{p.name ?? 'Отмечено приложений: ' + p.count}</p>
      <div class="qd-mv-list" role="radiogroup" aria-label="Группа">
        {choices.map((c) => (
          <label key={c.id ?? ''} class={c.id === p.to ? 'qd-mv-opt on' : 'qd-mv-opt'}>
            <input type="radio" name={radios} checked={c.id === p.to} disabled={p.working} onChange={() => p.onTarget(c.id)} />
            <span>{c.name}</span>
          </label>
        ))}
      </div>
      {p.error && (
        <p class="qd-lerr" role="alert">
          {p.error}
        </p>
      )}
      <div class="qd-ld-acts">
        <button type="button" class="qd-dbtn sec" disabled={p.working} onClick={p.onClose}>
          Отмена
        </button>
        {/* Unavailable while it moves, yet not disabled: a disabled button drops its focus to the
            page's body, and a refusal leaves it in place for another try. */}
        <button type="button" class="qd-dbtn primary" aria-disabled={p.working ? 'true' : undefined} onClick={p.onMove}>
          Переместить
        </button>
      </div>
    </ModalDialog>
  );
}
