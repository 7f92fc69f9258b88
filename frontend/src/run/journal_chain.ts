// The run's changes to its journal attempt go out one at a time, in the order
// they were made, so the back end applies them in that order; the downloads
// and installations wait for the chain, so the back end's own item updates
// land after the run's. Journal failures never stop a run.
import { in_desktop, invoke } from '../ipc/bridge';
import type { Progress } from '../journal/commands_map';
import '../journal/commands_map';

export class JournalChain {
  private tail: Promise<void> = Promise.resolve();

  constructor(
    private readonly id: string,
    private readonly desktop: boolean = in_desktop,
  ) {}

  send(bundleId: string | null, change: Progress): void {
    if (!this.desktop) return;
    const { id } = this;
    this.tail = this.tail.then(() =>
      invoke('history_attempt_progress', { id, bundleId, change }).then(
        () => undefined,
        () => undefined,
      ),
    );
  }

  /** Resolves once every change sent so far has been answered. */
  drained(): Promise<void> {
    return this.tail;
  }
}
