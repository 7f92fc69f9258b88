import { Component } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { AppCard, type AppCardProps, type CardView } from '../shared/AppCard';
import { card_window, WINDOW_FROM, type CardRange, type GridGeometry } from './card_window';

export interface CardGridProps {
  cards: CardView[];
  icons: Readonly<Record<string, string | null | undefined>>;
  locked?: boolean;
  onToggle(id: string): void;
  onBlocked(id: string): void;
  onSave(id: string): void;
}

type SlotProps = AppCardProps & { index: number; count: number; view: string };

/**
 * The list is drawn again on every answer that arrives (icons, App Store
 * states); a card whose view did not change is left as it is. The page keeps
 * the handlers the same functions. Only the drawn cards are compared.
 */
class CardSlot extends Component<SlotProps> {
  override shouldComponentUpdate(next: SlotProps): boolean {
    const now = this.props;
    return (
      next.view !== now.view ||
      next.icon !== now.icon ||
      next.locked !== now.locked ||
      next.index !== now.index ||
      next.count !== now.count ||
      next.onToggle !== now.onToggle ||
      next.onSave !== now.onSave ||
      next.onBlocked !== now.onBlocked
    );
  }
  override render() {
    const p = this.props;
    return <AppCard card={p.card} icon={p.icon} locked={p.locked} item={{ index: p.index, count: p.count }} onToggle={p.onToggle} onBlocked={p.onBlocked} onSave={p.onSave} />;
  }
}

function slots(props: CardGridProps, from: number, to: number) {
  const { cards } = props;
  const out = [];
  for (let i = from; i < to; i++) {
    const card = cards[i]!;
    out.push(
      <CardSlot
        key={card.id}
        view={JSON.stringify(card)}
        index={i}
        count={cards.length}
        card={card}
        icon={props.icons[card.id] ?? null}
        locked={props.locked}
        onToggle={props.onToggle}
        onBlocked={props.onBlocked}
        onSave={props.onSave}
      />,
    );
  }
  return out;
}

/** The grid of cards: whole when short, else only the rows in and near the window. */
export function CardGrid(props: CardGridProps) {
  if (props.cards.length <= WINDOW_FROM) {
    return (
      <div class="qd-grid" role="list">
        {slots(props, 0, props.cards.length)}
      </div>
    );
  }
  return <WindowedGrid {...props} />;
}

// Until the grid has been laid out once: a card is about 176 px high with a 14 px gap, 156 px wide at least.
function first_guess(): GridGeometry {
  return { columns: Math.max(2, Math.floor(window.innerWidth / 180)), pitch: 190, top: 0, viewport: window.innerHeight };
}

const same = (a: CardRange, b: CardRange) => a.from === b.from && a.to === b.to && a.above === b.above && a.below === b.below;

function WindowedGrid(props: CardGridProps) {
  const count = props.cards.length;
  const grid = useRef<HTMLDivElement>(null);
  const geometry = useRef<GridGeometry>(first_guess());
  const measured = useRef(false);
  const [range, setRange] = useState(() => ({ count, ...card_window(count, geometry.current) }));

  // Geometry is read only where the browser has just laid the page out (the size observer)
  // or scrolled it, never right after the cards changed, which would lay out the page once more.
  const place = useRef(() => {});
  place.current = () => {
    const el = grid.current;
    if (!el || !measured.current) return;
    geometry.current = { ...geometry.current, top: el.getBoundingClientRect().top, viewport: window.innerHeight };
    const next = card_window(count, geometry.current);
    setRange((old) => (old.count === count && same(old, next) ? old : { count, ...next }));
  };

  useEffect(() => {
    const el = grid.current!;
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
    return () => {
      observer.disconnect();
      window.removeEventListener('scroll', onScroll);
      window.removeEventListener('resize', onScroll);
    };
  }, []);

  // Another list (a filter, a search) is placed from the geometry already known until the browser reports.
  const shown = range.count === count ? range : card_window(count, geometry.current);

  return (
    <div
      ref={grid}
      class="qd-grid"
      role="list"
      // A focused card that leaves the drawn rows gives the focus to the grid, where the page
      // stands, so the keyboard goes on from here instead of from the top of the page.
      tabIndex={-1}
      data-focus-window
      style={{ paddingTop: `${shown.above}px`, paddingBottom: `${shown.below}px` }}
    >
      {slots(props, shown.from, shown.to)}
    </div>
  );
}
