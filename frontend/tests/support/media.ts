// A controllable system colour-scheme preference for tests of the theme.
import { vi } from 'vitest';

export interface FakeMedia {
  set(dark: boolean): void;
  listeners(): number;
}

export function fake_color_scheme(dark: boolean): FakeMedia {
  let matches = dark;
  const listeners = new Set<(e: { matches: boolean }) => void>();
  const query = {
    get matches() {
      return matches;
    },
    media: '(prefers-color-scheme: dark)',
    addEventListener: (_: string, f: (e: { matches: boolean }) => void) => listeners.add(f),
    removeEventListener: (_: string, f: (e: { matches: boolean }) => void) => listeners.delete(f),
  };
  vi.stubGlobal('matchMedia', () => query);
  return {
    set(next) {
      matches = next;
      for (const f of [...listeners]) f({ matches: next });
    },
    listeners: () => listeners.size,
  };
}
