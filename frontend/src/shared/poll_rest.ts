// A poll that asks again on every beat while its answers change, and ever less often while they
// change nothing: a download standing still or a journal with no news costs a question every few
// seconds instead of one or two a second. The first changed answer brings the full beat back.

export class PollRest {
  private every = 1;

  /** `most`: the longest wait, in beats. */
  constructor(private readonly most: number) {}

  /** How many beats after the last question the next one is due. */
  wait(): number {
    return this.every;
  }

  /** What the answer to the last question brought. */
  answered(changed: boolean): void {
    this.every = changed ? 1 : Math.min(this.every * 2, this.most);
  }
}

/**
 * Asks every `beatMs`, resting as a `PollRest` of `most` beats says. Each question has one timer
 * of its own, set for the whole wait: a poll that ticked every beat to learn it was not due woke
 * the page a dozen times for each question it asked while resting. `ask` is handed the function
 * to report its answer with (an answer that never comes leaves the wait as it was) and says
 * whether it asked; one that did not is tried again a beat later. The first question comes
 * `firstAfterMs` after the start. Answers the function that stops the poll.
 */
export function start_resting_poll(
  beatMs: number,
  most: number,
  ask: (answered: (changed: boolean) => void) => boolean,
  firstAfterMs = beatMs,
): () => void {
  const rest = new PollRest(most);
  let timer: ReturnType<typeof setTimeout> | null = null;
  let stopped = false;
  let askedAt = 0;

  const at = (time: number) => {
    if (timer !== null) clearTimeout(timer);
    timer = setTimeout(beat, Math.max(0, time - Date.now()));
  };
  const answered = (changed: boolean) => {
    if (stopped) return;
    const before = rest.wait();
    rest.answered(changed);
    // The wait counts from the latest question, as it did when every beat ticked.
    if (timer !== null && rest.wait() !== before) at(askedAt + rest.wait() * beatMs);
  };
  const beat = () => {
    timer = null;
    const before = askedAt;
    askedAt = Date.now();
    const asked = ask(answered);
    if (stopped) return;
    if (asked) return at(askedAt + rest.wait() * beatMs);
    askedAt = before;
    at(Date.now() + beatMs);
  };
  at(Date.now() + firstAfterMs);
  return () => {
    stopped = true;
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };
}
