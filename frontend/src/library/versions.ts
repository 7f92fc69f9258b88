import type { LibraryVersion } from '../ipc/records';

/** The current UTC time as the library writes it: ISO 8601 with milliseconds and "Z". */
export const now_text = (): string => new Date().toISOString();

export const VERSIONS_KEPT = 50;

/** 1 to 20 ASCII digits, not all zeros. */
export function is_version_id(text: string | null | undefined): text is string {
  return typeof text === 'string' && /^[0-9]{1,20}$/.test(text) && /[1-9]/.test(text);
}

/** The known versions with the sightings merged in, greatest id first, at most 50. */
export function merge_versions(known: readonly LibraryVersion[], sightings: readonly LibraryVersion[]): LibraryVersion[] {
  const index = new Map<string, LibraryVersion>();
  for (const entry of known) index.set(entry.externalVersionId, entry);
  for (const sighting of sightings) {
    if (!is_version_id(sighting.externalVersionId)) continue;
    const id = sighting.externalVersionId.replace(/^0+/, '');
    const old = index.get(id);
    index.set(id, {
      externalVersionId: id,
      version: sighting.version.trim() || old?.version || '',
      seenAt: old && old.seenAt > sighting.seenAt ? old.seenAt : sighting.seenAt,
    });
  }
  // Ids carry no leading zeros, so longer is larger and equal lengths compare as text.
  return [...index.values()]
    .sort((a, b) =>
      a.externalVersionId.length !== b.externalVersionId.length
        ? b.externalVersionId.length - a.externalVersionId.length
        : a.externalVersionId < b.externalVersionId
          ? 1
          : a.externalVersionId > b.externalVersionId
            ? -1
            : 0,
    )
    .slice(0, VERSIONS_KEPT);
}
