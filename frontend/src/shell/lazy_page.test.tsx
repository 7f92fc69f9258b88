import { Component, type VNode } from 'preact';
import { act } from 'preact/test-utils';
import { describe, expect, it, vi } from 'vitest';
import { mount, settle } from '../../tests/support/render';
import { lazy_module, lazy_page, use_lazy_module } from './lazy_page';

function Greeting({ name }: { name: string }) {
  return <p class="greeting">Привет, {name}</p>;
}

/** A load the test settles by hand. */
function held() {
  let resolve!: (value: typeof Greeting) => void;
  let reject!: (error: Error) => void;
  const load = vi.fn(
    () =>
      new Promise<typeof Greeting>((yes, no) => {
        resolve = yes;
        reject = no;
      }),
  );
  return { load, resolve: (c: typeof Greeting) => resolve(c), reject: (e: Error) => reject(e) };
}

describe('lazy_page', () => {
  it('draws nothing until the screen has come, then the screen with its props; later mounts draw it at once without fetching again', async () => {
    const screen = held();
    const Lazy = lazy_page(screen.load);
    const first = mount(<Lazy name="Анна" />);
    expect(first.container.innerHTML).toBe('');
    expect(screen.load).toHaveBeenCalledTimes(1);

    // A second mount while the fetch runs shares it.
    const second = mount(<Lazy name="Борис" />);
    expect(screen.load).toHaveBeenCalledTimes(1);

    await act(async () => screen.resolve(Greeting));
    await settle();
    expect(first.container.textContent).toBe('Привет, Анна');
    expect(second.container.textContent).toBe('Привет, Борис');

    first.rerender(<Lazy name="Вера" />);
    expect(first.container.textContent).toBe('Привет, Вера');

    const third = mount(<Lazy name="Галя" />);
    expect(third.container.textContent).toBe('Привет, Галя');
    expect(screen.load).toHaveBeenCalledTimes(1);
  });

  it('a failed fetch draws nothing and is tried again at the next mount', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const screen = held();
    const Lazy = lazy_page(screen.load);
    const first = mount(<Lazy name="Анна" />);
    await act(async () => screen.reject(new Error('gone')));
    await settle();
    expect(first.container.innerHTML).toBe('');
    expect(warn).toHaveBeenCalledTimes(1);
    first.unmount();

    const again = mount(<Lazy name="Анна" />);
    expect(screen.load).toHaveBeenCalledTimes(2);
    await act(async () => screen.resolve(Greeting));
    await settle();
    expect(again.container.textContent).toBe('Привет, Анна');
  });

  it('a screen or part unmounted before its fetch ends is not drawn', async () => {
    // The fault guarded: a fetch that ended after the unmount set the state of a component already gone.
    const cases: Array<{ why: string; view(load: () => Promise<typeof Greeting>): VNode }> = [
      {
        why: 'a lazy screen',
        view(load) {
          const Lazy = lazy_page(load);
          return <Lazy name="Анна" />;
        },
      },
      {
        why: 'a lazy part of a screen',
        view(load) {
          const part = lazy_module(load);
          function Host() {
            const Got = use_lazy_module(part, true);
            return Got ? <Got name="Анна" /> : null;
          }
          return <Host />;
        },
      },
    ];
    for (const c of cases) {
      const screen = held();
      const gone = mount(c.view(screen.load));
      expect(screen.load, c.why).toHaveBeenCalledTimes(1);
      gone.unmount();
      // Every state setter of a hook goes through the component's setState.
      const updates = vi.spyOn(Component.prototype, 'setState');
      await act(async () => screen.resolve(Greeting));
      await settle();
      expect(updates, c.why).not.toHaveBeenCalled();
      updates.mockRestore();
    }
  });
});
