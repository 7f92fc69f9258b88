import { render, type VNode } from 'preact';
import { act } from 'preact/test-utils';

export interface Mounted {
  container: HTMLElement;
  rerender(vnode: VNode): void;
  unmount(): void;
}

/** Draws a component into the document, flushing effects, as the page would. */
const mounted = new Set<Mounted>();

export function mount(vnode: VNode): Mounted {
  const container = document.createElement('div');
  document.body.appendChild(container);
  act(() => render(vnode, container));
  const handle: Mounted = {
    container,
    rerender(next) {
      act(() => render(next, container));
    },
    unmount() {
      if (!mounted.delete(handle)) return;
      act(() => render(null, container));
      container.remove();
    },
  };
  mounted.add(handle);
  return handle;
}

/** Unmounts what a test left mounted, so its effects (listeners, timers) end with it. */
export function unmount_all(): void {
  for (const handle of [...mounted]) handle.unmount();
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
