import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  install_fake_backend,
  NETWORK_DOWN,
  prepare_shell_global,
  RawAnswer,
  Refusal,
  type FakeBackend,
} from '../../tests/support/fake_backend';
import { invoke, listen, NOT_DONE_TEXT, NOT_REACHED_TEXT, PageError, UNREADABLE_TEXT } from './bridge';
import { error_text } from './errors';

let backend: FakeBackend;
beforeEach(() => {
  backend = install_fake_backend();
});
afterEach(() => backend.uninstall());

describe('invoke', () => {
  it('posts the arguments as JSON to the command address', async () => {
    let seen: unknown;
    backend.handle('list_apps', (args) => {
      seen = args;
      return [];
    });
    const fetchSpy = vi.spyOn(globalThis, 'fetch');
    await invoke('list_apps', { udid: 'abc' });
    expect(seen).toEqual({ udid: 'abc' });
    const [url, init] = fetchSpy.mock.calls[0]!;
    expect(url).toBe('ipc://localhost/list_apps');
    expect(init).toMatchObject({ method: 'POST', headers: { 'Content-Type': 'application/json' } });
  });

  it('leaves absent fields out and sends null fields as null', async () => {
    backend.handle('prepare_downloads', () => null);
    await invoke('prepare_downloads', {
      mode: 'service',
      useSaved: false,
      savedAccount: null,
      expectedAccount: undefined as never,
    });
    expect(backend.calls[0]!.args).toEqual({ mode: 'service', useSaved: false, savedAccount: null });
    expect(Object.keys(backend.calls[0]!.args as object)).not.toContain('expectedAccount');
  });

  const answers: Array<{ why: string; answer: () => unknown; resolves?: unknown; rejects?: unknown }> = [
    { why: 'a 200 answer is the result', answer: () => [{ name: 'idevice_id', available: true }], resolves: [{ name: 'idevice_id', available: true }] },
    { why: 'a null result is a result, not a failure', answer: () => null, resolves: null },
    {
      why: 'an error record passes unchanged',
      answer: () => {
        throw new Refusal({ code: 'busy', message: 'Дождитесь завершения другой операции.' });
      },
      rejects: { code: 'busy', message: 'Дождитесь завершения другой операции.' },
    },
    {
      why: 'library and store commands refuse with a plain text',
      answer: () => {
        throw new Refusal('Библиотека занята');
      },
      rejects: 'Библиотека занята',
    },
  ];

  it.each(answers)('$why', async ({ answer, resolves, rejects }) => {
    backend.handle('list_devices', answer);
    const call = invoke('list_devices', {});
    if (rejects !== undefined) await expect(call).rejects.toEqual(rejects);
    else await expect(call).resolves.toEqual(resolves);
  });

  // Users once read the internal command name in these texts (the library shows plain texts as they are).
  const own_failures = [
    { why: 'an answer that never arrived', answer: () => NETWORK_DOWN, text: NOT_REACHED_TEXT },
    { why: 'an unreadable 200 body', answer: () => new RawAnswer(200, '{oops'), text: UNREADABLE_TEXT },
    { why: 'an unreadable 400 body', answer: () => new RawAnswer(400, ''), text: UNREADABLE_TEXT },
    { why: 'any other status', answer: () => new RawAnswer(500, '{}'), text: NOT_DONE_TEXT },
  ];

  it.each(own_failures)('$why fails with a Russian text that names no command; the console has the name', async ({ answer, text }) => {
    const console_warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    backend.handle('save_library_probe', answer);
    const error = await (invoke as (n: string, a: object) => Promise<unknown>)('save_library_probe', {}).catch((e: unknown) => e);
    expect(error).toBeInstanceOf(PageError);
    expect((error as PageError).message).toBe(text);
    expect(text).not.toMatch(/save_library_probe|[a-z_]{4,}/);
    expect(error_text(error)).toBe(text);
    expect(String(console_warn.mock.calls[0]?.[0])).toContain('save_library_probe');
  });
});

describe('events', () => {
  it('reaches every listener of the event until it unsubscribes', async () => {
    const a: unknown[] = [];
    const b: unknown[] = [];
    const stopA = await listen('installation-progress', (p) => a.push(p));
    await listen('installation-progress', (p) => b.push(p));
    const progress = { bundleId: 'x.y', phase: 'install', percent: 40 };
    backend.emit('installation-progress', progress);
    stopA();
    stopA(); // ending twice is harmless
    backend.emit('installation-progress', { ...progress, percent: 80 });
    backend.emit('catalog-check', { key: 'k', status: 'gone' });
    expect(a).toEqual([progress]);
    expect(b).toEqual([progress, { ...progress, percent: 80 }]);
  });

  it('keeps delivering to the others when one listener throws', async () => {
    const got: unknown[] = [];
    const quiet = vi.spyOn(console, 'error').mockImplementation(() => {});
    await listen('device-connection-changed', () => {
      throw new Error('broken');
    });
    await listen('device-connection-changed', (p) => got.push(p));
    backend.emit('device-connection-changed');
    expect(got).toStrictEqual([undefined]);
    expect(quiet).toHaveBeenCalled();
  });
});

describe('start of the page', () => {
  afterEach(() => {
    prepare_shell_global();
    vi.resetModules();
  });

  const globals: Array<{ why: string; value: unknown; desktop: boolean }> = [
    { why: 'the shell sets its flag', value: { desktop: true, pending: [] }, desktop: true },
    { why: 'a plain browser has no global', value: undefined, desktop: false },
    { why: 'only the boolean true counts', value: { desktop: 'true' }, desktop: false },
    { why: 'a global without the flag is not the shell', value: {}, desktop: false },
  ];

  it.each(globals)('in_desktop: $why', async ({ value, desktop }) => {
    vi.resetModules();
    (window as { __TEZMAR__?: unknown }).__TEZMAR__ = value;
    const bridge = await import('./bridge');
    expect(bridge.in_desktop).toBe(desktop);
  });

  it('takes over delivery and drains what the shell queued before the script ran', async () => {
    vi.resetModules();
    const shell = prepare_shell_global();
    shell.deliver!('app-update-none', null);
    shell.deliver!('app-update-found', '0.15.0');
    const bridge = await import('./bridge');
    expect(shell.pending).toEqual([]);
    const got: unknown[] = [];
    await bridge.listen('app-update-ready', (v) => got.push(v));
    shell.deliver!('app-update-ready', '0.15.0');
    expect(got).toEqual(['0.15.0']);
    expect(shell.pending).toEqual([]);
  });
});
