import { createContext } from 'preact';
import { useContext, useEffect, useRef } from 'preact/hooks';
import { afterEach, describe, expect, it } from 'vitest';
import { mount, unmount_all } from '../../tests/support/render';
import { Portal } from './portal';

afterEach(() => {
  unmount_all();
  document.body.innerHTML = '';
});

const Theme = createContext('light');

function Shown({ label }: { label: string }) {
  return <p class="shown">{`${label} ${useContext(Theme)}`}</p>;
}

describe('portal', () => {
  it('draws at the end of the body, with its owner’s context, and leaves the body’s other nodes alone', () => {
    const before = document.createElement('div');
    before.id = 'before';
    document.body.appendChild(before);
    const page = mount(
      <Theme.Provider value="dark">
        <Portal into={document.body}>
          <Shown label="один" />
        </Portal>
      </Theme.Provider>,
    );
    const shown = () => [...document.body.children].map((el) => el.id || el.className);
    expect(shown()).toEqual(['before', '', 'shown']);
    expect(document.querySelector('.shown')?.textContent).toBe('один dark');

    page.rerender(
      <Theme.Provider value="dark">
        <Portal into={document.body}>
          <Shown label="два" />
          <Shown label="три" />
        </Portal>
      </Theme.Provider>,
    );
    expect([...document.querySelectorAll('.shown')].map((el) => el.textContent)).toEqual(['два dark', 'три dark']);

    // Children taken out from the middle and the end, then added again, in its own order.
    const drawn = (labels: string[]) =>
      page.rerender(
        <Theme.Provider value="dark">
          <Portal into={document.body}>
            {labels.map((label) => (
              <Shown key={label} label={label} />
            ))}
          </Portal>
        </Theme.Provider>,
      );
    const texts = () => [...document.querySelectorAll('.shown')].map((el) => el.textContent);
    drawn(['а', 'б', 'в', 'г']);
    drawn(['а', 'в']);
    expect(texts()).toEqual(['а dark', 'в dark']);
    drawn(['а', 'в', 'д']);
    expect(texts()).toEqual(['а dark', 'в dark', 'д dark']);
    expect(shown()).toEqual(['before', '', 'shown', 'shown', 'shown']);

    page.unmount();
    expect(shown()).toEqual(['before']);
  });

  it('sets the refs inside it before its owner’s effects run', () => {
    let seen: Element | null = null;
    function Owner() {
      const box = useRef<HTMLDivElement>(null);
      useEffect(() => {
        seen = box.current;
      }, []);
      return (
        <Portal into={document.body}>
          <div class="boxed" ref={box} />
        </Portal>
      );
    }
    mount(<Owner />);
    expect(seen).toBe(document.querySelector('.boxed'));
  });
});
