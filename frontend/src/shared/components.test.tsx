import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act } from 'preact/test-utils';
import { click, mount } from '../../tests/support/render';
import { AppCard, type CardView } from './AppCard';
import { AppIconTile } from './AppIconTile';
import { hue_of } from './hue';
import { RunTag, type RunView } from './RunTag';
import { SummaryRows } from './SummaryRows';

afterEach(() => {
  document.body.innerHTML = '';
  vi.unstubAllGlobals();
});

describe('AppIconTile', () => {
  const letters: Array<[string, string, string]> = [
    ['ёлка', 'Ё', 'Russian upper case'],
    ['iPhone', 'I', 'Latin'],
    ['', 'A', 'no name'],
    ['😀 Смайлы', '😀', 'a whole character, not half of it'],
  ];
  it.each(letters)('%o draws %s (%s)', (name, letter) => {
    const view = mount(<AppIconTile card={{ id: 'x', name }} />);
    expect(view.container.querySelector('.qd-ic')!.textContent).toBe(letter);
  });

  it('carries the hue of the id and hides itself from assistive technology', () => {
    const view = mount(<AppIconTile card={{ id: 'com.ex.maps', name: 'Карты' }} />);
    const tile = view.container.querySelector<HTMLElement>('.qd-ic')!;
    expect(tile.style.getPropertyValue('--h')).toBe(String(hue_of('com.ex.maps')));
    expect(tile.getAttribute('aria-hidden')).toBe('true');
  });

  it('falls back to the letter when the picture fails, until the address changes', () => {
    const view = mount(<AppIconTile card={{ id: 'x', name: 'Карты' }} src="appicon://localhost/x" />);
    const img = view.container.querySelector('img')!;
    expect(img.getAttribute('loading')).toBe('lazy');
    expect(img.getAttribute('alt')).toBe('');
    expect(view.container.querySelector('.qd-ic')!.className).toBe('qd-ic img');
    act(() => {
      img.dispatchEvent(new Event('error'));
    });
    expect(view.container.querySelector('img')).toBeNull();
    expect(view.container.querySelector('.qd-ic')!.className).toBe('qd-ic');
    expect(view.container.querySelector('.qd-ic')!.textContent).toBe('К');
    view.rerender(<AppIconTile card={{ id: 'x', name: 'Карты' }} src="data:image/png;base64,AA==" />);
    expect(view.container.querySelector('img')!.getAttribute('src')).toBe('data:image/png;base64,AA==');
  });

  const badges: Array<[string | null, string | null]> = [
    ['ent', 'qd-cl'],
    ['miss', 'qd-cl miss'],
    ['cloud', 'qd-cl'],
    ['other', null],
    [null, null],
  ];
  it.each(badges)('badge %o', (badge, cls) => {
    const view = mount(<AppIconTile card={{ id: 'x', name: 'A', badge }} />);
    const el = view.container.querySelector('.qd-cl');
    expect(el?.className ?? null).toBe(cls);
    if (el) expect(el.querySelector('svg')!.getAttribute('width')).toBe('11');
  });
});

describe('RunTag', () => {
  const tones: Array<[Partial<RunView>, string, string]> = [
    [{ tone: 'ok' }, 'qd-tag ok', 'success'],
    [{ tone: 'err', spin: true }, 'qd-tag err', 'a known tone wins over the spinner'],
    [{ tone: 'warn' }, 'qd-tag warn', 'warning'],
    [{ tone: 'other', spin: true }, 'qd-tag blue', 'working, unknown tone'],
    [{ spin: true }, 'qd-tag blue', 'working'],
    [{}, 'qd-tag', 'plain'],
  ];
  it.each(tones)('%o → %s (%s)', (run, cls) => {
    const view = mount(<RunTag run={{ text: 'x', ...run }} />);
    expect(view.container.querySelector('.qd-tag')!.className).toBe(cls);
    expect(!!view.container.querySelector('.qd-spin')).toBe(!!run.spin);
  });

  const kinds: Array<[string, boolean]> = [
    ['installed', true],
    ['skipped', true],
    ['failed', true],
    ['cancelled', true],
    ['queued', true],
    ['downloading', false],
  ];
  it.each(kinds)('kind %s has a picture: %s', (kind, picture) => {
    const view = mount(<RunTag run={{ text: 'x', kind }} />);
    const svg = view.container.querySelector('.qd-tag svg');
    expect(!!svg).toBe(picture);
    if (svg) expect(svg.getAttribute('width')).toBe('13');
  });

  it('adds why, note and a bar shifted by what is left', () => {
    const view = mount(<RunTag run={{ text: 'Скачиваем', why: 'почему', note: 'заметка', bar: 30 }} />);
    expect(view.container.querySelector('.qd-why')!.textContent).toBe('почему');
    expect(view.container.querySelector('.qd-rnote')!.textContent).toBe('заметка');
    expect(view.container.querySelector<HTMLElement>('.qd-bar > i')!.style.transform).toBe('translateX(-70%)');
  });

  it('draws a sliding bar for unknown progress and none for null', () => {
    expect(mount(<RunTag run={{ text: 'x', bar: 'ind' }} />).container.querySelector('.qd-bar')!.className).toBe('qd-bar ind');
    expect(mount(<RunTag run={{ text: 'x', bar: null }} />).container.querySelector('.qd-bar')).toBeNull();
    expect(mount(<RunTag run={{ text: 'x', bar: 0 }} />).container.querySelector<HTMLElement>('.qd-bar > i')!.style.transform).toBe('translateX(-100%)');
  });
});

