/** The same phones give the same key, whatever order the tools list them in. */
export function device_set_key(ids: readonly string[]): string {
  return [...ids].sort().join(',');
}

/** Whether the phones must be read again: on request, on a full refresh, or when the set changed. */
export function needs_device_read(
  lastKey: string | null,
  currentKey: string,
  forced: boolean,
  full: boolean,
): boolean {
  return forced || full || lastKey !== currentKey;
}
