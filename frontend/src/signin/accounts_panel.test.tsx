import { afterEach, describe, expect, it, vi } from 'vitest';
import { act } from 'preact/test-utils';
import { click, mount, settle } from '../../tests/support/render';
import { AccountsPanel, account_status_line, avatar_hue, avatar_letters, type AccountsPanelProps } from './AccountsPanel';

afterEach(() => vi.useRealTimers());

const ANNA = { id: '10000042', email: 'anna.petrova.long.address@example.com' };

function draw(fields: Partial<AccountsPanelProps> = {}) {
  const calls: string[] = [];
  const props: AccountsPanelProps = {
    accounts: [ANNA],
    activeId: ANNA.id,
    locked: false,
    autoLogout: false,
    keepDownloads: false,
    onLocked: () => calls.push('locked'),
    onAdd: () => calls.push('add'),
    onLogout: async (id, deleteFiles) => {
      calls.push(`logout ${id} ${deleteFiles}`);
      return true;
    },
    filesOf: async () => ({ count: 3, bytes: 1_610_612_736 }),
    onAutoLogoutChange: (value) => calls.push(`auto ${value}`),
    onKeepDownloadsChange: (value) => calls.push(`keep ${value}`),
    ...fields,
  };
  const view = mount(<AccountsPanel {...props} />);
  const q = <T extends Element = HTMLElement>(selector: string) => view.container.querySelector<T & Element>(selector);
  return { view, calls, q };
}

const lines = (address: Element) => [...address.querySelectorAll('.qd-addr-line')].map((line) => line.textContent);

const keydown = (key: string) => act(() => void document.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true })));