describe('AppCard', () => {
  const card: CardView = { id: 'a.b', name: 'Карты', selected: false, certificate: false, saved: false };
  let calls: string[];
  const handlers = () => ({
    onToggle: (id: string) => calls.push('toggle ' + id),
    onBlocked: (id: string) => calls.push('blocked ' + id),
    onSave: (id: string) => calls.push('save ' + id),
  });
  beforeEach(() => {
    calls = [];
    vi.stubGlobal('matchMedia', () => ({ matches: false }));
  });

  const styles: Array<[Partial<CardView>, string, string | null, string]> = [
    [{}, 'qd-card', 'false', 'not selected'],
    [{ selected: true }, 'qd-card sel', 'true', 'selected'],
    [{ certificate: true, selected: true }, 'qd-card na', null, 'a certificate app shows no pressed state'],
    [{ selected: true, run: { tone: 'ok', text: 'Установлено' } }, 'qd-card run ok', null, 'during a run'],
    [{ run: { spin: true, text: 'Скачиваем' } }, 'qd-card run', null, 'a run without a tone'],
  ];
  it.each(styles)('%o → %s, pressed %s (%s)', (fields, cls, pressed) => {
    const view = mount(<AppCard card={{ ...card, ...fields }} {...handlers()} />);
    expect(view.container.querySelector('.qd-card')!.className).toBe(cls);
    expect(view.container.querySelector('.qd-hit')!.getAttribute('aria-pressed')).toBe(pressed);
  });

  it('toggles an ordinary app and reports a certificate app as blocked', () => {
    const a = mount(<AppCard card={card} {...handlers()} />);
    click(a.container.querySelector('.qd-hit'));
    const b = mount(<AppCard card={{ ...card, id: 'c.d', certificate: true }} {...handlers()} />);
    const hit = b.container.querySelector('.qd-hit')!;
    expect(hit.getAttribute('aria-disabled')).toBe('true');
    click(hit);
    expect(calls).toEqual(['toggle a.b', 'blocked c.d']);
  });

  it('names the main button by the app and describes it by its status line', () => {
    const view = mount(<AppCard card={{ ...card, tag: { store: 'miss', text: 'Нет в App Store' } }} {...handlers()} />);
    const hit = view.container.querySelector('.qd-hit')!;
    expect(hit.getAttribute('aria-label')).toBe('Карты');
    const status = document.getElementById(hit.getAttribute('aria-describedby')!)!;
    expect(status.textContent).toBe('Нет в App Store');
    expect(status.querySelector('.qd-stamp.miss svg')).not.toBeNull();
  });

  it('shows the run tag instead of the tag and tip during a run', () => {
    const view = mount(
      <AppCard card={{ ...card, tag: { text: 'В App Store' }, tip: { text: 'tip', lines: [] }, run: { text: 'В очереди', kind: 'queued' } }} {...handlers()} />,
    );
    expect(view.container.querySelector('.qd-st')!.textContent).toBe('В очереди');
  });

  it('holds the tip lines in a tooltip, one per line', () => {
    const view = mount(<AppCard card={{ ...card, tip: { kind: 'acc', text: 'Другой Apple ID', lines: ['строка 1', 'строка 2'] } }} {...handlers()} />);
    const tip = view.container.querySelector('.qd-tip')!;
    expect(tip.getAttribute('role')).toBe('tooltip');
    expect([...tip.children].map((c) => c.textContent)).toEqual(['строка 1', 'строка 2']);
  });

  const library: Array<[boolean, string, string, string]> = [
    [false, 'qd-lib', 'Сохранить в библиотеку: Карты', 'Сохранить в библиотеку'],
    [true, 'qd-lib on', 'В библиотеке: Карты', 'Уже в библиотеке · обновить'],
  ];
  it.each(library)('library button of a saved=%s app', (saved, cls, label, title) => {
    const view = mount(<AppCard card={{ ...card, saved }} {...handlers()} />);
    const button = view.container.querySelector('.qd-lib')!;
    expect([button.className, button.getAttribute('aria-label'), button.getAttribute('title')]).toEqual([cls, label, title]);
    click(button);
    expect(calls).toEqual(['save a.b']);
  });

  it('disables both buttons while locked', () => {
    const view = mount(<AppCard card={card} locked {...handlers()} />);
    const buttons = [...view.container.querySelectorAll('button')];
    expect(buttons.map((b) => b.disabled)).toEqual([true, true]);
  });

  it('tilts under a mouse, rests when the pointer leaves, and stops when locked', () => {
    const view = mount(<AppCard card={card} {...handlers()} />);
    const root = view.container.querySelector<HTMLElement>('.qd-card')!;
    root.getBoundingClientRect = () => ({ left: 0, top: 0, width: 100, height: 100 }) as DOMRect;
    const move = () =>
      act(() => {
        root.dispatchEvent(new PointerEvent('pointermove', { pointerType: 'mouse', clientX: 25, clientY: 25, bubbles: true }));
      });
    move();
    expect(root.classList.contains('tilt')).toBe(true);
    expect(root.style.getPropertyValue('--rx')).toBe('2.25deg');
    act(() => {
      root.dispatchEvent(new PointerEvent('pointerleave', { bubbles: false }));
    });
    expect(root.classList.contains('tilt')).toBe(false);
    expect(root.style.getPropertyValue('--rx')).toBe('');
    move();
    view.rerender(<AppCard card={card} locked {...handlers()} />);
    expect(root.classList.contains('tilt')).toBe(false);
    expect(root.style.getPropertyValue('--rx')).toBe('');
    move();
    expect(root.classList.contains('tilt')).toBe(false);
  });
});

