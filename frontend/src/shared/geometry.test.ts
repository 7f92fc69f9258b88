import { afterEach, describe, expect, it, vi } from 'vitest';
import { device_set_key, needs_device_read } from './device_set';
import { hue_of } from './hue';
import { place_tip } from './place_tip';
import { reset_tilt, tilt_card } from './tilt';

describe('hue_of', () => {
  const cases: Array<[string, number, string]> = [
    ['', 7, 'the start value'],
    ['A', 282, '7 × 31 + 65'],
    ['AB', (282 * 31 + 66) % 360, 'each character in turn'],
    ['😀', (7 * 31 + 0xd83d) % 360, 'a character beyond the basic plane counts its first unit once'],
  ];
  it.each(cases)('%o → %i (%s)', (text, hue) => expect(hue_of(text)).toBe(hue));

  it('stays within a circle for long texts', () => {
    const h = hue_of('com.example.' + 'x'.repeat(500));
    expect(h).toBeGreaterThanOrEqual(0);
    expect(h).toBeLessThan(360);
  });
});

function box(el: HTMLElement, left: number, top: number, width: number, height: number) {
  el.getBoundingClientRect = () =>
    ({ left, top, width, height, right: left + width, bottom: top + height, x: left, y: top }) as DOMRect;
}

function reduce_motion(on: boolean) {
  vi.stubGlobal('matchMedia', (q: string) => ({ matches: on && q.includes('reduce'), media: q }));
}

afterEach(() => vi.unstubAllGlobals());

describe('tilt_card', () => {
  const card = () => {
    const el = document.createElement('div');
    box(el, 100, 200, 200, 100);
    return el;
  };
  const props = (el: HTMLElement) => ['--rx', '--ry', '--gx', '--gy'].map((p) => el.style.getPropertyValue(p));

  const cases: Array<[string, number, number, string[]]> = [
    ['the centre rests flat', 200, 250, ['0.00deg', '0.00deg', '50.0%', '50.0%']],
    ['the top-left corner', 100, 200, ['4.50deg', '-4.50deg', '0.0%', '0.0%']],
    ['the bottom-right corner', 300, 300, ['-4.50deg', '4.50deg', '100.0%', '100.0%']],
    ['a quarter across', 150, 275, ['-2.25deg', '-2.25deg', '25.0%', '75.0%']],
    ['outside the card counts as its edge', 900, 0, ['4.50deg', '4.50deg', '100.0%', '0.0%']],
  ];
  it.each(cases)('%s', (_why, x, y, expected) => {
    reduce_motion(false);
    const el = card();
    expect(tilt_card(el, { pointerType: 'mouse', clientX: x, clientY: y })).toBe(true);
    expect(props(el)).toEqual(expected);
  });

  it.each(['touch', 'pen', 'mouse'] as const)('a %s pointer under reduced motion never tilts', (pointerType) => {
    reduce_motion(true);
    const el = card();
    el.style.setProperty('--rx', '3deg');
    expect(tilt_card(el, { pointerType, clientX: 150, clientY: 250 })).toBe(false);
    expect(el.style.getPropertyValue('--rx')).toBe('');
  });

  it('a touch sets nothing and answers false', () => {
    reduce_motion(false);
    const el = card();
    expect(tilt_card(el, { pointerType: 'touch', clientX: 150, clientY: 250 })).toBe(false);
    expect(props(el)).toEqual(['', '', '', '']);
  });

  it('reset removes the angles only', () => {
    reduce_motion(false);
    const el = card();
    tilt_card(el, { pointerType: 'mouse', clientX: 150, clientY: 250 });
    reset_tilt(el);
    expect(props(el)).toEqual(['', '', '25.0%', '50.0%']);
  });
});

describe('place_tip', () => {
  // window 1000 wide: w = min(290, 800) × 1.08 = 313.2
  function setup(chipLeft: number, inWorkspace = true) {
    vi.stubGlobal('innerWidth', 1000);
    const area = document.createElement('div');
    if (inWorkspace) area.className = 'unified-workspace';
    const chip = document.createElement('span');
    const tip = document.createElement('span');
    tip.className = 'qd-tip';
    chip.appendChild(tip);
    area.appendChild(chip);
    document.body.appendChild(area);
    box(area, 200, 0, 600, 800);
    box(document.body, 0, 0, 1000, 800);
    box(chip, chipLeft, 100, 40, 20);
    return { tip, area };
  }
  afterEach(() => {
    document.body.innerHTML = '';
  });

  const cases: Array<[string, number, boolean, string]> = [
    ['a chip in the middle stays centred', 480, true, '0px'],
    // chip centre c, tip left l = c − 156.6
    ['near the right edge the tip moves left to keep 12 px', 760, true, '-149px'], // 788 − (780 − 156.6 + 313.2)
    ['near the left edge it moves right', 200, true, '149px'], // 212 − (220 − 156.6)
    ['without a workspace the body bounds it', 20, false, '129px'], // 12 − (40 − 156.6)
  ];
  it.each(cases)('%s', (_why, chipLeft, inWorkspace, dx) => {
    const { tip } = setup(chipLeft, inWorkspace);
    place_tip(tip.parentElement!);
    expect(tip.style.getPropertyValue('--dx')).toBe(dx);
  });
});

describe('device set', () => {
  it('gives one key for the same phones in any order', () => {
    expect(device_set_key(['b', 'a'])).toBe('a,b');
    expect(device_set_key(['a', 'b'])).toBe(device_set_key(['b', 'a']));
    expect(device_set_key([])).toBe('');
  });

  const cases: Array<[string | null, string, boolean, boolean, boolean, string]> = [
    ['a,b', 'a,b', false, false, false, 'the same phones'],
    ['a,b', 'a', false, false, true, 'a phone went away'],
    [null, 'a', false, false, true, 'never read'],
    ['a,b', 'a,b', true, false, true, 'forced'],
    ['a,b', 'a,b', false, true, true, 'a full refresh'],
  ];
  it.each(cases)('needs_device_read(%o, %o, %s, %s) = %s (%s)', (last, now, forced, full, expected) => {
    expect(needs_device_read(last, now, forced, full)).toBe(expected);
  });
});
