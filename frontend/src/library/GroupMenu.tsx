import type { ComponentChildren } from 'preact';
import { useEffect, useId, useLayoutEffect, useRef } from 'preact/hooks';
import { hold_escape } from '../shared/dialog_keys';
import { CheckIcon, ChevronDownIcon } from '../shared/icons';

export interface GroupOption {
  value: string;
  name: string;
  count: number;
}

export interface GroupMenuProps {
  options: readonly GroupOption[];
  value: string;
  open: boolean;
  onOpen(open: boolean): void;
  onChoose(value: string): void;
  /** Drawn under the options (the library's "Новая группа"). */
  footer?: ComponentChildren;
  /** Called when the menu closes by Escape or a press outside, besides onOpen(false). */
  onDismiss?(): void;
}

/** The least room between the open menu and the window's sides. */
const MENU_MARGIN = 8;

/** The group drop-down of the library and the catalog: a menu button with radio items. */
export function GroupMenu({ options, value, open, onOpen, onChoose, footer, onDismiss }: GroupMenuProps) {
  const box = useRef<HTMLDivElement>(null);
  const list = useId();
  const opener = useId();
  const current = options.find((o) => o.value === value) ?? options[0]!;

  const latest = useRef({ onOpen, onDismiss });
  latest.current = { onOpen, onDismiss };

  useEffect(() => {
    if (!open) return;
    const release = hold_escape();
    const close = () => {
      latest.current.onOpen(false);
      latest.current.onDismiss?.();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      // Caught before others: the page or a dialog under the menu must not react too.
      e.preventDefault();
      e.stopImmediatePropagation();
      document.getElementById(opener)?.focus();
      close();
    };
    const onPress = (e: PointerEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) close();
    };
    window.addEventListener('keydown', onKey, true);
    document.addEventListener('pointerdown', onPress, true);
    return () => {
      release();
      window.removeEventListener('keydown', onKey, true);
      document.removeEventListener('pointerdown', onPress, true);
    };
  }, [open]);

  // The menu takes the focus in the drawing that shows it: a frame drawn between would show it with
  // no focus in it.
  useLayoutEffect(() => {
    if (open) box.current?.querySelector<HTMLElement>('[aria-checked="true"]')?.focus();
  }, [open]);

  // The menu opens under its button, from the button's left edge (or its right one in a narrow
  // container), and grows with what it holds, the library's new-group form included: where the
  // button stands near the window's right edge, the menu is moved back inside the window, as far as
  // it must and no further, whenever its size or the window's changes.
  const menu = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const el = menu.current;
    if (!open || !el) return;
    const place = () => {
      el.style.translate = '';
      const box = el.getBoundingClientRect();
      const right = document.documentElement.clientWidth - MENU_MARGIN;
      let shift = Math.min(0, right - box.right);
      if (box.left + shift < MENU_MARGIN) shift = MENU_MARGIN - box.left;
      if (shift !== 0) el.style.translate = `${Math.round(shift)}px 0`;
    };
    place();
    const observer = typeof ResizeObserver === 'function' ? new ResizeObserver(place) : null;
    observer?.observe(el);
    window.addEventListener('resize', place);
    return () => {
      observer?.disconnect();
      window.removeEventListener('resize', place);
    };
  }, [open]);

  const onListKey = (e: KeyboardEvent) => {
    if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
    e.preventDefault();
    const items = [...(box.current?.querySelectorAll<HTMLElement>('[role="menuitemradio"]') ?? [])];
    const at = items.indexOf(document.activeElement as HTMLElement);
    const next = e.key === 'ArrowDown' ? (at + 1) % items.length : (at - 1 + items.length) % items.length;
    items[next]?.focus();
  };

  return (
    <div class="qd-dd" ref={box}>
      <button
        id={opener}
        type="button"
        class={open ? 'qd-ddbtn on' : 'qd-ddbtn'}
        aria-haspopup="menu"
        aria-expanded={open}
        aria-controls={open ? list : undefined}
        onClick={() => onOpen(!open)}
      >
        <span class="qd-ddname">{current.name}</span>
        <span class="qd-ddcount">{current.count}</span>
        <ChevronDownIcon size={14} />
      </button>
      {open && (
        // Closed under a focus, by a choice or a press outside, it hands the focus to its button:
        // the keeper does, in the drawing that closes it. Escape takes the person back to the button
        // itself, as a menu's keys do.
        <div ref={menu} class="qd-ddmenu" id={list} role="menu" aria-label="Группы" onKeyDown={onListKey} data-focus-popup={`[id="${opener}"]`}>
          {options.map((o) => {
            const on = o.value === value;
            return (
              <button
                type="button"
                role="menuitemradio"
                aria-checked={on}
                key={o.value}
                class={on ? 'qd-ddopt on' : 'qd-ddopt'}
                onClick={() => {
                  onChoose(o.value);
                  onOpen(false);
                }}
              >
                <span class="qd-ddname">{o.name}</span>
                <span class="qd-ddcount">{o.count}</span>
                <span class="qd-ddcheck">{on && <CheckIcon size={14} />}</span>
              </button>
            );
          })}
          {footer}
        </div>
      )}
    </div>
  );
}
