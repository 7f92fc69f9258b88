// Screens the first screen does not show are fetched when first drawn: the
// page's script then parses only what the start needs.
import type { ComponentType } from 'preact';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';

/**
 * A screen fetched when first drawn; `load` fetches it ahead (once) for those who must have it at
 * hand, and `current` tells whether it has come (drawn then in the very drawing that mounts it).
 */
export type LazyPage<P> = ComponentType<P> & { load(): Promise<ComponentType<P>>; current(): ComponentType<P> | null };

/**
 * A component that draws the one `load` resolves to, fetched on its first
 * mount and kept from then on; nothing is drawn until it has come. A failed
 * fetch is tried again at the next mount.
 */
export function lazy_page<P extends object>(load: () => Promise<ComponentType<P>>): LazyPage<P> {
  const page = lazy_module(load);
  function LazyPage(props: P) {
    const [Component, setComponent] = useState<ComponentType<P> | null>(() => page.current());
    const mount = useRef({ alive: true, asked: false });
    // A layout effect's clean-up runs at the unmount itself, whatever holds the page's timers.
    useLayoutEffect(
      () => () => {
        mount.current.alive = false;
      },
      [],
    );
    if (!Component && !mount.current.asked) {
      // Asked while drawing rather than after the paint: the fetch starts sooner, and does not
      // wait for the timers that run the page's effects.
      mount.current.asked = true;
      page.load().then(
        (component) => mount.current.alive && setComponent(() => component),
        (error: unknown) => console.warn('a screen of the page could not be loaded', error),
      );
    }
    return Component ? <Component {...props} /> : null;
  }
  LazyPage.load = () => page.load();
  LazyPage.current = () => page.current();
  return LazyPage;
}

/** A module fetched when first wanted and kept from then on. */
export interface LazyModule<M> {
  /** The module, once it has come. */
  current(): M | null;
  /** Fetches it (once); a failed fetch is tried again at the next call. */
  load(): Promise<M>;
}

export function lazy_module<M>(load: () => Promise<M>): LazyModule<M> {
  let loaded: M | null = null;
  let loading: Promise<M> | null = null;
  return {
    current: () => loaded,
    load() {
      loading ??= load().then(
        (module) => (loaded = module),
        (error: unknown) => {
          loading = null;
          throw error;
        },
      );
      return loading;
    },
  };
}

/**
 * The module once it has come, asked for from the first drawing that `wants` it; the component
 * draws again when it comes. After a failed fetch, the next drawing that wants it asks again.
 */
export function use_lazy_module<M>(module: LazyModule<M>, wanted: boolean): M | null {
  const [, setTick] = useState(0);
  const mount = useRef({ alive: true, asked: false });
  useLayoutEffect(
    () => () => {
      mount.current.alive = false;
    },
    [],
  );
  const got = module.current();
  if (!got && wanted && !mount.current.asked) {
    mount.current.asked = true;
    module.load().then(
      () => mount.current.alive && setTick((n) => n + 1),
      (error: unknown) => {
        mount.current.asked = false;
        console.warn('a part of the page could not be loaded', error);
      },
    );
  }
  return got;
}
