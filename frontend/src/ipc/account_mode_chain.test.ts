import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { install_fake_backend, Refusal, type FakeBackend } from '../../tests/support/fake_backend';

const CLEANUP_FAILED = { code: 'cleanup', message: 'Не удалось выйти из личного аккаунта. Повторите очистку.' };

let backend: FakeBackend;
let chain: typeof import('./account_mode_chain');

beforeEach(async () => {
  // The chain and its pending mark live for the page's life: start each test on a fresh page.
  vi.resetModules();
  chain = await import('./account_mode_chain');
  backend = install_fake_backend({ set_account_mode: () => null, cleanup_personal_downloads: () => null });
});
afterEach(() => backend.uninstall());

function failing_cleanups(times: number) {
  let left = times;
  backend.handle('cleanup_personal_downloads', () => {
    if (left-- > 0) throw new Refusal(CLEANUP_FAILED);
    return null;
  });
}

describe('account-mode chain', () => {
  it('sends the mode with keepLogin false unless asked', async () => {
    await chain.set_account_mode_queued('personal');
    await chain.set_account_mode_queued('personal', true);
    expect(backend.calls).toEqual([
      { command: 'set_account_mode', args: { mode: 'personal', keepLogin: false } },
      { command: 'set_account_mode', args: { mode: 'personal', keepLogin: true } },
    ]);
  });

  it('marks a failed clean-up pending and repeats it before the next mode change', async () => {
    failing_cleanups(1);
    await expect(chain.cleanup_personal_queued()).rejects.toEqual(CLEANUP_FAILED);
    expect(chain.cleanup_pending()).toBe(true);
    await chain.set_account_mode_queued('service');
    expect(backend.commands()).toEqual(['cleanup_personal_downloads', 'cleanup_personal_downloads', 'set_account_mode']);
    expect(chain.cleanup_pending()).toBe(false);
  });

  it('does not send the mode when the repeated clean-up fails again', async () => {
    failing_cleanups(2);
    await expect(chain.cleanup_personal_queued()).rejects.toEqual(CLEANUP_FAILED);
    await expect(chain.set_account_mode_queued('service')).rejects.toEqual(CLEANUP_FAILED);
    expect(backend.commands()).toEqual(['cleanup_personal_downloads', 'cleanup_personal_downloads']);
    expect(chain.cleanup_pending()).toBe(true);
  });

  it('clears the pending mark after a clean-up that succeeds', async () => {
    failing_cleanups(1);
    await chain.cleanup_personal_queued().catch(() => {});
    await chain.cleanup_personal_queued();
    expect(chain.cleanup_pending()).toBe(false);
  });

  it('runs jobs queued at once strictly one after another, also after a failure', async () => {
    const log: string[] = [];
    const wait = (ms: number) => new Promise((r) => setTimeout(r, ms));
    // The slowest job comes first: were the jobs to overlap, the later ones would end first.
    const delays: Record<string, number> = { personal: 30, service: 10 };
    backend.handle('set_account_mode', async (args) => {
      log.push('start ' + args.mode);
      await wait(delays[args.mode]!);
      log.push('end ' + args.mode);
      if (args.mode === 'personal') throw new Refusal({ code: 'mode', message: 'Неизвестный тип аккаунта.' });
      return null;
    });
    backend.handle('cleanup_personal_downloads', async () => {
      log.push('start cleanup');
      log.push('end cleanup');
      return null;
    });
    const results = await Promise.allSettled([
      chain.set_account_mode_queued('personal'),
      chain.set_account_mode_queued('service'),
      chain.cleanup_personal_queued(),
    ]);
    expect(results.map((r) => r.status)).toEqual(['rejected', 'fulfilled', 'fulfilled']);
    expect(log).toEqual(['start personal', 'end personal', 'start service', 'end service', 'start cleanup', 'end cleanup']);
  });

  it('keeps order: a clean-up asked before a mode change ends before the mode is sent', async () => {
    const log: string[] = [];
    let release!: () => void;
    backend.handle('cleanup_personal_downloads', () => {
      log.push('cleanup start');
      return new Promise((r) => (release = () => r(null))).then(() => {
        log.push('cleanup end');
        return null;
      });
    });
    backend.handle('set_account_mode', () => {
      log.push('mode');
      return null;
    });
    const cleanup = chain.cleanup_personal_queued();
    const mode = chain.set_account_mode_queued('personal');
    await vi.waitFor(() => expect(log).toEqual(['cleanup start']), { timeout: 60_000 });
    release();
    await Promise.all([cleanup, mode]);
    expect(log).toEqual(['cleanup start', 'cleanup end', 'mode']);
  });
});
