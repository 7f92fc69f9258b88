import { render } from 'preact';
import { useState } from 'preact/hooks';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { fixtures } from '../../tests/fixtures';
import { install_fake_backend, Refusal, type FakeBackend } from '../../tests/support/fake_backend';
import { click, focus_before_the_frame, mount, settle } from '../../tests/support/render';
import type { LibraryApp, LibraryData } from '../ipc/records';
import { LibraryDialogFrame } from './LibraryDialogFrame';
import { SaveToLibraryDialog } from './SaveToLibraryDialog';

let backend: FakeBackend;
let library: LibraryData;
beforeEach(() => {
  library = fixtures.library.two_groups();
  backend = install_fake_backend({
    library_read: () => library,
    library_save_apps: ({ apps }) => ({ ...library, apps }),
    library_create_group: ({ name }) => ({ ...library, groups: [...library.groups, { id: 'g-new', name }] }),
    apple_account: () => fixtures.account.signed_in(),
  });
});
afterEach(() => {
  backend.uninstall();
  document.body.innerHTML = '';
});

const key = (k: string, shift = false) =>
  act(() => {
    window.dispatchEvent(new KeyboardEvent('keydown', { key: k, shiftKey: shift, bubbles: true }));
  });
const focused = () => document.activeElement as HTMLElement | null;
const button = (label: string) =>
  [...document.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent?.trim() === label || b.getAttribute('aria-label') === label)!;

describe('LibraryDialogFrame', () => {
  function Host({ busy = false }: { busy?: boolean }) {
    const [open, setOpen] = useState(true);
    return (
      <div>
        <button id="opener">открыть</button>
        {open && (
          <LibraryDialogFrame title="Окно" busy={busy} onClose={() => setOpen(false)}>
            <input id="field" />
            <button disabled>нельзя</button>
            <button id="last">Готово</button>
          </LibraryDialogFrame>
        )}
      </div>
    );
  }

  it('is labelled by its title, focuses its first control, cycles Tab among enabled ones, closes on Escape and gives the focus back', async () => {
    const opener = document.createElement('button');
    document.body.appendChild(opener);
    opener.focus();
    const view = mount(<Host />);
    const dialog = document.querySelector('[role="dialog"]')!;
    expect(dialog.getAttribute('aria-modal')).toBe('true');
    expect(document.getElementById(dialog.getAttribute('aria-labelledby')!)!.textContent).toBe('Окно');
    expect(focused()?.getAttribute('aria-label')).toBe('Закрыть');
    key('Tab');
    expect(focused()?.id).toBe('field');
    key('Tab');
    expect(focused()?.id).toBe('last');
    key('Tab');
    expect(focused()?.getAttribute('aria-label')).toBe('Закрыть');
    key('Tab', true);
    expect(focused()?.id).toBe('last');
    key('Escape');
    expect(view.container.querySelector('[role="dialog"]')).toBeNull();
    await settle();
    expect(focused()).toBe(opener);
  });

  it('while busy: neither Escape, the close button nor a press on the overlay closes it', () => {
    mount(<Host busy />);
    key('Escape');
    expect(button('Закрыть').disabled).toBe(true);
    const overlay = document.querySelector<HTMLElement>('.library-overlay')!;
    act(() => {
      overlay.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true }));
      overlay.click();
    });
    expect(document.querySelector('[role="dialog"]')).not.toBeNull();
  });

  it('a press on the overlay closes it; a press that starts inside the dialog does not', () => {
    mount(<Host />);
    const overlay = document.querySelector<HTMLElement>('.library-overlay')!;
    // The fault: the press on the overlay moved the focus to the page's body, drawn so until the
    // click that followed closed the dialog. Its default, the focus's move, is held back.
    const pressed = (target: HTMLElement) => {
      const event = new MouseEvent('mousedown', { bubbles: true, cancelable: true });
      target.dispatchEvent(event);
      return event.defaultPrevented;
    };
    expect([pressed(overlay), pressed(document.getElementById('field')!)]).toEqual([true, false]);
    act(() => {
      document.getElementById('field')!.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true }));
      overlay.click();
    });
    expect(document.querySelector('[role="dialog"]')).not.toBeNull();
    act(() => {
      overlay.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true }));
      overlay.click();
    });
    expect(document.querySelector('[role="dialog"]')).toBeNull();
  });
});

