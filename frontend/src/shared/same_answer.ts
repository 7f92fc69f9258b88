// The back end answers a poll with a new object each time even when nothing changed; keeping the
// one already shown lets Preact skip the render, so a page with no news does no work and writes
// nothing (the decorative loops rest only once the page stops changing).

/** Whether two answers read from JSON hold the same values (key order aside). */
export function same_answer(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  if (Array.isArray(a)) {
    const other = b as readonly unknown[];
    return a.length === other.length && a.every((item, i) => same_answer(item, other[i]));
  }
  const left = a as Record<string, unknown>;
  const right = b as Record<string, unknown>;
  const keys = Object.keys(left).filter((k) => left[k] !== undefined);
  if (keys.length !== Object.keys(right).filter((k) => right[k] !== undefined).length) return false;
  return keys.every((k) => Object.prototype.hasOwnProperty.call(right, k) && same_answer(left[k], right[k]));
}

/** The answer to show: the one shown when it holds the same values, so nothing draws again. */
export function keep_same<T>(shown: T, answer: T): T {
  return same_answer(shown, answer) ? shown : answer;
}
