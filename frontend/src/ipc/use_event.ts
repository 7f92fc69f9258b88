import { useEffect, useRef } from 'preact/hooks';
import { listen } from './bridge';
import type { Events } from './events_map';

/**
 * Listens to a back-end event while the component lives and `enabled` holds.
 * The subscription arrives later than the effect runs; when the component
 * went away meanwhile, the late subscription is ended at once.
 */
export function use_event<K extends keyof Events>(
  event: K,
  handler: (payload: Events[K]) => void,
  enabled = true,
): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    if (!enabled) return;
    let alive = true;
    let unlisten: (() => void) | null = null;
    listen(event, (payload) => {
      if (alive) latest.current(payload);
    }).then(
      (stop) => {
        if (alive) unlisten = stop;
        else stop();
      },
      () => {
        // A failed subscription leaves the screen without live updates; it falls back on reads.
      },
    );
    return () => {
      alive = false;
      unlisten?.();
    };
  }, [event, enabled]);
}
