import { afterEach, describe, expect, it } from 'vitest';
import { mount, unmount_all } from '../../tests/support/render';
import { memo } from './memo';

afterEach(() => unmount_all());

describe('memo', () => {
  it('draws again only when a prop changes', () => {
    let drawn = 0;
    const Card = memo(function Card({ name }: { name: string; extra?: number }) {
      drawn += 1;
      return <b>{name}</b>;
    });
    const cases: Array<[props: { name: string; extra?: number }, drawn: number]> = [
      [{ name: 'a' }, 1],
      [{ name: 'a' }, 1],
      [{ name: 'b' }, 2],
      [{ name: 'b', extra: 1 }, 3],
      [{ name: 'b' }, 4],
    ];
    const page = mount(<Card name="a" />);
    for (const [props, count] of cases) {
      page.rerender(<Card {...props} />);
      expect(drawn).toBe(count);
    }
    expect(page.container.textContent).toBe('b');
  });
});
