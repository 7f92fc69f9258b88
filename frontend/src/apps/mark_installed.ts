interface SourceApp {
  bundleId: string;
  version: string;
}

interface TargetApp {
  bundleId: string;
  version: string;
  isPlaceholder: boolean;
  isDemoted: boolean;
}

export type Marked<T> = T & { installed: boolean | null; differentVersion: boolean };

/**
 * Marks which source apps the target already holds. A placeholder or an
 * offloaded app on the target is only an icon, so it does not count.
 * With the target's list unknown (null) nothing can be said: installed is null.
 */
export function mark_installed<T extends SourceApp>(
  source: readonly T[],
  target: readonly TargetApp[] | null,
): Array<Marked<T>> {
  if (target === null) {
    return source.map((app) => ({ ...app, installed: null, differentVersion: false }));
  }
  const present = new Map<string, TargetApp>();
  for (const app of target) {
    if (app.isPlaceholder || app.isDemoted) continue;
    if (!present.has(app.bundleId)) present.set(app.bundleId, app);
  }
  return source.map((app) => {
    const there = present.get(app.bundleId);
    return {
      ...app,
      installed: there !== undefined,
      differentVersion: there !== undefined && there.version !== app.version,
    };
  });
}
