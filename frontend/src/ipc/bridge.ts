// The page's only doors to the back end: commands over ipc:// and events the
// shell pushes through window.__TEZMAR__. Components never call fetch.
import type { Commands } from './commands_map';
import type { Events } from './events_map';

export interface ShellGlobal {
  desktop?: boolean;
  /** The web view paints every frame on the CPU (no GPU): the page's loops draw fewer frames. */
  cpuDrawing?: boolean;
  pending?: Array<[string, unknown]>;
  deliver?: (name: string, payload: unknown) => void;
}

declare global {
  interface Window {
    __TEZMAR__?: ShellGlobal;
  }
}

/** True inside the desktop shell, which sets its global before our script runs. Read once. */
export const in_desktop: boolean =
  typeof window !== 'undefined' && window.__TEZMAR__?.desktop === true;

const IPC_BASE = 'ipc://localhost/';

/**
 * A failure the page raises itself. Its message is shown to the user as it is
 * (the library screens show plain texts unchanged), so it never names the
 * internal command; `detail` keeps that for the console.
 */
export class PageError extends Error {
  constructor(
    message: string,
    readonly detail: string,
  ) {
    super(message);
    this.name = 'PageError';
  }
}

export const NOT_REACHED_TEXT = 'Программа не ответила. Попробуйте ещё раз.';
export const UNREADABLE_TEXT = 'Программа прислала нечитаемый ответ. Попробуйте ещё раз.';
export const NOT_DONE_TEXT = 'Программа не выполнила операцию. Попробуйте ещё раз.';

function page_error(message: string, detail: string): PageError {
  console.warn(detail);
  return new PageError(message, detail);
}

/**
 * Calls a back-end command. Resolves with its JSON answer; rejects with the
 * back end's error value unchanged (an error record or a plain text), or with
 * a PageError when the answer never arrived or could not be read.
 */
export async function invoke<K extends keyof Commands>(
  command: K,
  args: Commands[K]['args'],
): Promise<Commands[K]['result']> {
  const name = String(command);
  let response: Response;
  let body: string;
  try {
    response = await fetch(IPC_BASE + name, {
      method: 'POST',
      body: JSON.stringify(args ?? {}),
      headers: { 'Content-Type': 'application/json' },
    });
    body = await response.text();
  } catch {
    throw page_error(NOT_REACHED_TEXT, `command ${name}: the request did not reach the program`);
  }
  if (response.status !== 200 && response.status !== 400) {
    throw page_error(NOT_DONE_TEXT, `command ${name}: answer status ${response.status}`);
  }
  let value: unknown;
  try {
    value = JSON.parse(body);
  } catch {
    throw page_error(UNREADABLE_TEXT, `command ${name}: unreadable answer`);
  }
  if (response.status === 400) throw value;
  return value as Commands[K]['result'];
}

type Handler = (payload: unknown) => void;
const handlers = new Map<string, Set<Handler>>();

function dispatch(name: string, payload: unknown): void {
  const set = handlers.get(name);
  if (!set) return;
  // A copy, so a handler that unsubscribes does not disturb this delivery.
  for (const handler of [...set]) {
    try {
      handler(payload);
    } catch (error) {
      // One broken listener must not keep the event from the others.
      console.error(`event ${name}:`, error);
    }
  }
}

if (in_desktop) {
  const shell = window.__TEZMAR__!;
  const pending = shell.pending ?? [];
  shell.pending = [];
  shell.deliver = dispatch;
  for (const [name, payload] of pending) dispatch(name, payload);
}

/**
 * Subscribes to a back-end event. The subscription arrives asynchronously,
 * as the shell's does; the promise yields the function that ends it.
 */
export function listen<K extends keyof Events>(
  event: K,
  handler: (payload: Events[K]) => void,
): Promise<() => void> {
  const name = String(event);
  const entry: Handler = (payload) => handler(payload as Events[K]);
  let set = handlers.get(name);
  if (!set) {
    set = new Set();
    handlers.set(name, set);
  }
  set.add(entry);
  const unlisten = () => {
    const current = handlers.get(name);
    current?.delete(entry);
    if (current && current.size === 0) handlers.delete(name);
  };
  return Promise.resolve(unlisten);
}
