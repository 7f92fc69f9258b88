import { in_desktop } from './bridge';

/**
 * The address of an app's icon on the back end's icon scheme, with the
 * journal's icon stamp when there is one. A plain browser has no back end to
 * ask, so it gets no address and the tile draws its letter.
 */
export function app_icon_address(bundleId: string, stamp?: string | null, desktop = in_desktop): string | null {
  if (!desktop || bundleId === '') return null;
  // Encoded, so an odd identifier can only ever name a file, never a path or query.
  const path = 'appicon://localhost/' + encodeURIComponent(bundleId);
  return stamp ? `${path}?s=${encodeURIComponent(stamp)}` : path;
}
