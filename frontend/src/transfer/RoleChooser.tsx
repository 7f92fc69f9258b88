export interface RoleChooserProps {
  locked: boolean;
  /** `button`: the choice pressed, which goes with the chooser. */
  onChoose(role: 'source' | 'target', button: HTMLElement): void;
}

/** Asked for a single phone without placeholders: is it the old one or the new one? */
export function RoleChooser({ locked, onChoose }: RoleChooserProps) {
  return (
    <div class="qd-chooser">
      <p class="qd-chooser-head">
        <b>На этом iPhone уже всё установлено.</b>
        <span>Что с ним делать?</span>
      </p>
      <div class="qd-chooser-choices">
        <button type="button" class="qd-choice" disabled={locked} onClick={(e) => onChoose('source', e.currentTarget)}>
          <b>Это источник</b>
          <span>Отметите нужные приложения.</span>
          <span>Потом подключите новый iPhone, и мы поставим их туда.</span>
        </button>
        <button type="button" class="qd-choice" disabled={locked} onClick={(e) => onChoose('target', e.currentTarget)}>
          <b>Это получатель</b>
          <span>Проверим, чего не хватает на этом телефоне, и поставим недостающее.</span>
        </button>
      </div>
    </div>
  );
}
