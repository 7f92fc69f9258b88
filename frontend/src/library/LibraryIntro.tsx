// The text under the library's heading for both tabs, drawn in one cell with only the chosen tab's
// shown: the block is as tall as the longer text at any width, so the tab switcher under it stays
// where it was when the other tab is chosen.
export function LibraryIntro({ tab }: { tab: 'mine' | 'catalog' }) {
  const hidden = (of: 'mine' | 'catalog') => (tab === of ? undefined : 'true');
  return (
    <div class="qd-libintro">
      <p class="page-description" aria-hidden={hidden('mine')}>
        Приложения, которые вы сохраняли или уже ставили.
        <br />
        Выберите Apple ID, чтобы увидеть, что ставилось с него и где есть файлы.
      </p>
      <p class="page-description" aria-hidden={hidden('catalog')}>
        Нет старого телефона и нечего сохранить? Найдите знакомую иконку.
        <br />
        Поставим приложение, если оно есть в покупках вашего Apple ID.
      </p>
    </div>
  );
}
