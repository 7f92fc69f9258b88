// set_account_mode and cleanup_personal_downloads both rewrite the personal
// download folder and its marker; run them strictly one after another, in the
// order they were asked for, whatever became of the one before.
import { invoke } from './bridge';

export type AccountMode = 'personal' | 'service';

let tail: Promise<unknown> = Promise.resolve();
let pending_cleanup = false;

function enqueue<T>(job: () => Promise<T>): Promise<T> {
  const run = tail.then(job);
  // The chain only waits for the job to settle; its failure belongs to its caller.
  tail = run.catch(() => undefined);
  return run;
}

/** A personal clean-up failed and has not succeeded since. */
export function cleanup_pending(): boolean {
  return pending_cleanup;
}

export function set_account_mode_queued(mode: AccountMode, keepLogin = false): Promise<null> {
  return enqueue(async () => {
    if (pending_cleanup) {
      // Personal leftovers must be gone before another mode takes the folder.
      await invoke('cleanup_personal_downloads', {});
      pending_cleanup = false;
    }
    return invoke('set_account_mode', { mode, keepLogin });
  });
}

export function cleanup_personal_queued(): Promise<null> {
  return enqueue(async () => {
    try {
      const answer = await invoke('cleanup_personal_downloads', {});
      pending_cleanup = false;
      return answer;
    } catch (error) {
      pending_cleanup = true;
      throw error;
    }
  });
}

export const account_mode_chain = {
  set_account_mode_queued,
  cleanup_personal_queued,
  cleanup_pending,
};
