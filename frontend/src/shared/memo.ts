// A memoised component on Preact alone: preact/compat, which offers it, also rewrites every
// element's props on the whole page for React's conventions, which nothing here uses.
import { h, type Component, type FunctionComponent } from 'preact';

function shallow_differs(a: Record<string, unknown>, b: Record<string, unknown>): boolean {
  for (const key in a) if (!(key in b)) return true;
  for (const key in b) if (a[key] !== b[key]) return true;
  return false;
}

/** The component drawn again only when one of its props is no longer the same value. */
export function memo<P extends object>(inner: FunctionComponent<P>): FunctionComponent<P> {
  function Memoed(this: Component<P>, props: P) {
    this.shouldComponentUpdate = (next: P) =>
      shallow_differs(this.props as Record<string, unknown>, next as Record<string, unknown>);
    return h(inner, props);
  }
  Memoed.displayName = `Memo(${inner.displayName ?? inner.name})`;
  return Memoed as FunctionComponent<P>;
}