describe('account picker', () => {
  it('shows the whole e-mail with its status and opens a menu whose first item takes the focus', () => {
    const { q } = draw({ autoLogout: true });
    const plaque = q<HTMLButtonElement>('.qd-plaque')!;
    expect(plaque.getAttribute('aria-haspopup')).toBe('menu');
    expect(plaque.getAttribute('aria-expanded')).toBe('false');
    expect(lines(q('.qd-plaque .qd-addr')!)).toEqual(['anna.petrova.long.address', '@example.com']);
    expect(q('.qd-meta b')?.getAttribute('title')).toBe(ANNA.email);
    expect(q('.qd-meta small')?.textContent).toBe('Выйдем после установки, если всё получится');
    click(plaque);
    expect(plaque.getAttribute('aria-expanded')).toBe('true');
    expect(q('.qd-pop')?.getAttribute('role')).toBe('menu');
    expect(q('.qd-pop')?.getAttribute('aria-label')).toBe('Аккаунты Apple');
    expect(document.activeElement).toBe(q('.qd-accpick'));
  });

  it('draws a long address as its name and its "@domain" in the plaque and in the menu, whole in both tooltips', () => {
    // It wrapped over three lines in the plaque and four in the menu, breaking inside the name and the domain.
    const long = { id: '7', email: 'anna.petrova.with.a.very.long.local.part.indeed@example.com' };
    const { q } = draw({ accounts: [long], activeId: long.id });
    // The plaque's tooltip is read before the menu opens: the open menu takes it away.
    expect(q('.qd-plaque .qd-addr')!.getAttribute('title')).toBe(long.email);
    click(q('.qd-plaque'));
    for (const where of ['.qd-plaque', '.qd-accpick']) {
      const address = q(`${where} .qd-addr`)!;
      expect(lines(address), where).toEqual(['anna.petrova.with.a.very.long.local.part.indeed', '@example.com']);
    }
    expect(q('.qd-accpick .qd-addr')!.getAttribute('title')).toBe(long.email);
  });

  it('takes the plaque\'s tooltip away while the menu is open', () => {
    // The window showed the plaque's title as its own tooltip, over the menu the click opened.
    const { q } = draw();
    // An empty title shows no tooltip.
    const tips = () => [...document.querySelectorAll('.qd-plaque [title]')].map((e) => e.getAttribute('title')).filter(Boolean);
    click(q('.qd-plaque'));
    expect(tips()).toEqual([]);
    keydown('Escape');
    expect(q('.qd-pop')).toBeNull();
    expect(tips()).toEqual([ANNA.email]);
  });

  it.each([
    ['no "@": one line', 'id-0042', ['id-0042']],
    ['"@" first: one line', '@example.com', ['@example.com']],
    ['the last "@" parts the name from the domain', '"a@b"@example.com', ['"a@b"', '@example.com']],
    ['whole characters, not UTF-16 units', '😀😀😀😀😀😀@x.ru', ['😀😀😀😀😀😀', '@x.ru']],
  ])('address lines: %s', (_why, email, expected) => {
    const { q } = draw({ accounts: [{ id: '1', email }], activeId: '1' });
    expect(lines(q('.qd-plaque .qd-addr')!)).toEqual(expected);
    // The tail that always shows is whole characters too.
    for (const tail of q('.qd-plaque .qd-addr')!.querySelectorAll('.qd-addr-tail')) expect(tail.textContent).not.toMatch(/^[\uDC00-\uDFFF]/);
  });

  it('moves with Up and Down around the items and closes on Escape with the focus back on the plaque', () => {
    const { q } = draw();
    click(q('.qd-plaque'));
    const items = [...document.querySelectorAll<HTMLElement>('.qd-pop [role^="menuitem"]')];
    expect(items.map((i) => i.textContent?.trim())).toEqual([
      'ANanna.petrova.long.address@example.comАктивен',
      'Выйти после установки',
      'Хранить скачанные приложения',
      'Добавить Apple IDТекущий вход заменится',
    ]);
    keydown('ArrowUp');
    expect(document.activeElement).toBe(items[3]);
    keydown('ArrowDown');
    expect(document.activeElement).toBe(items[0]);
    keydown('ArrowDown');
    expect(document.activeElement).toBe(items[1]);
    keydown('Escape');
    expect(q('.qd-pop')).toBeNull();
    expect(document.activeElement).toBe(q('.qd-plaque'));
  });

  it('while locked, only shows the toast for every action, but still opens', () => {
    const { q, calls } = draw({ locked: true });
    click(q('.qd-plaque'));
    expect(q('.qd-pop')).not.toBeNull();
    for (const selector of ['.qd-exit', '.qd-popcheck:nth-of-type(1)', '.qd-addrow']) click(q(selector));
    for (const b of document.querySelectorAll('.qd-popcheck')) click(b);
    expect(calls).toEqual(['locked', 'locked', 'locked', 'locked', 'locked']);
    expect(q('.qd-confirm')).toBeNull();
  });

  it('locks only the keep-downloads toggle while a run view is open', () => {
    const { q, calls } = draw({ keepDownloadsLocked: true });
    click(q('.qd-plaque'));
    const [auto, keep] = [...document.querySelectorAll('.qd-popcheck')];
    click(keep!);
    click(auto!);
    expect(calls).toEqual(['locked', 'auto true']);
  });

  it.each([
    [false, true, 'ticked when downloads are not kept'],
    [true, false, 'unticked when they are kept'],
  ])('the delete box with keepDownloads %s is %s: %s', async (keepDownloads, ticked) => {
    const { q, calls } = draw({ keepDownloads });
    click(q('.qd-plaque'));
    click(q('.qd-exit'));
    await settle();
    expect(q('.qd-confirm')?.getAttribute('aria-label')).toBe('Подтверждение выхода');
    expect(q('.qd-confirm p')?.textContent).toBe('Выйти из anna.petrova.…ss@example.com?');
    expect(q('.qd-box small')?.textContent).toBe('3 приложения · 1,5\u00a0ГБ');
    expect(q<HTMLInputElement>('.qd-box input')?.checked).toBe(ticked);
    expect(document.activeElement?.textContent).toBe('Выйти');
    click(document.activeElement);
    await settle();
    expect(calls).toEqual([`logout 10000042 ${ticked}`]);
    expect(q('.qd-pop')).toBeNull();
  });

  it('asks without a box and keeps the packages when the account saved none, and stays open after a refused logout', async () => {
    const { q, calls } = draw({ filesOf: async () => ({ count: 0, bytes: 0 }), onLogout: async (id, del) => (calls.push(`logout ${id} ${del}`), false) });
    click(q('.qd-plaque'));
    click(q('.qd-exit'));
    await settle();
    expect(q('.qd-box')).toBeNull();
    click(document.activeElement);
    await settle();
    expect(calls).toEqual(['logout 10000042 false']);
    expect(q('.qd-confirm')).not.toBeNull();
    expect(document.activeElement?.textContent).not.toBe('Выходим…');
    click([...document.querySelectorAll('.qd-confirm button')].find((b) => b.textContent === 'Отмена')!);
    expect(q('.qd-confirm')).toBeNull();
    expect(q('.qd-pop')).not.toBeNull();
  });

  it('asks to sign in without an account, and does nothing while checking', () => {
    const { q, calls, view } = draw({ accounts: [], activeId: null, checking: true });
    expect(q('.qd-plaque.empty .qd-meta b')?.textContent).toBe('Войти в Apple ID');
    expect(q('.qd-plaque')?.getAttribute('aria-disabled')).toBe('true');
    expect(q('.qd-meta small')?.textContent).toBe('Проверяем вход…');
    click(q('.qd-plaque'));
    expect(calls).toEqual([]);
    view.unmount();
    const again = draw({ accounts: [], activeId: null });
    expect(again.q('.qd-meta small')?.textContent).toBe('Нужен для скачивания');
    click(again.q('.qd-plaque'));
    expect(again.calls).toEqual(['add']);
  });

  it('closes on a press outside without taking the focus', () => {
    const outside = document.createElement('button');
    document.body.appendChild(outside);
    const { q } = draw();
    click(q('.qd-plaque'));
    act(() => outside.focus());
    act(() => void outside.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true })));
    expect(q('.qd-pop')).toBeNull();
    expect(document.activeElement).toBe(outside);
    outside.remove();
  });
});

