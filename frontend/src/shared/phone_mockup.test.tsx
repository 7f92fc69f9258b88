import { describe, expect, it } from 'vitest';
import { mount } from '../../tests/support/render';
import { PhoneMockup, type PhoneDot } from './PhoneMockup';

const dots: PhoneDot[] = ['inst', 'fill', 'inst', 'fill', 'fill', 'inst', 'fill', 'inst'];

describe('PhoneMockup', () => {
  it('without a preview: hidden from assistive technology, caption by kind, status bar and eight staggered dots', () => {
    const source = mount(<PhoneMockup kind="source" label="iPhone" dots={dots} />).container.firstElementChild!;
    expect(source.getAttribute('aria-hidden')).toBe('true');
    expect(source.className).toBe('qd-mock source');
    expect(source.querySelector('.qd-mock-cap')!.textContent).toBe('Всё привычноес собой.');
    expect(source.querySelector('.qd-mock-status')!.textContent).toBe('9:41▰');
    const drawn = [...source.querySelectorAll<HTMLElement>('.qd-pdot')];
    expect(drawn.map((d) => d.className)).toEqual(dots.map((d) => `qd-pdot ${d}`));
    expect(drawn.map((d) => d.style.getPropertyValue('--i'))).toEqual(['0', '1', '2', '3', '4', '5', '6', '7']);
    expect(source.querySelector('.qd-mock-check')).toBeNull();
    const target = mount(<PhoneMockup kind="target" small check label="iPhone 16" dots={dots} />).container.firstElementChild!;
    expect(target.className).toBe('qd-mock target small');
    expect(target.querySelector('.qd-mock-cap')!.textContent).toBe('Новая историяначинается.');
    expect(target.querySelector('.qd-mock-check')).not.toBeNull();
  });

  it('with a preview: the screen picture named after the phone, visible to assistive technology', () => {
    const mock = mount(<PhoneMockup kind="target" label="iPhone 16" preview="data:image/png;base64,AA==" dots={dots} />).container.firstElementChild!;
    expect(mock.hasAttribute('aria-hidden')).toBe(false);
    const img = mock.querySelector('img')!;
    expect([img.alt, img.getAttribute('src')]).toEqual(['Экран iPhone 16', 'data:image/png;base64,AA==']);
    expect(mock.querySelector('.qd-pdots')).toBeNull();
  });
});
