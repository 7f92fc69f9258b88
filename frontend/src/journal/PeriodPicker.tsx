import { useEffect, useId, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { ChevronDownIcon, ChevronRightIcon } from '../shared/icons';
import { day_key, month_of, NBSP, parse_day, period_label, preset_range, type DayRange } from './dates';
import { CalendarIcon, ChevronLeftIcon } from './icons';
import { load_calendar } from './queries';
import type { CalendarDays } from './records';
import { count_text } from './texts';
import { month_genitive, month_nominative, period_presets, transfer_words, weekday_heads, type Preset } from './vocabulary';

export type PeriodPreset = Preset | 'custom';

export interface PeriodPickerProps {
  preset: PeriodPreset;
  range: DayRange | null;
  today: string;
  onPick(preset: PeriodPreset, range: DayRange | null): void;
}

/** YYYY-MM of the month n months after the given one. */
function shift_month(month: string, n: number): string {
  const [y, m] = month.split('-').map(Number);
  return month_of(day_key(new Date(y!, m! - 1 + n, 1)));
}

export function day_title_of(day: string, counts: [number, number] | undefined): string {
  if (!counts || counts[0] === 0) return 'Переносов нет';
  const text = count_text(counts[0], transfer_words);
  return counts[1] > 0 ? `${text}, ${counts[1]} с проблемами` : text;
}

export function PeriodPicker({ preset, range, today, onPick }: PeriodPickerProps) {
  const [open, setOpen] = useState(false);
  const [first, setFirst] = useState<string | null>(null);
  const [month, setMonth] = useState(() => month_of(range?.to ?? today));
  const [days, setDays] = useState<CalendarDays>({});
  const wrap = useRef<HTMLDivElement>(null);
  const dialog = useRef<HTMLDivElement>(null);

  const buttonId = useId();
  // Closed under a focus, by a pick or a press outside, it hands the focus to its button: the keeper
  // does, in the drawing that closes it, from what the calendar declares. Escape takes the person
  // back to the button itself, as a menu's keys do.
  const close = () => {
    setOpen(false);
    setFirst(null);
  };

  useEffect(() => {
    if (!open) return;
    let current = true;
    setDays({});
    load_calendar(month).then(
      (answer) => current && setDays(answer),
      () => {},
    );
    return () => {
      current = false;
    };
  }, [open, month]);

  // The calendar takes the focus in the drawing that shows it: a frame drawn between would show it
  // with no focus in it.
  useLayoutEffect(() => {
    if (open) dialog.current?.querySelector<HTMLElement>('button[aria-pressed="true"], button')?.focus();
  }, [open]);

  useEffect(() => {
    if (!open) return;
    const press = (event: PointerEvent) => {
      if (wrap.current && !wrap.current.contains(event.target as Node)) close();
    };
    // The focus leaving the picker (Tab or Shift+Tab past its ends, or any focus taken outside it)
    // closes it, as the account menu does: open, it stands over the controls the focus would reach
    // unseen, and a key would press one.
    const leave = (event: FocusEvent) => {
      if (wrap.current && !wrap.current.contains(event.target as Node)) close();
    };
    const key = (event: KeyboardEvent) => {
      if (event.key === 'Escape') {
        event.preventDefault();
        document.getElementById(buttonId)?.focus();
        close();
      }
    };
    document.addEventListener('pointerdown', press);
    document.addEventListener('focusin', leave);
    document.addEventListener('keydown', key);
    return () => {
      document.removeEventListener('pointerdown', press);
      document.removeEventListener('focusin', leave);
      document.removeEventListener('keydown', key);
    };
  }, [open]);

  const pick_day = (day: string) => {
    if (first === null) {
      setFirst(day);
      onPick('custom', { from: day, to: day });
      return;
    }
    const [from, to] = first <= day ? [first, day] : [day, first];
    onPick('custom', { from, to });
    close();
  };

  const [y, m] = month.split('-').map(Number);
  const count = new Date(y!, m!, 0).getDate();
  const lead = (parse_day(`${month}-01`).getDay() + 6) % 7;
  const custom = preset === 'custom' && range;
  const latest = month >= month_of(today);

  return (
    <div class="h-period" ref={wrap}>
      <button
        type="button"
        class="h-datebtn"
        id={buttonId}
        aria-pressed={preset !== 'all'}
        aria-expanded={open}
        onClick={() => (open ? close() : (setFirst(null), setOpen(true)))}
      >
        <CalendarIcon size={15} />
        <span>{period_label(preset, range, today)}</span>
        <ChevronDownIcon size={14} />
      </button>
      {open && (
        <div class="h-cal" role="dialog" aria-label="Выбор дат" ref={dialog} data-focus-popup={`[id="${buttonId}"]`}>
          <div class="h-presets">
            {period_presets.map(([key, label]) => (
              <button
                type="button"
                key={key}
                aria-pressed={preset === key}
                onClick={() => {
                  onPick(key, preset_range(key, today));
                  close();
                }}
              >
                {label}
              </button>
            ))}
          </div>
          <div class="h-calbody">
            <div class="h-calhead">
              <button type="button" aria-label="Предыдущий месяц" onClick={() => setMonth(shift_month(month, -1))}>
                <ChevronLeftIcon size={15} />
              </button>
              <b>{`${month_nominative[m! - 1]}${NBSP}${y}`}</b>
              {/* Unavailable on this month, yet never disabled: a disabled button drops the focus
                  of the Enter that brought it here to the page's body, with no ring anywhere. */}
              <button
                type="button"
                aria-label="Следующий месяц"
                aria-disabled={latest ? 'true' : undefined}
                onClick={() => !latest && setMonth(shift_month(month, 1))}
              >
                <ChevronRightIcon size={15} />
              </button>
            </div>
            <div class="h-g7">
              {weekday_heads.map((head) => (
                <span class="h-wd" key={head}>
                  {head}
                </span>
              ))}
              {Array.from({ length: lead }, (_, i) => (
                <span key={'e' + i} />
              ))}
              {Array.from({ length: count }, (_, i) => {
                const day = `${month}-${String(i + 1).padStart(2, '0')}`;
                const counts = days[day];
                const inside = custom && day >= range.from && day <= range.to;
                const edge = custom && (day === range.from || day === range.to);
                const title = day_title_of(day, counts);
                const cls = 'h-cd' + (inside ? ' in' : '') + (edge ? ' edge' : '') + (day === today ? ' today' : '');
                return (
                  <button
                    type="button"
                    key={day}
                    class={cls}
                    title={title}
                    aria-label={`${i + 1}${NBSP}${month_genitive[m! - 1]}: ${title}`}
                    disabled={day > today}
                    onClick={() => pick_day(day)}
                  >
                    {i + 1}
                    {counts && counts[0] > 0 && (
                      <i class="m" aria-hidden="true" style={{ background: counts[1] > 0 ? 'var(--qd-warn)' : 'var(--qd-muted)' }} />
                    )}
                  </button>
                );
              })}
            </div>
            <div class="h-calhint">
              {first !== null ? (
                <>
                  <span>Нажмите второй день для периода</span>
                  <button type="button" class="qd-lnk" onClick={() => close()}>
                    Готово
                  </button>
                </>
              ) : (
                <>
                  <span>
                    <i class="h-d" style={{ background: 'var(--qd-muted)' }} /> переносы
                  </span>
                  <span>
                    <i class="h-d" style={{ background: 'var(--qd-warn)' }} /> есть проблемы
                  </span>
                </>
              )}
            </div>
          </div>
        </div>
      )}
    </div>
  );
}
