import { useEffect, useState } from 'preact/hooks';

export const MORE_BELOW_PX = 140;

function measure(): boolean {
  const page = document.scrollingElement ?? document.documentElement;
  return page.scrollHeight - page.scrollTop - window.innerHeight > MORE_BELOW_PX;
}

/** Whether a good part of the page still lies below the window (a hook; false while inactive). */
export function more_below(active: boolean): boolean {
  const [below, setBelow] = useState(false);
  useEffect(() => {
    if (!active) {
      setBelow(false);
      return;
    }
    // Measured and set in the frame after a report, never during it: what the state redraws
    // changed the body's size while the observer was still reporting it, and WebKit logged a
    // ResizeObserver loop (the sign-in dialog opening in a small window beside two phones).
    let frame = 0;
    const update = () => {
      if (frame !== 0) return;
      frame = requestAnimationFrame(() => {
        frame = 0;
        setBelow(measure());
      });
    };
    // The page's height is read only once the browser has laid the page out: the observer
    // reports the body's first size after layout. Reading it here, right after a list of
    // thousands of cards went in, made the browser lay the whole page out an extra time.
    const observer = typeof ResizeObserver === 'function' ? new ResizeObserver(update) : null;
    if (observer) observer.observe(document.body);
    else update();
    window.addEventListener('scroll', update, { passive: true });
    window.addEventListener('resize', update);
    return () => {
      cancelAnimationFrame(frame);
      observer?.disconnect();
      window.removeEventListener('scroll', update);
      window.removeEventListener('resize', update);
    };
  }, [active]);
  return active && below;
}
