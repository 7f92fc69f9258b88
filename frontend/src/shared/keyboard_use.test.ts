import { afterEach, describe, expect, it } from 'vitest';
import { KEYBOARD_CLASS, watch_keyboard_use } from './keyboard_use';

let stop: (() => void) | null = null;
afterEach(() => {
  stop?.();
  stop = null;
});

describe('watch_keyboard_use', () => {
  // The rings showed when a key that moves no focus was pressed alone: WebKitGTK's names for the
  // logo key and the layout switch were not known as such.
  const cases: Array<[string, boolean, KeyboardEventInit]> = [
    ['Tab', true, { key: 'Tab', code: 'Tab' }],
    ['Shift+Tab as WebKitGTK names it', true, { key: 'Unidentified', code: 'Tab', shiftKey: true }],
    ['an arrow', true, { key: 'ArrowDown', code: 'ArrowDown' }],
    ['Shift alone', false, { key: 'Shift', code: 'ShiftLeft', shiftKey: true }],
    ['the logo key alone, as WebKitGTK names it', false, { key: 'Super', code: 'MetaLeft' }],
    ['a layout switch on a key of its own', false, { key: 'GroupNext', code: 'CapsLock' }],
    ['a shortcut held with Control', false, { key: 'c', code: 'KeyC', ctrlKey: true }],
  ];
  it.each(cases)('%s: the page shows the rings: %s', (_why, rings, init) => {
    stop = watch_keyboard_use();
    window.dispatchEvent(new KeyboardEvent('keydown', { ...init, bubbles: true }));
    expect(document.documentElement.classList.contains(KEYBOARD_CLASS)).toBe(rings);
  });

  it('a press of the pointer takes the rings away again', () => {
    stop = watch_keyboard_use();
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Tab', bubbles: true }));
    window.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true }));
    expect(document.documentElement.classList.contains(KEYBOARD_CLASS)).toBe(false);
  });
});
