import { useRef } from 'preact/hooks';

export const SETTLE_MS = 500;

/**
 * Swallows clicks on a control whose content has just appeared or changed,
 * so a click aimed at what was there a moment ago does not hit the new thing.
 * A hook: the key is what the control currently shows.
 */
export function settle_guard(key: string) {
  const seen = useRef<{ key: string; since: number } | null>(null);
  if (seen.current === null || seen.current.key !== key) {
    seen.current = { key, since: Date.now() };
  }
  const state = seen.current;
  return <A extends unknown[]>(handler: (...args: A) => void) =>
    (...args: A) => {
      if (Date.now() - state.since >= SETTLE_MS) handler(...args);
    };
}
