import { render, type VNode } from 'preact';
import { act } from 'preact/test-utils';

export interface Mounted {
  container: HTMLElement;
  rerender(vnode: VNode): void;
  unmount(): void;
}

/** Draws a component into the document, flushing effects, as the page would. */
export function mount(vnode: VNode): Mounted {
  const container = document.createElement('div');
  document.body.appendChild(container);
  act(() => render(vnode, container));
  return {
    container,
    rerender(next) {
      act(() => render(next, container));
    },
    unmount() {
      act(() => render(null, container));
      container.remove();
    },
  };
}

export function click(el: Element | null): void {
  if (!el) throw new Error('nothing to click');
  act(() => {
    (el as HTMLElement).click();
  });
}

/** Lets pending promise callbacks run (command answers, subscriptions). */
export async function settle(): Promise<void> {
  await act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });
}
