export interface RoleChooserProps {
  locked: boolean;
  onChoose(role: 'source' | 'target'): void;
}

/** Asked for a single phone without placeholders: is it the old one or the new one? */
export function RoleChooser({ locked, onChoose }: RoleChooserProps) {
  return (
    <div class="qd-chooser">
      <p class="qd-chooser-head">
        <b>На этом iPhone уже всё установлено.</b>
        <span>Что с ним делать?</span>
      </p>
      {/* The chooser goes with the choice; the phone's role switch, which shows it, takes the focus. */}
      <div class="qd-chooser-choices">
        <button type="button" class="qd-choice" disabled={locked} data-focus-then=".qd-phones .qd-seg button:nth-child(1)" onClick={() => onChoose('source')}>
          <b>Это источник</b>
          <span>Отметите нужные приложения.</span>
          <span>Потом подключите новый iPhone, и мы поставим их туда.</span>
        </button>
        <button type="button" class="qd-choice" disabled={locked} data-focus-then=".qd-phones .qd-seg button:nth-child(2)" onClick={() => onChoose('target')}>
          <b>Это получатель</b>
          <span>Проверим, чего не хватает на этом телефоне, и поставим недостающее.</span>
        </button>
      </div>
    </div>
  );
}