describe('SaveToLibraryDialog', () => {
  const apps = Array.from({ length: 8 }, (_, i) => ({ bundleId: `app.${i}`, name: `прил ${i}`, version: '1.0', appStoreId: String(100 + i), externalVersionId: String(700 + i) }));

  function open(props: Partial<Parameters<typeof SaveToLibraryDialog>[0]> = {}) {
    const seen = { closed: 0, saved: 0 };
    mount(
      <SaveToLibraryDialog
        apps={apps}
        icons={{ 'app.0': 'data:image/png;base64,AA==' }}
        onClose={() => seen.closed++}
        onSaved={() => seen.saved++}
        {...props}
      />,
    );
    return seen;
  }

  it('shows the apps, the groups once read, the account offer, and saves with the chosen group and address', async () => {
    const seen = open();
    const text = () => document.querySelector('.library-dialog')!.textContent!;
    expect(text()).toContain('Приложений: 8. Сохраним названия, версии и иконки для будущей установки.');
    expect(text()).toContain('Загружаем группы…');
    expect(button('Сохранить').disabled).toBe(true);
    await settle();
    expect(document.querySelectorAll('.library-preview .qd-ic')).toHaveLength(6);
    expect(document.querySelector('.library-more')!.textContent).toBe('+2');
    expect(text()).toContain('Для приложений без доступной иконки сохраним название и версию. Ранее сохранённые иконки останутся в библиотеке.');
    const choices = [...document.querySelectorAll('.library-group-choice')].map((b) => [b.textContent, b.getAttribute('aria-pressed')]);
    expect(choices).toEqual([['Без группы', 'true'], ['Работа', 'false'], ['Дом', 'false']]);
    expect(document.querySelector('.library-account')!.textContent).toBe('Сохранить аккаунт anna.petrova@example.comТолько адрес, без пароля и данных входа.');
    click(button('Дом'));
    click(button('Сохранить'));
    await settle();
    const sent = (backend.calls.find((c) => c.command === 'library_save_apps')!.args as { apps: LibraryApp[] }).apps;
    expect(sent).toHaveLength(8);
    expect(sent[0]).toMatchObject({ groupId: 'g-home', accounts: ['anna.petrova@example.com'], icon: 'data:image/png;base64,AA==' });
    expect(seen).toEqual({ closed: 1, saved: 1 });
  });

  it('unticked account adds no address; a refusal shows its text and keeps the dialog', async () => {
    backend.handle('library_save_apps', () => {
      throw new Refusal('Библиотека занята. Попробуйте ещё раз.');
    });
    const seen = open();
    await settle();
    const box = document.querySelector<HTMLInputElement>('.library-account input')!;
    act(() => {
      box.click();
    });
    click(button('Сохранить'));
    // Unavailable, yet not disabled, which would drop the focus: a second press saves nothing more.
    expect([button('Сохранить').disabled, button('Сохранить').getAttribute('aria-disabled')]).toEqual([false, 'true']);
    click(button('Сохранить'));
    expect(button('Отмена').disabled).toBe(true);
    expect(document.querySelector('.library-actions .qd-spin')).not.toBeNull();
    await settle();
    expect(backend.commands().filter((c) => c === 'library_save_apps').length).toBe(1);
    expect(document.querySelector('.library-error')!.textContent).toBe('Библиотека занята. Попробуйте ещё раз.');
    expect(document.querySelector('.library-error')!.getAttribute('role')).toBe('alert');
    expect(seen).toEqual({ closed: 0, saved: 0 });
    const sent = (backend.calls.find((c) => c.command === 'library_save_apps')!.args as { apps: LibraryApp[] }).apps;
    expect(sent[0]!.accounts).toEqual([]);
  });

  it('without a signed-in account offers no address; an unreadable library shows its text instead of groups', async () => {
    backend.handle('apple_account', () => fixtures.account.signed_out());
    backend.handle('library_read', () => {
      throw new Refusal('Не удалось прочитать библиотеку.');
    });
    open({ apps: apps.slice(0, 2), icons: { 'app.0': 'x', 'app.1': 'y' } });
    await settle();
    const text = document.querySelector('.library-dialog')!.textContent!;
    expect(text).toContain('Можно сохранить без входа в Apple Account.');
    expect(text).not.toContain('Загружаем группы…');
    expect(text).not.toContain('Для приложений без доступной иконки');
    expect(document.querySelector('.library-error')!.textContent).toBe('Не удалось прочитать библиотеку.');
    expect(button('Сохранить').disabled).toBe(true);
  });

  it('a group created in the picker joins the list and becomes the choice; a failure shows under the picker', async () => {
    open();
    await settle();
    click(button('Создать новую группу'));
    const field = document.querySelector<HTMLInputElement>('.library-group-form input')!;
    expect(focused()).toBe(field);
    expect([field.getAttribute('aria-label'), field.placeholder, field.maxLength]).toEqual(['Название новой группы', 'Например, Для клиентов', 80]);
    expect(button('Создать').disabled).toBe(true);
    act(() => {
      field.value = '  Клиенты ';
      field.dispatchEvent(new Event('input', { bubbles: true }));
    });
    click(button('Создать'));
    await settle();
    expect(document.querySelector('.library-group-form')).toBeNull();
    expect(focused()?.textContent).toBe('Создать новую группу');
    const chosen = document.querySelector('.library-group-choice.chosen')!;
    expect(chosen.textContent).toBe('Клиенты');
    expect(document.querySelectorAll('.library-group-choice')).toHaveLength(4);

    backend.handle('library_create_group', () => {
      throw new Refusal('Такая группа уже есть.');
    });
    click(button('Создать новую группу'));
    act(() => {
      const input = document.querySelector<HTMLInputElement>('.library-group-form input')!;
      input.value = 'Ещё';
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
    click(button('Создать'));
    await settle();
    expect(document.querySelector('.library-groups .library-error')!.textContent).toBe('Такая группа уже есть.');
    expect(document.querySelector('.library-group-form')).not.toBeNull();
    click(button('Отменить создание группы'));
    expect(document.querySelector('.library-group-form')).toBeNull();
  });
});

// The fault: a dialog or a form that took the focus in an effect after the frame drew that frame
// with the focus behind the dim, or wherever the keeper had put it meanwhile.
describe('the focus given in the drawing that shows its control', () => {
  it('a dialog drawn: its first control, while the control that opened it stays behind its dim', async () => {
    const opener = document.createElement('button');
    document.body.appendChild(opener);
    opener.focus();
    const box = document.body.appendChild(document.createElement('div'));
    const now = await focus_before_the_frame(() =>
      render(
        <LibraryDialogFrame title="Окно" onClose={() => {}}>
          <input id="field" />
        </LibraryDialogFrame>,
        box,
      ),
    );
    expect(now?.getAttribute('aria-label')).toBe('Закрыть');
    act(() => render(null, box));
  });

  it("the group picker's form: its field, in place of the button that opened it", async () => {
    mount(<SaveToLibraryDialog apps={[]} icons={{}} onClose={() => {}} onSaved={() => {}} />);
    await settle();
    const create = button('Создать новую группу');
    act(() => create.focus());
    const now = await focus_before_the_frame(() => create.click());
    expect(now).toBe(document.querySelector('.library-group-form input'));
  });
});
