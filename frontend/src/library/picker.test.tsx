import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { fixtures } from '../../tests/fixtures';
import { install_fake_backend, type FakeBackend } from '../../tests/support/fake_backend';
import { click, mount, settle } from '../../tests/support/render';
import type { LibraryData } from '../ipc/records';
import type { IconMap, TransferApp } from '../shell/pages';
import { useState } from 'preact/hooks';
import { LibraryPickerForTransfer } from './AddFromLibrary';
import { forget_library } from './library_store';

/** Opens the picker from a button, as the transfer page's toolbar does. */
function AddFromLibrary({ onPick }: { onPick(apps: TransferApp[], icons: IconMap): void }) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button type="button" onClick={() => setOpen(true)}>
        Добавить из библиотеки
      </button>
      {open && <LibraryPickerForTransfer onPick={onPick} onClose={() => setOpen(false)} />}
    </>
  );
}

let backend: FakeBackend;
let library: LibraryData;
beforeEach(() => {
  library = fixtures.library.groups_accounts();
  backend = install_fake_backend({
    library_read: () => library,
    list_install_packages: () => [fixtures.package.maps()],
    store_availability: () => [],
  });
});
afterEach(() => {
  backend.uninstall();
  document.body.innerHTML = '';
});

const button = (label: string) =>
  [...document.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent?.trim() === label || b.getAttribute('aria-label') === label)!;

describe('adding from the library on the transfer page', () => {
  it('opens the library in selection mode and hands the chosen apps over, then closes', async () => {
    const handed: Array<[TransferApp[], IconMap]> = [];
    mount(<AddFromLibrary onPick={(apps, icons) => handed.push([apps, icons])} />);
    click(button('Добавить из библиотеки'));
    await settle();
    expect(document.querySelector('[role="dialog"] h2')!.textContent).toBe('Библиотека приложений');
    // Selection mode: only the apps section and the bar; no header, strip, tabs or dock.
    for (const absent of ['.qd-libhead', '.qd-accstrip', '[role="tablist"]', '.qd-dock', '.qd-ddadd']) expect(document.querySelector(absent), absent).toBeNull();
    expect(document.querySelector('.qd-pickbar')!.textContent).toBe('Отметьте приложенияДобавить');
    expect(button('Добавить').disabled).toBe(true);
    click(button('Музыка'));
    click(button('Карты'));
    expect(document.querySelector('.qd-pickbar')!.textContent).toBe('Отмечено 2Добавить2');
    click(document.querySelector('.qd-pickbar .qd-dbtn'));
    expect(handed).toEqual([
      [
        [
          { bundleId: 'ru.yandex.maps', name: 'Карты', version: '18.2', appStoreId: '313877526', versionSource: 'library' },
          { bundleId: 'com.example.music', name: 'Музыка', version: '12.0', appStoreId: '1100000003', versionSource: 'library' },
        ],
        { 'ru.yandex.maps': null, 'com.example.music': null },
      ],
    ]);
    expect(document.querySelector('[role="dialog"]')).toBeNull();
  });

  it('an empty library tells where the shared catalog is; the details offer "Добавить" and no deletion', async () => {
    library = fixtures.library.empty();
    mount(<AddFromLibrary onPick={() => {}} />);
    click(button('Добавить из библиотеки'));
    await settle();
    expect(document.querySelector('.qd-gridempty')!.textContent).toBe(
      'Соберите свою библиотекуЗдесь только приложения, которые вы сохраняли или ставили.Общий каталог — в разделе «Библиотека», вкладка «Каталог».',
    );
    // Another library, as the program would read after a restart: the page keeps the one it read.
    library = fixtures.library.groups_accounts();
    forget_library();
    click(button('Закрыть'));
    click(button('Добавить из библиотеки'));
    await settle();
    click(button('Подробнее о приложении Карты'));
    const dialog = document.querySelector('.qd-lmodal')!;
    expect([...dialog.querySelectorAll('.qd-ld-acts button')].map((b) => b.textContent)).toEqual(['Добавить']);
    expect(dialog.textContent).not.toContain('Изменить');
  });

  it('Escape closes an open group list first and the picker only after it', async () => {
    mount(<AddFromLibrary onPick={() => {}} />);
    click(button('Добавить из библиотеки'));
    await settle();
    const menu = document.querySelector<HTMLElement>('.qd-ddbtn')!;
    click(menu);
    const escape = () =>
      act(() => {
        window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
      });
    escape();
    expect(document.querySelector('[role="menu"]')).toBeNull();
    expect(document.querySelector('[role="dialog"]')).not.toBeNull();
    expect(document.activeElement).toBe(menu);
    escape();
    expect(document.querySelector('[role="dialog"]')).toBeNull();
  });
});
