import { options, render, type VNode } from 'preact';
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

/**
 * The focus as the drawings started by `start` leave it, before any frame could show it: the
 * effects Preact runs after a frame are held back meanwhile (its layout effects run in the drawing
 * itself), and let go at the end. `start` and `until` may await command answers, but never use
 * `act`, which runs those effects itself.
 */
export async function focus_before_the_frame(start: () => unknown, until: () => boolean = () => true): Promise<Element | null> {
  const held: Array<() => void> = [];
  const was = options.requestAnimationFrame;
  options.requestAnimationFrame = (flush) => void held.push(flush);
  try {
    await start();
    for (let i = 0; i < 200 && !until(); i++) await new Promise<void>((go) => queueMicrotask(go));
    for (let i = 0; i < 20; i++) await Promise.resolve();
    if (!until()) throw new Error('the drawing awaited never came');
    return document.activeElement;
  } finally {
    options.requestAnimationFrame = was;
    await act(() => held.forEach((flush) => flush()));
  }
}
