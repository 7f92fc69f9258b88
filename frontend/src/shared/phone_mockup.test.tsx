import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { mount, settle } from '../../tests/support/render';
import { forget_shown_screens, PhoneMockup, type PhoneDot } from './PhoneMockup';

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

  it('with a preview: the screen picture named after the phone, visible to assistive technology', async () => {
    const mock = mount(<PhoneMockup kind="target" label="iPhone 16" preview="data:image/png;base64,AA==" dots={dots} />).container.firstElementChild!;
    await settle();
    expect(mock.hasAttribute('aria-hidden')).toBe(false);
    const img = mock.querySelector('img')!;
    expect([img.alt, img.getAttribute('src')]).toEqual(['Экран iPhone 16', 'data:image/png;base64,AA==']);
    expect(mock.querySelector('.qd-pdots')).toBeNull();
  });
});

describe('PhoneMockup screen pictures', () => {
  // Each picture decodes when the test says so, or fails to.
  let decodes: Map<string, { ok(): void; fail(): void }>;
  beforeEach(() => {
    decodes = new Map();
    vi.spyOn(HTMLImageElement.prototype, 'decode').mockImplementation(function (this: HTMLImageElement) {
      return new Promise<void>((ok, fail) => decodes.set(this.getAttribute('src')!, { ok, fail: () => fail(new Error('undecodable')) }));
    });
  });
  afterEach(() => {
    vi.restoreAllMocks();
    forget_shown_screens();
  });
  const A1 = 'data:image/png;base64,QTE=';
  const A2 = 'data:image/png;base64,QTI=';
  const B1 = 'data:image/png;base64,QjE=';
  const draw = (phone: string, preview: string | null) => <PhoneMockup kind="source" small label="iPhone" phone={phone} preview={preview} dots={dots} />;
  const screen = (m: { container: HTMLElement }) => m.container.querySelector('img')?.getAttribute('src') ?? (m.container.querySelector('.qd-mock-cap') ? 'wallpaper' : 'nothing');
  const decoded = async (src: string, ok = true) => {
    await settle();
    const d = decodes.get(src)!;
    if (ok) d.ok();
    else d.fail();
    await settle();
  };

  // Guards against a screen that went empty while its picture loaded, and back to the wallpaper
  // when a card was drawn again or drawn for the other phone of the pair.
  it('a picture shows once decoded; the one before stays meanwhile, and an undecodable one never replaces it', async () => {
    const m = mount(draw('A', A1));
    expect(screen(m)).toBe('wallpaper');
    await decoded(A1);
    expect(screen(m)).toBe(A1);
    m.rerender(draw('A', A2));
    expect(screen(m)).toBe(A1);
    await decoded(A2);
    expect(screen(m)).toBe(A2);
    m.rerender(draw('A', B1));
    await decoded(B1, false);
    expect(screen(m)).toBe(A2);
    m.rerender(draw('A', null));
    expect(screen(m)).toBe(A2);
  });

  it('pictures are kept by phone: a card drawn anew starts from its phone\'s last one, never from another phone\'s', async () => {
    const first = mount(draw('A', A1));
    await decoded(A1);
    first.unmount();
    const again = mount(draw('A', A1));
    expect(screen(again)).toBe(A1);
    // The same place now drawing phone B: B's wallpaper until B's own picture is decoded.
    again.rerender(draw('B', B1));
    expect(screen(again)).toBe('wallpaper');
    await decoded(B1);
    expect(screen(again)).toBe(B1);
    again.rerender(draw('A', null));
    expect(screen(again)).toBe(A1);
  });
});
