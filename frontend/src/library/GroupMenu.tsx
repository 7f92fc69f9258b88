import type { ComponentChildren } from 'preact';
import { useEffect, useId, useRef } from 'preact/hooks';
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

/** The group drop-down of the library and the catalog: a menu button with radio items. */
export function GroupMenu({ options, value, open, onOpen, onChoose, footer, onDismiss }: GroupMenuProps) {
  const box = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const list = useId();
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
      close();
      button.current?.focus();
    };
    const onPress = (e: PointerEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) close();
    };
    window.addEventListener('keydown', onKey, true);
    document.addEventListener('pointerdown', onPress, true);
    box.current?.querySelector<HTMLElement>('[aria-checked="true"]')?.focus();
    return () => {
      release();
      window.removeEventListener('keydown', onKey, true);
      document.removeEventListener('pointerdown', onPress, true);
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
        ref={button}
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
        <div class="qd-ddmenu" id={list} role="menu" aria-label="Группы" onKeyDown={onListKey}>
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
                  button.current?.focus();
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
