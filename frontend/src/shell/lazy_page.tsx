// Screens the first screen does not show are fetched when first drawn: the
// page's script then parses only what the start needs.
import type { ComponentType } from 'preact';
import { useEffect, useState } from 'preact/hooks';

/**
 * A component that draws the one `load` resolves to, fetched on its first
 * mount and kept from then on; nothing is drawn until it has come. A failed
 * fetch is tried again at the next mount.
 */
export function lazy_page<P extends object>(load: () => Promise<ComponentType<P>>): ComponentType<P> {
  let loaded: ComponentType<P> | null = null;
  let loading: Promise<ComponentType<P>> | null = null;
  const fetch_once = () => {
    loading ??= load().then(
      (component) => (loaded = component),
      (error: unknown) => {
        loading = null;
        throw error;
      },
    );
    return loading;
  };
  return function LazyPage(props: P) {
    const [Component, setComponent] = useState<ComponentType<P> | null>(() => loaded);
    useEffect(() => {
      if (Component) return;
      let alive = true;
      fetch_once().then(
        (component) => alive && setComponent(() => component),
        (error: unknown) => console.warn('a screen of the page could not be loaded', error),
      );
      return () => {
        alive = false;
      };
    }, []);
    return Component ? <Component {...props} /> : null;
  };
}
