// Whether the person is using the keyboard, as a class on the root that the focus rings follow.
//
// WebKitGTK decides `:focus-visible` for a focus that a script moves (the dialogs' Tab, the focus
// given back on Escape, a menu's arrows) from how the focus last moved on its own: once a click
// moved it, every later scripted move stays unmarked, whatever keys were pressed since. The ring
// rules therefore draw for `:focus-visible` or for `:focus` under this class, which a key press
// sets and the next press of a pointer clears.

export const KEYBOARD_CLASS = 'qd-keys';

// A modifier alone, or a shortcut held with one, moves no focus the person is following; nor does
// a key that switches the keyboard's layout. WebKitGTK names the logo key "Super" (or "Hyper"),
// and a layout switch on a key of its own (often Caps Lock) "GroupNext" and the like.
const LONE_KEYS = new Set([
  'Control',
  'Shift',
  'Alt',
  'Meta',
  'AltGraph',
  'CapsLock',
  'OS',
  'Super',
  'Hyper',
  'GroupNext',
  'GroupPrevious',
  'GroupFirst',
  'GroupLast',
]);

/** Follows the keyboard and the pointer for the page's life; returns the function that stops it. */
export function watch_keyboard_use(root: HTMLElement = document.documentElement): () => void {
  const onKey = (e: KeyboardEvent) => {
    if (e.ctrlKey || e.metaKey || e.altKey || LONE_KEYS.has(e.key)) return;
    root.classList.add(KEYBOARD_CLASS);
  };
  const onPointer = () => root.classList.remove(KEYBOARD_CLASS);
  // Capturing on the window, installed before any dialog: a dialog's own capturing handler stops
  // Escape from reaching anything after it.
  window.addEventListener('keydown', onKey, true);
  window.addEventListener('pointerdown', onPointer, true);
  return () => {
    window.removeEventListener('keydown', onKey, true);
    window.removeEventListener('pointerdown', onPointer, true);
    root.classList.remove(KEYBOARD_CLASS);
  };
}
