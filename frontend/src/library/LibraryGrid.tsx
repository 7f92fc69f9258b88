import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { card_window, WINDOW_FROM, type CardRange, type GridGeometry } from '../transfer/card_window';

export interface LibraryGridProps {
  count: number;
  /** The card at `index` of the list; called only for the cards drawn. */
  card(index: number): ComponentChildren;
}

// The grid's own declaration for the keeper: a card that goes (its app deleted from its details)
// hands the focus to the card after it, else the one before; an emptied grid, to the page's heading.
const THEN = '.qd-grid .qd-info';

/**
 * The library's grid: whole when short, else only the rows in and near the window, so a visit, a
 * search or a group switch builds (and decodes the icons of) the cards a person can see, whatever
 * the library holds.
 */
export function LibraryGrid(props: LibraryGridProps) {
  if (props.count <= WINDOW_FROM) {
    const cards = [];
    for (let i = 0; i < props.count; i++) cards.push(props.card(i));
    return (
      <div class="qd-grid" role="list" data-focus-then={THEN}>
        {cards}
      </div>
    );
  }
  return <WindowedGrid {...props} />;
}

// Until the grid has been laid out once: a card is about 176 px high with a 14 px gap, 156 px wide at least.
function first_guess(): GridGeometry {
  return { columns: Math.max(2, Math.floor(window.innerWidth / 180)), pitch: 190, top: 0, viewport: window.innerHeight };
}

// The box the grid scrolls in: a dialog's own (the library picker), else the window.
function scroller_of(el: HTMLElement): HTMLElement | null {
  for (let at = el.parentElement; at && at !== document.body && at !== document.documentElement; at = at.parentElement) {
    const overflow = getComputedStyle(at).overflowY;
    if (overflow === 'auto' || overflow === 'scroll') return at;
  }
  return null;
}

const same = (a: CardRange, b: CardRange) => a.from === b.from && a.to === b.to && a.above === b.above && a.below === b.below;

function WindowedGrid({ count, card }: LibraryGridProps) {
  const grid = useRef<HTMLDivElement>(null);
  const geometry = useRef<GridGeometry>(first_guess());
  const measured = useRef(false);
  const focused = useRef<number | null>(null);
  const scroller = useRef<HTMLElement | null>(null);
  const [range, setRange] = useState(() => ({ count, ...card_window(count, geometry.current) }));

  // Geometry is read only where the browser has just laid the page out (the size observer) or
  // scrolled it, never right after the cards changed, which would lay the page out once more.
  const place = useRef(() => {});
  place.current = () => {
    const el = grid.current;
    if (!el || !measured.current) return;
    // The part of the window the grid can show in: the window, or the box it scrolls in cut to the window.
    let bandTop = 0;
    let bandBottom = window.innerHeight;
    if (scroller.current) {
      const box = scroller.current.getBoundingClientRect();
      bandTop = Math.max(0, box.top);
      bandBottom = Math.min(bandBottom, box.bottom);
    }
    geometry.current = { ...geometry.current, top: el.getBoundingClientRect().top - bandTop, viewport: Math.max(0, bandBottom - bandTop) };
    const next = card_window(count, geometry.current);
    // A focused card about to leave hands the focus to the grid, without moving the page: the
    // keyboard goes on from here rather than from the top of the page, and the window stays where
    // the person scrolled it.
    if (focused.current !== null && (focused.current < next.from || focused.current >= next.to) && el.contains(document.activeElement)) {
      el.focus({ preventScroll: true });
    }
    setRange((old) => (old.count === count && same(old, next) ? old : { count, ...next }));
  };

  useEffect(() => {
    const el = grid.current!;
    const box = scroller_of(el);
    scroller.current = box;
    const measure = () => {
      const style = getComputedStyle(el);
      const columns = style.gridTemplateColumns.split(' ').filter((t) => t !== '').length;
      const gap = parseFloat(style.rowGap) || 0;
      const height = el.clientHeight - (parseFloat(style.paddingTop) || 0) - (parseFloat(style.paddingBottom) || 0);
      const rows = columns > 0 ? Math.ceil(el.childElementCount / columns) : 0;
      if (rows > 0 && height > 0) {
        const pitch = (height + gap) / rows;
        const known = geometry.current;
        // Rows differ a little in height: a pitch that barely moved is kept, so the room does not wobble.
        if (!measured.current || columns !== known.columns || Math.abs(pitch - known.pitch) > 1) geometry.current = { ...known, columns, pitch };
        measured.current = true;
      }
      place.current();
    };
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    const onScroll = () => place.current();
    window.addEventListener('scroll', onScroll, { passive: true });
    window.addEventListener('resize', onScroll);
    box?.addEventListener('scroll', onScroll, { passive: true });
    return () => {
      observer.disconnect();
      box?.removeEventListener('scroll', onScroll);
      window.removeEventListener('scroll', onScroll);
      window.removeEventListener('resize', onScroll);
    };
  }, []);

  // Another list (a search, a group) is placed from the geometry already known until the browser reports.
  const shown = range.count === count ? range : card_window(count, geometry.current);
  const cards = [];
  for (let i = shown.from; i < shown.to; i++) cards.push(card(i));

  return (
    <div
      ref={grid}
      class="qd-grid"
      role="list"
      tabIndex={-1}
      data-focus-then={THEN}
      style={{ paddingTop: `${shown.above}px`, paddingBottom: `${shown.below}px` }}
      onFocusIn={(e) => {
        const item = (e.target as Element).closest('[aria-posinset]');
        focused.current = item ? Number(item.getAttribute('aria-posinset')) - 1 : null;
      }}
      onFocusOut={(e) => {
        if (!grid.current?.contains(e.relatedTarget as Node | null)) focused.current = null;
      }}
    >
      {cards}
    </div>
  );
}
