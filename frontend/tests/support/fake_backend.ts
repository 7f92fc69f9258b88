// A stand-in for the desktop shell: answers ipc:// commands from handlers and
// pushes events the way the shell does. Used by the unit tests and by the
// browser gallery alike, so both speak exactly the shell's protocol.

import type { ShellGlobal } from '../../src/ipc/bridge';

export type FakeHandler = (args: any) => unknown;

/** Thrown by a handler: the back end answers status 400 with this value. */
export class Refusal {
  constructor(readonly value: unknown) {}
}

/** Returned by a handler: the answer is sent exactly as given. */
export class RawAnswer {
  constructor(
    readonly status: number,
    readonly body: string,
  ) {}
}

/** Returned by a handler: the request never reaches the back end. */
export const NETWORK_DOWN = Symbol('network down');

export interface Call {
  command: string;
  args: unknown;
}

export interface FakeBackend {
  handle(command: string, handler: FakeHandler): void;
  calls: Call[];
  /** performance.now() of each call, by the index in `calls`. */
  times: number[];
  /** [performance.now(), ms] of each stretch the fake itself kept the page's thread busy: a bench takes it out. */
  work: Array<[number, number]>;
  commands(): string[];
  /** Without a payload the handler receives undefined, as from the real shell. */
  emit(name: string, ...payload: [] | [unknown]): void;
  uninstall(): void;
}

/** The global the shell sets before the page's script runs. */
export function prepare_shell_global(): ShellGlobal {
  const shell: ShellGlobal = {
    desktop: true,
    pending: [],
    deliver(name: string, payload: unknown) {
      this.pending!.push([name, payload]);
    },
  };
  window.__TEZMAR__ = shell;
  return shell;
}

const IPC = 'ipc://localhost/';

export function install_fake_backend(handlers: Record<string, FakeHandler> = {}): FakeBackend {
  const table = new Map(Object.entries(handlers));
  const calls: Call[] = [];
  const times: number[] = [];
  const work: Array<[number, number]> = [];
  const original = globalThis.fetch;

  const fake = async (input: RequestInfo | URL, init?: RequestInit): Promise<Response> => {
    const url = typeof input === 'string' ? input : input instanceof URL ? input.href : input.url;
    if (!url.startsWith(IPC)) return original(input, init);
    const command = url.slice(IPC.length);
    const args = init?.body ? JSON.parse(String(init.body)) : undefined;
    calls.push({ command, args });
    times.push(performance.now());
    performance.mark?.(`fake ${command}`);
    const handler = table.get(command);
    if (!handler) {
      return json(400, { code: 'fake_unhandled', message: `Нет обработчика для ${command}` });
    }
    // The handler's own time and the serialising of its answer stand for the back end, not the page.
    const timed = <T>(f: () => T): T => {
      const t0 = performance.now();
      try {
        return f();
      } finally {
        work.push([t0, performance.now() - t0]);
      }
    };
    try {
      const value = await timed(() => handler(args));
      if (value === NETWORK_DOWN) throw new TypeError('Failed to fetch');
      if (value instanceof RawAnswer) return new Response(value.body, { status: value.status });
      return timed(() => json(200, value === undefined ? null : value));
    } catch (error) {
      if (error instanceof TypeError) throw error;
      if (error instanceof Refusal) return json(400, error.value);
      throw error;
    }
  };
  globalThis.fetch = fake as typeof fetch;

  return {
    handle(command, handler) {
      table.set(command, handler);
    },
    calls,
    times,
    work,
    commands: () => calls.map((c) => c.command),
    emit(name, ...payload) {
      window.__TEZMAR__?.deliver?.(name, payload[0]);
    },
    uninstall() {
      globalThis.fetch = original;
    },
  };
}

function json(status: number, value: unknown): Response {
  return new Response(JSON.stringify(value), {
    status,
    headers: { 'Content-Type': 'application/json' },
  });
}