describe('SummaryRows', () => {
  const rows = [
    { key: 'sel', mark: 'sel', count: 4, label: 'выбрано', sub: 'из 8', tone: 'blue', go: 'selected' },
    { key: 'lib', mark: 'inst', count: 2, label: 'в библиотеке' },
  ];

  it('makes a row that can jump a button, the others plain', () => {
    const jumps: string[] = [];
    const view = mount(<SummaryRows rows={rows} onGoto={(go) => jumps.push(go)} />);
    const items = [...view.container.querySelectorAll('li > *')];
    expect(items.map((i) => [i.tagName, i.className])).toEqual([
      ['BUTTON', 'qd-srow blue'],
      ['DIV', 'qd-srow'],
    ]);
    expect(items[0]!.getAttribute('title')).toBe('Показать в списке');
    expect(items[0]!.textContent).toBe('4выбраноиз 8');
    expect(items[0]!.querySelector('.qd-schev')).not.toBeNull();
    click(items[0]!);
    expect(jumps).toEqual(['selected']);
  });

  it('gives every mark the pages use a picture, and draws no mark for a name it has none for', () => {
    // "inst", "cloud" and "gap" drew an empty grey square, read as a picture that failed to load.
    const marks = ['miss', 'cloudok', 'cloud', 'inst', 'gap', 'accm', 'entm', 'sel', 'ok', 'file', 'err', 'q'];
    const view = mount(<SummaryRows rows={[...marks, 'unknown'].map((mark) => ({ key: mark, mark, count: 1, label: mark }))} />);
    const drawn = [...view.container.querySelectorAll('.qd-srow')].map((row) => [row.textContent, row.querySelector('.qd-smark svg') !== null, row.querySelector('.qd-smark') !== null]);
    expect(drawn).toEqual([...marks.map((m) => ['1' + m, true, true]), ['1unknown', false, false]]);
  });

  it('draws no buttons without a place to jump to', () => {
    const view = mount(<SummaryRows rows={rows} />);
    expect(view.container.querySelector('button')).toBeNull();
  });

  it('shows the reading row while nothing is counted yet', () => {
    const view = mount(<SummaryRows reading />);
    const row = view.container.querySelector('.qd-srow')!;
    expect(row.getAttribute('aria-live')).toBe('polite');
    expect(row.textContent).toBe('—Читаем приложения…');
    expect(row.querySelector('.qd-spin')).not.toBeNull();
  });

  it('draws nothing with neither rows nor reading', () => {
    expect(mount(<SummaryRows />).container.innerHTML).toBe('');
  });
});
