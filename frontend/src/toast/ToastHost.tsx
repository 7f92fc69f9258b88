import { useEffect, useLayoutEffect, useReducer, useRef, useState } from 'preact/hooks';
import { use_bottom_cover } from '../shared/bottom_cover';
import { Portal } from '../shared/portal';
import { add_toast_host, is_drawing_host, remove_toast_host, toast_text, watch_toasts } from './toast';

// The toast's distance from the window's bottom edge with no dock drawn there.
const TOAST_BOTTOM = 24;
const ABOVE_DOCK = 8;

/** How far up from the window's bottom edge the toast must sit to leave every drawn dock uncovered. */
function toast_bottom(): number {
  let top = window.innerHeight;
  for (const dock of document.querySelectorAll<HTMLElement>('.qd-dock')) {
    const box = dock.getBoundingClientRect();
    if (box.height === 0 || box.bottom <= 0 || box.top >= window.innerHeight) continue;
    top = Math.min(top, box.top);
  }
  return top >= window.innerHeight ? TOAST_BOTTOM : Math.max(TOAST_BOTTOM, window.innerHeight - top + ABOVE_DOCK);
}

/** Draws the page's toast at the end of the body, outside the page layout, above the page's dock. */
export function ToastHost() {
  const [self] = useState(() => ({}));
  const [, redraw] = useReducer((n: number, _: undefined) => n + 1, 0);
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const stop = watch_toasts(() => redraw(undefined));
    add_toast_host(self);
    return () => {
      stop();
      remove_toast_host(self);
    };
  }, [self]);
  const drawing = is_drawing_host(self);
  const text = toast_text();
  use_bottom_cover(box, 'fixed', drawing);
  // Placed as each text appears, and again while it shows when the page scrolls or the window
  // changes size: a dock at the end of a page scrolled into view sits higher than the window's edge.
  useLayoutEffect(() => {
    if (!drawing || text === '') return;
    const place = () => {
      if (box.current) box.current.style.bottom = `${toast_bottom()}px`;
    };
    place();
    window.addEventListener('scroll', place, { passive: true, capture: true });
    window.addEventListener('resize', place);
    return () => {
      window.removeEventListener('scroll', place, { capture: true });
      window.removeEventListener('resize', place);
    };
  }, [drawing, text]);
  if (!drawing) return null;
  return (
    <Portal into={document.body}>
      <div class="qd-toastbox" role="status" aria-live="polite" ref={box}>
        {text !== '' && <div class="qd-toast">{text}</div>}
      </div>
    </Portal>
  );
}