describe('avatar and status line', () => {
  it.each([
    ['anna@example.com', 'AN'],
    ['9.lives@example.com', '9L'],
    ['@.', 'ID'],
  ])('letters of %s: %s', (email, letters) => expect(avatar_letters(email)).toBe(letters));

  it('hashes the e-mail into a hue', () => {
    // 7 → (7·31 + 97) mod 360 = 314 → (314·31 + 98) mod 360 = 112
    expect(avatar_hue('ab')).toBe(112);
  });

  it.each([
    [true, false, false, 'Проверяем вход…'],
    [true, true, false, 'Вход выполнен'],
    [false, true, true, 'Выйдем после установки, если всё получится'],
    [false, false, true, 'Нужен для скачивания'],
  ])('checking %s, active %s, auto logout %s: %s', (checking, active, auto, line) => expect(account_status_line(checking, active, auto)).toBe(line));
});

describe('where the focus lands as a part of the menu goes', () => {
  it('an account that leaves the list while its sign-out question holds the focus: an item of the menu, still open', async () => {
    // The fault guarded: the question went with its account and left the focus outside the menu,
    // which closed it.
    const IVAN = { id: '20000077', email: 'ivan@example.com' };
    const { view, q } = draw({ accounts: [ANNA, IVAN] });
    click(q('.qd-plaque'));
    click(q(`.qd-exit[aria-label="Выйти из ${IVAN.email}"]`));
    await settle();
    expect(document.activeElement).toBe(q('.qd-confirm .danger'));
    view.rerender(
      <AccountsPanel
        accounts={[ANNA]}
        activeId={ANNA.id}
        locked={false}
        autoLogout={false}
        keepDownloads={false}
        onLocked={() => {}}
        onAdd={() => {}}
        onLogout={async () => true}
        filesOf={async () => ({ count: 0, bytes: 0 })}
        onAutoLogoutChange={() => {}}
        onKeepDownloadsChange={() => {}}
      />,
    );
    await settle();
    expect(q('.qd-pop')).not.toBeNull();
    expect(document.activeElement!.matches('.qd-pop [role^="menuitem"]')).toBe(true);
  });
});
