// Drawing into another part of the document (the end of the body) on Preact alone: preact/compat,
// which offers it, also rewrites every element's props on the whole page for React's conventions,
// which nothing here uses.
import { Component, h, render, type ComponentChildren } from 'preact';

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
