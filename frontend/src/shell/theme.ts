// The colour theme: the user's choice, and the system's preference followed for
// as long as the shell lives.
import { useEffect, useState } from 'preact/hooks';
import { read_theme, write_theme, type ThemeChoice } from '../session/storage';

const DARK_QUERY = '(prefers-color-scheme: dark)';

function system_query(): MediaQueryList | null {
  return typeof matchMedia === 'function' ? matchMedia(DARK_QUERY) : null;
}

export function is_dark(choice: ThemeChoice, systemDark: boolean): boolean {
  return choice === 'dark' || (choice === 'system' && systemDark);
}

/** Sets the attribute the stylesheet switches its colours on. */
export function apply_theme(dark: boolean): void {
  document.documentElement.setAttribute('data-theme', dark ? 'dark' : 'light');
}

export interface Theme {
  choice: ThemeChoice;
  dark: boolean;
  choose(choice: ThemeChoice): void;
  /** The footer's button: the opposite of what shows, as an explicit choice. */
  toggle(): void;
}

export function use_theme(): Theme {
  const [choice, choose] = useState<ThemeChoice>(read_theme);
  const [systemDark, setSystemDark] = useState(() => system_query()?.matches ?? false);

  useEffect(() => {
    const query = system_query();
    if (!query) return;
    const follow = (e: MediaQueryListEvent) => setSystemDark(e.matches);
    query.addEventListener('change', follow);
    return () => query.removeEventListener('change', follow);
  }, []);

  const dark = is_dark(choice, systemDark);
  useEffect(() => {
    write_theme(choice);
    apply_theme(dark);
  }, [choice, dark]);

  return { choice, dark, choose, toggle: () => choose(dark ? 'light' : 'dark') };
}
