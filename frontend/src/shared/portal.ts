// Drawing into another part of the document (the end of the body) and a memoised component, on
// Preact alone: preact/compat, which offers both, also rewrites every element's props on the
// whole page for React's conventions, which nothing here uses.
import { Component, h, render, type ComponentChildren, type FunctionComponent } from 'preact';

interface PortalProps {
  into: Element;
  children?: ComponentChildren;
}

function Context(this: Component, props: { context: object; children?: ComponentChildren }) {
  this.getChildContext = () => props.context;
  return props.children;
}

/**
 * Draws its children at the end of `into`, with the contexts of where it stands. They are drawn
 * while it is, so refs among them are set before its owner's effects run.
 */
export class Portal extends Component<PortalProps> {
  private host: { into: Element; node: Element } | null = null;

  override componentWillUnmount() {
    if (this.host) render(null, this.host.node);
    this.host = null;
  }

  override render() {
    const { into, children } = this.props;
    if (this.host && this.host.into !== into) this.componentWillUnmount();
    if (!this.host) {
      // A stand-in parent that holds only what this portal put into `into`: Preact diffs against
      // its own children and leaves the rest of `into` alone.
      const nodes: Node[] = [];
      const node = {
        nodeType: 1,
        parentNode: into,
        childNodes: nodes,
        namespaceURI: into.namespaceURI,
        contains: () => true,
        insertBefore(child: Node, before: Node | null) {
          nodes.push(child);
          into.insertBefore(child, before);
        },
        removeChild(child: Node) {
          const at = nodes.indexOf(child);
          if (at >= 0) nodes.splice(at, 1);
          into.removeChild(child);
        },
      } as unknown as Element;
      this.host = { into, node };
    }
    render(h(Context, { context: this.context as object }, children), this.host.node);
    return null;
  }
}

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
