// How much of the window's bottom the dock and the toast over it cover, kept in the root's
// `--qd-bottom-cover` for its scroll padding: the page scrolls a control that takes the focus
// into view as if the window ended there, so the control shows whole above them. Without it a
// card reached with Tab stopped at the window's edge, its name and status under the dock.
import type { RefObject } from 'preact';
import { useLayoutEffect } from 'preact/hooks';
import { COVER_PROPERTY } from './cover_property';

// A dock sticks to the bottom edge while the list runs on under it: its own height is what it hides
// wherever it stands, as the observer reports it. A toast is fixed at a height of its own above the
// dock, so where it stands is read from its box.
const reach = {
  sticky: (box: DOMRect) => box.height,
  fixed: (box: DOMRect) => (box.height === 0 ? 0 : window.innerHeight - box.top),
};

// How far up from the window's bottom edge each drawn cover reached when last laid out.
const covers = new Map<HTMLElement, number>();

function publish(): void {
  const cover = Math.max(0, ...covers.values());
  const root = document.documentElement;
  if (cover > 0) root.style.setProperty(COVER_PROPERTY, `${Math.ceil(cover)}px`);
  else root.style.removeProperty(COVER_PROPERTY);
}

/**
 * Counts the element as covering the window's bottom while it is drawn; `drawn` tells a component
 * that draws it only at times when it comes and goes.
 */
export function use_bottom_cover(element: RefObject<HTMLElement>, kind: keyof typeof reach, drawn = true): void {
  useLayoutEffect(() => {
    const el = element.current;
    if (!drawn || !el || typeof ResizeObserver !== 'function') return;
    // Measured when the observer reports, after the browser's own layout: reading the box here,
    // right after a list of thousands of cards went in, would lay the page out an extra time.
    // The dock's box is not read in the report either: WebKit reported a dock drawn in that frame
    // at no size, and reading its box there laid it out at its true size before the report was
    // over, a change to what the observer watches that the page logged as a ResizeObserver loop.
    const observer = new ResizeObserver((entries) => {
      const size = kind === 'sticky' ? entries?.at(-1)?.borderBoxSize?.[0] : undefined;
      covers.set(el, size ? size.blockSize : reach[kind](el.getBoundingClientRect()));
      publish();
    });
    observer.observe(el);
    return () => {
      observer.disconnect();
      covers.delete(el);
      publish();
    };
  }, [element, kind, drawn]);
}
