// The page's only persistent state: three keys of the web view's local
// storage. Storage can be full or switched off; neither reaches the user.
import type { LibraryData } from '../ipc/records';

export const THEME_KEY = 'quindal-theme';
export const AUTO_LOGOUT_KEY = 'quindal-auto-logout';
export const LIBRARY_KEY = 'quindal-library-v1';

export type ThemeChoice = 'light' | 'dark' | 'system';

function read(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

function write(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // Skipped on purpose: the choice still holds for this page's life.
  }
}

/**
 * The stored theme. Missing or unparsable gives "system"; a readable value
 * that is not one of the three choices draws light, as the shell treats any
 * unknown choice.
 */
export function read_theme(): ThemeChoice {
  const text = read(THEME_KEY);
  if (text === null) return 'system';
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return 'system';
  }
  return value === 'light' || value === 'dark' || value === 'system' ? value : 'light';
}

export function write_theme(choice: ThemeChoice): void {
  write(THEME_KEY, JSON.stringify(choice));
}

/** Only the exact text "true" counts. */
export function read_auto_logout(): boolean {
  return read(AUTO_LOGOUT_KEY) === 'true';
}

export function write_auto_logout(value: boolean): void {
  write(AUTO_LOGOUT_KEY, value ? 'true' : 'false');
}

export function empty_library(): LibraryData {
  return { schemaVersion: 1, apps: [], groups: [] };
}

/** The library kept in the page when there is no back end to keep it. */
export function read_local_library(): LibraryData {
  const text = read(LIBRARY_KEY);
  if (text === null) return empty_library();
  try {
    const value = JSON.parse(text) as Partial<LibraryData> | null;
    if (
      value &&
      typeof value === 'object' &&
      value.schemaVersion === 1 &&
      Array.isArray(value.apps) &&
      Array.isArray(value.groups)
    ) {
      return { schemaVersion: 1, apps: value.apps, groups: value.groups };
    }
  } catch {
    // Unreadable: fall through to the empty library.
  }
  return empty_library();
}

export function write_local_library(data: LibraryData): void {
  write(LIBRARY_KEY, JSON.stringify({ schemaVersion: 1, apps: data.apps, groups: data.groups }));
}
