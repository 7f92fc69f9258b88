import type { VNode } from 'preact';
import { useState } from 'preact/hooks';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { install_fake_backend, type FakeBackend } from '../../tests/support/fake_backend';
import { mount, unmount_all } from '../../tests/support/render';
import { PeriodPicker } from '../journal/PeriodPicker';
import { GroupMenu } from '../library/GroupMenu';
import { AccountsPanel } from '../signin/AccountsPanel';

// What the browser would draw next: the page's script and its promise callbacks done, and no timer
// or frame yet.
const before_frame = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};

let backend: FakeBackend;
beforeEach(() => {
  backend = install_fake_backend({ history_calendar: () => ({}) });
});
afterEach(() => {
  unmount_all();
  backend.uninstall();
});

function Groups() {
  const [open, setOpen] = useState(false);
  const [value, setValue] = useState('all');
  const options = [
    { value: 'all', name: 'Все', count: 3 },
    { value: 'work', name: 'Работа', count: 1 },
  ];
  return <GroupMenu options={options} value={value} open={open} onOpen={setOpen} onChoose={setValue} />;
}

const never = () => new Promise<never>(() => {});
const popups: Array<{ what: string; draw: () => VNode; opener: string; popup: string }> = [
  {
    what: 'the period picker',
    draw: () => <PeriodPicker preset="all" range={null} today="2026-03-14" onPick={() => {}} />,
    opener: '.h-datebtn',
    popup: '.h-cal',
  },
  { what: "the library's group menu", draw: () => <Groups />, opener: '.qd-ddbtn', popup: '.qd-ddmenu' },
  {
    what: 'the account menu',
    draw: () => (
      <AccountsPanel
        accounts={[{ id: 'a', email: 'a@example.com' }]}
        activeId="a"
        locked={false}
        autoLogout={false}
        onLocked={() => {}}
        onAdd={() => {}}
        onLogout={never}
        filesOf={never}
      />
    ),
    opener: '.qd-plaque',
    popup: '.qd-pop',
  },
];

// A page around the popup, with a bare spot and another control to press.
const page = (popup: VNode) => (
  <main>
    <p id="bare">Текст</p>
    <button id="other">Другая</button>
    {popup}
  </main>
);

// Opened as a press opens it, with nothing after the drawing run yet.
async function open(opener: string): Promise<HTMLElement> {
  const button = document.querySelector<HTMLElement>(opener)!;
  act(() => button.focus());
  button.click();
  await before_frame();
  return button;
}

const press = (el: Element) => {
  el.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, cancelable: true }));
};

describe('a popup and the focus', () => {
  it.each(popups)('$what takes the focus in the drawing that shows it', async ({ draw, opener, popup }) => {
    // The fault: the first focus came in an effect after the frame, which showed the popup with the
    // focus still on its button.
    mount(page(draw()));
    await open(opener);
    const box = document.querySelector(popup)!;
    expect(box).not.toBeNull();
    expect(box.contains(document.activeElement)).toBe(true);
  });

  it.each(popups)('$what closed by a press on a bare spot: its button has the focus in the drawing that closes it, and the press leaves it there', async ({ draw, opener, popup }) => {
    // The fault: the press put the focus on the page's body (and, in the picker, a timer brought it
    // back a frame or more later).
    mount(page(draw()));
    const button = document.querySelector<HTMLElement>(opener)!;
    act(() => button.focus());
    act(() => button.click());
    const bare = document.getElementById('bare')!;
    press(bare);
    await before_frame();
    expect(document.querySelector(popup)).toBeNull();
    expect(document.activeElement).toBe(button);
    const down = new MouseEvent('mousedown', { bubbles: true, cancelable: true });
    bare.dispatchEvent(down);
    expect(down.defaultPrevented).toBe(true);
  });
});
