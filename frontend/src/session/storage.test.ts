import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  AUTO_LOGOUT_KEY,
  LIBRARY_KEY,
  THEME_KEY,
  read_auto_logout,
  read_local_library,
  read_theme,
  write_auto_logout,
  write_local_library,
  write_theme,
} from './storage';

beforeEach(() => localStorage.clear());
afterEach(() => localStorage.clear());

describe('stored theme', () => {
  const cases: Array<[string | null, string, string]> = [
    [null, 'system', 'nothing stored'],
    ['"dark"', 'dark', 'a stored choice'],
    ['"system"', 'system', 'system is a choice too'],
    ['dark', 'system', 'not valid JSON'],
    ['"blue"', 'light', 'a readable value that is no choice draws light'],
    ['5', 'light', 'a JSON value that is no text'],
  ];
  it.each(cases)('%o → %s (%s)', (stored, theme) => {
    if (stored !== null) localStorage.setItem(THEME_KEY, stored);
    expect(read_theme()).toBe(theme);
  });

  it('is written as JSON text', () => {
    write_theme('system');
    expect(localStorage.getItem(THEME_KEY)).toBe('"system"');
  });
});

describe('logout preference', () => {
  const cases: Array<[string | null, boolean, string]> = [
    ['true', true, 'exactly "true"'],
    ['TRUE', false, 'the word in capitals'],
    [' true', false, 'with a blank'],
    ['false', false, 'false'],
    [null, false, 'nothing stored'],
  ];
  it.each(cases)('%o → %s (%s)', (stored, value) => {
    if (stored !== null) localStorage.setItem(AUTO_LOGOUT_KEY, stored);
    expect(read_auto_logout()).toBe(value);
  });

  it('round-trips', () => {
    write_auto_logout(true);
    expect(localStorage.getItem(AUTO_LOGOUT_KEY)).toBe('true');
    write_auto_logout(false);
    expect(read_auto_logout()).toBe(false);
  });
});

describe('local library', () => {
  const empty = { schemaVersion: 1, apps: [], groups: [] };
  const cases: Array<[string | null, unknown, string]> = [
    [null, empty, 'nothing stored'],
    ['{not json', empty, 'unreadable'],
    ['{"schemaVersion":1,"apps":{},"groups":[]}', empty, 'apps that are no list'],
    ['{"schemaVersion":2,"apps":[],"groups":[]}', empty, 'another schema'],
    ['{"schemaVersion":1,"apps":[{"bundleId":"a"}],"groups":[{"id":"g","name":"Игры"}]}', { schemaVersion: 1, apps: [{ bundleId: 'a' }], groups: [{ id: 'g', name: 'Игры' }] }, 'a stored library'],
  ];
  it.each(cases)('%o (%s)', (stored, library) => {
    if (stored !== null) localStorage.setItem(LIBRARY_KEY, stored);
    expect(read_local_library()).toEqual(library);
  });

  it('writes without the back-end path', () => {
    write_local_library({ schemaVersion: 1, apps: [], groups: [], path: '/x' });
    expect(JSON.parse(localStorage.getItem(LIBRARY_KEY)!)).toEqual(empty);
  });
});

describe('storage failures', () => {
  it('read as the defaults and writes are skipped silently', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('quota');
    });
    expect(read_theme()).toBe('system');
    expect(read_auto_logout()).toBe(false);
    expect(read_local_library()).toEqual({ schemaVersion: 1, apps: [], groups: [] });
    expect(() => write_theme('dark')).not.toThrow();
    expect(() => write_auto_logout(true)).not.toThrow();
  });

  it('uses no key but the three', () => {
    write_theme('dark');
    write_auto_logout(true);
    write_local_library({ schemaVersion: 1, apps: [], groups: [] });
    expect(Object.keys(localStorage).sort()).toEqual([AUTO_LOGOUT_KEY, LIBRARY_KEY, THEME_KEY].sort());
    expect([THEME_KEY, AUTO_LOGOUT_KEY, LIBRARY_KEY]).toEqual(['quindal-theme', 'quindal-auto-logout', 'quindal-library-v1']);
  });
});
