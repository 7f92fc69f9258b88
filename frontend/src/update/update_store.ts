// The page-wide update state, fed by the back end's update events. Started by
// its first reader, inside the desktop only; no timer: after the first read it
// changes through events, the reads that follow "ready" and "policy", and
// retry_update.
import { useEffect, useReducer } from 'preact/hooks';
import { in_desktop, listen } from '../ipc/bridge';
import { app_update_retry, app_update_state } from '../ipc/commands';
import type { Events } from '../ipc/events_map';
import type { UpdateState } from '../ipc/records';

export interface UpdateValue {
  found: string | null;
  ready: string | null;
  downloaded: number;
  total: number | null;
  failed: boolean;
  required: boolean;
  enabled: boolean;
  noRelease: boolean;
}

export const INITIAL_UPDATE: UpdateValue = {
  found: null,
  ready: null,
  downloaded: 0,
  total: null,
  failed: false,
  required: false,
  enabled: true,
  noRelease: false,
};

let value: UpdateValue = { ...INITIAL_UPDATE };
const subscribers = new Set<() => void>();
let started = false;
let stops: Array<() => void> = [];

export function update_value(): UpdateValue {
  return value;
}

function merge(change: Partial<UpdateValue>): void {
  value = { ...value, ...change };
  for (const subscriber of [...subscribers]) subscriber();
}

/** What a read of the back end's state merges. */
export function merged_state(state: UpdateState): Partial<UpdateValue> {
  return {
    found: state.found ?? state.version ?? null,
    ready: state.version ?? null,
    downloaded: state.downloaded ?? 0,
    total: state.total ?? null,
    failed: state.failed,
    required: state.required,
    enabled: state.enabled,
    noRelease: state.noRelease,
  };
}

function read_again(): Promise<void> {
  return app_update_state().then(
    (state) => merge(merged_state(state)),
    () => {
      // A failed read leaves the store as it is.
    },
  );
}

type Merges = { [K in keyof Events]?: (payload: Events[K]) => void };

const EVENTS: Merges = {
  'app-update-found': (version) => merge({ found: version, downloaded: 0, total: null, failed: false, noRelease: false }),
  'app-update-progress': (p) => merge({ found: p.version, downloaded: p.downloaded, total: p.total }),
  'app-update-failed': (version) => merge({ found: version, failed: true }),
  'app-update-check-failed': () => merge({ failed: true }),
  'app-update-none': () => merge({ noRelease: true, failed: false }),
  'app-update-ready': (version) => {
    merge({ found: version, ready: version, failed: false });
    void read_again();
  },
  'app-update-policy': (required) => {
    merge({ required });
    void read_again();
  },
  'app-update-withdrawn': () => merge({ found: null, ready: null, downloaded: 0, total: null, failed: false }),
};

/** Starts the store once per page, inside the desktop only. Resolves when the first read is merged. */
export function start_update_store(): Promise<void> | null {
  if (started || !in_desktop) return null;
  started = true;
  const subscriptions = (Object.keys(EVENTS) as Array<keyof Events>).map((event) =>
    // Never ended: the store lives as long as the page.
    listen(event, EVENTS[event] as (payload: unknown) => void).then(
      (stop) => void stops.push(stop),
      () => undefined,
    ),
  );
  return Promise.all(subscriptions).then(read_again);
}

/** The store's value, redrawn on each change; the first reader starts the store. */
export function use_update(): UpdateValue {
  const [, redraw] = useReducer((n: number, _: undefined) => n + 1, 0);
  const drawn = value;
  useEffect(() => {
    const subscriber = () => redraw(undefined);
    subscribers.add(subscriber);
    // A change between drawing and subscribing would otherwise go unseen.
    if (value !== drawn) redraw(undefined);
    start_update_store();
    return () => {
      subscribers.delete(subscriber);
    };
  }, []);
  return value;
}

export function retry_update(): Promise<void> {
  merge({ failed: false, noRelease: false, downloaded: 0, total: null });
  return app_update_retry().then(
    () => undefined,
    () => merge({ failed: true }),
  );
}

export interface UpdateGate {
  required: boolean;
  selfUpdate: boolean;
}

/** Whether a transfer may start: asked of the back end each time. */
export async function update_gate(): Promise<UpdateGate> {
  if (!in_desktop) return { required: false, selfUpdate: true };
  let state: UpdateState | null = null;
  try {
    state = await app_update_state();
  } catch {
    // No answer counts as nothing required.
  }
  return { required: state?.required === true, selfUpdate: state?.enabled !== false };
}

/** A fresh page for tests: the store forgets its value, its readers and that it started. */
export function reset_update_store(): void {
  value = { ...INITIAL_UPDATE };
  subscribers.clear();
  started = false;
  for (const stop of stops) stop();
  stops = [];
}
