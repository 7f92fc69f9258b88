// The library as this program last answered it, kept between visits of the
// library page: a large library is tens of megabytes, and reading it again on
// every visit cost seconds. Every library command answers the whole library,
// so each answer is taken as the library from then on.
//
// The library commands run one at a time and are answered in the order they
// were sent, so the answer to a later call is never older than an earlier
// one's; an answer that arrives after a later call's is not taken. A command
// that failed may have met a change of another copy of the program (the
// library was busy, or read again and refused): the library is read afresh
// on the next visit.
import type { LibraryData } from '../ipc/records';

type Listener = (data: LibraryData) => void;

let held: LibraryData | null = null;
let sent = 0;
let taken = 0;
const listeners = new Set<Listener>();

/** The library last answered, or null when it must be read (never read, or a command failed since). */
export function held_library(): LibraryData | null {
  return held;
}

/** Calls `listener` with every newer library a command answers; returns the unsubscribe. */
export function watch_library(listener: Listener): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

/** Runs one library command and keeps its answer, unless a later call has been answered already. */
export function through_store<T extends LibraryData | null>(call: () => Promise<T>): Promise<T> {
  const number = ++sent;
  return call().then(
    (answer) => {
      if (answer !== null && number > taken) {
        taken = number;
        held = answer;
        for (const listener of [...listeners]) listener(answer);
      }
      return answer;
    },
    (failure: unknown) => {
      if (number > taken) held = null;
      throw failure;
    },
  );
}

/** Forgets the library held, as a new start of the page would (tests). */
export function forget_library(): void {
  held = null;
  sent = 0;
  taken = 0;
  listeners.clear();
}
