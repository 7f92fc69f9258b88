// Which cards of a long grid are drawn: those in the window and a screen on
// each side; the rows above and below are kept as empty room of the same height.

/** Lists up to this many cards are drawn whole. */
export const WINDOW_FROM = 120;

export interface GridGeometry {
  columns: number;
  /** A row's height plus the gap under it. */
  pitch: number;
  /** The top of the grid's first row, from the top of the window (negative once scrolled past). */
  top: number;
  /** The window's height. */
  viewport: number;
}

export interface CardRange {
  /** First card drawn. */
  from: number;
  /** One past the last card drawn. */
  to: number;
  /** Room kept above and below the drawn rows, in pixels. */
  above: number;
  below: number;
}

/** The cards to draw. The range moves a screen at a time, so scrolling within a screen draws nothing new. */
export function card_window(count: number, g: GridGeometry): CardRange {
  const columns = Math.max(1, Math.floor(g.columns));
  const pitch = Math.max(1, g.pitch);
  const rows = Math.ceil(count / columns);
  const screen = Math.max(1, Math.ceil(g.viewport / pitch));
  const firstSeen = Math.floor(Math.max(0, -g.top) / pitch);
  const lastSeen = Math.max(0, Math.ceil((g.viewport - g.top) / pitch));
  const toRow = Math.min(rows, (Math.ceil(lastSeen / screen) + 1) * screen);
  const fromRow = Math.min(Math.max(0, (Math.floor(firstSeen / screen) - 1) * screen), Math.max(0, toRow - 1));
  return {
    from: fromRow * columns,
    to: Math.min(count, toRow * columns),
    above: fromRow * pitch,
    below: Math.max(0, rows - toRow) * pitch,
  };
}
