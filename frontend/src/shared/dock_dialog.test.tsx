import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act } from 'preact/test-utils';
import { useState } from 'preact/hooks';
import { click, mount, settle } from '../../tests/support/render';
import { ModalDialog } from './ModalDialog';
import { more_below } from './more_below';
import { settle_guard } from './settle_guard';
import { StartBar } from './StartBar';

afterEach(() => {
  document.body.innerHTML = '';
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('settle_guard', () => {
  function Guarded({ content, onHit }: { content: string; onHit: () => void }) {
    const guard = settle_guard(content);
    return <button onClick={guard(onHit)}>{content}</button>;
  }
  const advance = (ms: number) =>
    act(() => {
      vi.advanceTimersByTime(ms);
    });

  it('lets a click through only 500 ms after the content first showed or last changed', () => {
    vi.useFakeTimers();
    let hits = 0;
    const onHit = () => hits++;
    const view = mount(<Guarded content="Установить" onHit={onHit} />);
    const press = () => click(view.container.querySelector('button'));
    press();
    advance(499);
    press();
    expect(hits).toBe(0);
    advance(1);
    press();
    expect(hits).toBe(1);
    view.rerender(<Guarded content="Остановить" onHit={onHit} />);
    press();
    expect(hits).toBe(1);
    advance(500);
    press();
    expect(hits).toBe(2);
    // Drawing the same content again does not restart the wait.
    view.rerender(<Guarded content="Остановить" onHit={onHit} />);
    press();
    expect(hits).toBe(3);
  });
});

/**
 * A ResizeObserver that reports the body's size when the test says the browser laid the page out,
 * and animation frames that run when it says the browser drew one.
 */
function layout_observer() {
  const callbacks = new Set<() => void>();
  const frames = new Map<number, FrameRequestCallback>();
  let last = 0;
  vi.stubGlobal('requestAnimationFrame', (callback: FrameRequestCallback) => {
    frames.set(++last, callback);
    return last;
  });
  vi.stubGlobal('cancelAnimationFrame', (id: number) => frames.delete(id));
  const drawn = () =>
    act(() => {
      const due = [...frames.values()];
      frames.clear();
      for (const callback of due) callback(0);
    });
  const reported = () =>
    act(() => {
      for (const callback of callbacks) callback();
    });
  vi.stubGlobal(
    'ResizeObserver',
    class {
      constructor(private readonly callback: () => void) {}
      observe() {
        callbacks.add(this.callback);
      }
      disconnect() {
        callbacks.delete(this.callback);
      }
    },
  );
  return {
    reported,
    drawn,
    laidOut: () => {
      reported();
      drawn();
    },
  };
}

describe('more_below', () => {
  function page(scrollHeight: number, scrollTop: number, innerHeight: number) {
    const el = document.documentElement;
    Object.defineProperty(el, 'scrollHeight', { configurable: true, value: scrollHeight });
    Object.defineProperty(el, 'scrollTop', { configurable: true, writable: true, value: scrollTop });
    vi.stubGlobal('innerHeight', innerHeight);
  }
  function Probe({ active }: { active: boolean }) {
    return <span>{String(more_below(active))}</span>;
  }

  const cases: Array<[number, number, number, boolean, string]> = [
    [2000, 0, 800, true, 'most of the page below'],
    [2000, 1059, 800, true, '141 px below'],
    [2000, 1060, 800, false, 'exactly 140 px below is not more'],
    [2000, 1200, 800, false, 'at the end'],
  ];
  it.each(cases)('height %i, scrolled %i, window %i → %s (%s)', (h, top, inner, expected) => {
    const layout = layout_observer();
    page(h, top, inner);
    const view = mount(<Probe active />);
    layout.laidOut();
    expect(view.container.textContent).toBe(String(expected));
  });

  it('reads the page height only once the page is laid out', () => {
    // Guards against reading it as the hook starts, which laid out a page of thousands of cards an extra time.
    const layout = layout_observer();
    let reads = 0;
    Object.defineProperty(document.documentElement, 'scrollHeight', {
      configurable: true,
      get: () => {
        reads++;
        return 2000;
      },
    });
    Object.defineProperty(document.documentElement, 'scrollTop', { configurable: true, writable: true, value: 0 });
    vi.stubGlobal('innerHeight', 800);
    const view = mount(<Probe active />);
    expect([reads, view.container.textContent]).toEqual([0, 'false']);
    layout.laidOut();
    expect([reads, view.container.textContent]).toEqual([1, 'true']);
  });

  it('changes nothing while the observer reports, only in the frame after', () => {
    // The fault: the state set in the report redrew the page, which changed the body's size while
    // the report ran, and WebKit logged a ResizeObserver loop.
    const layout = layout_observer();
    page(2000, 0, 800);
    const view = mount(<Probe active />);
    layout.reported();
    expect(view.container.textContent).toBe('false');
    layout.drawn();
    expect(view.container.textContent).toBe('true');
  });

  it('follows scrolling, and is false while inactive', () => {
    const layout = layout_observer();
    page(2000, 0, 800);
    const view = mount(<Probe active />);
    layout.laidOut();
    expect(view.container.textContent).toBe('true');
    act(() => {
      document.documentElement.scrollTop = 1200;
      window.dispatchEvent(new Event('scroll'));
    });
    layout.drawn();
    expect(view.container.textContent).toBe('false');
    act(() => {
      document.documentElement.scrollTop = 0;
      window.dispatchEvent(new Event('resize'));
    });
    layout.drawn();
    expect(view.container.textContent).toBe('true');
    view.rerender(<Probe active={false} />);
    expect(view.container.textContent).toBe('false');
  });
});

describe('StartBar', () => {
  beforeEach(() => {
    vi.stubGlobal('matchMedia', () => ({ matches: false }));
  });

  it('ignores a click within 500 ms of appearing and starts after', () => {
    vi.useFakeTimers();
    const onStart = vi.fn();
    const view = mount(<StartBar view={{ title: 'Выбрано 2 из 5', label: 'Скачать и установить', count: 2 }} onStart={onStart} />);
    const start = view.container.querySelector('.qd-dbtn.primary')!;
    click(start);
    expect(onStart).not.toHaveBeenCalled();
    act(() => {
      vi.advanceTimersByTime(500);
    });
    click(start);
    expect(onStart).toHaveBeenCalledTimes(1);
  });

  it('shows the title, the lines, and the count with an arrow only when there is a count', () => {
    const withCount = mount(<StartBar view={{ title: 'Выбрано 2 из 5', sub: ['Строка 1', 'Строка 2'], label: 'Скачать и установить', count: 2 }} onStart={() => {}} />);
    expect(withCount.container.querySelector('.qd-dsay b')!.textContent).toBe('Выбрано 2 из 5');
    expect(withCount.container.querySelector('.qd-dsub')!.innerHTML).toBe('Строка 1<br>Строка 2');
    expect(withCount.container.querySelector('.qd-cnt')!.textContent).toBe('2');
    expect(withCount.container.querySelector('.qd-dbtn svg')).not.toBeNull();
    const without = mount(<StartBar view={{ title: 'Ничего не выбрано', label: 'Выберите приложения', count: null }} disabled onStart={() => {}} />);
    expect(without.container.querySelector('.qd-cnt')).toBeNull();
    expect(without.container.querySelector<HTMLButtonElement>('.qd-dbtn')!.disabled).toBe(true);
    expect(without.container.querySelector('.qd-cue')).toBeNull();
  });

  it('offers the cue while more lies below and scrolls by 55 % of the window', () => {
    Object.defineProperty(document.documentElement, 'scrollHeight', { configurable: true, value: 3000 });
    Object.defineProperty(document.documentElement, 'scrollTop', { configurable: true, writable: true, value: 0 });
    vi.stubGlobal('innerHeight', 1000);
    const scrollBy = vi.fn();
    vi.stubGlobal('scrollBy', scrollBy);
    const layout = layout_observer();
    const view = mount(<StartBar cue view={{ title: 't', label: 'l' }} onStart={() => {}} />);
    layout.laidOut();
    const cue = view.container.querySelector('.qd-cue')!;
    expect(cue.className).toBe('qd-cue on');
    expect(cue.getAttribute('aria-label')).toBe('Прокрутить к остальным приложениям');
    expect(cue.textContent).toBe('Ещё приложения');
    click(cue);
    expect(scrollBy).toHaveBeenCalledWith({ top: 550, behavior: 'smooth' });
    act(() => {
      document.documentElement.scrollTop = 2000;
      window.dispatchEvent(new Event('scroll'));
    });
    layout.drawn();
    expect(cue.className).toBe('qd-cue');
  });

  it('never makes the cue a Tab stop, shown or hidden, nor lets a press take the focus', () => {
    // The fault: Tab onto the shown cue scrolled the page to the bar's place at its end, the cue
    // hid itself there, and the focus fell to the page's body.
    Object.defineProperty(document.documentElement, 'scrollHeight', { configurable: true, value: 3000 });
    Object.defineProperty(document.documentElement, 'scrollTop', { configurable: true, writable: true, value: 0 });
    vi.stubGlobal('innerHeight', 1000);
    vi.stubGlobal('scrollBy', vi.fn());
    const layout = layout_observer();
    const view = mount(<StartBar cue view={{ title: 't', label: 'l' }} onStart={() => {}} />);
    layout.laidOut();
    const cue = view.container.querySelector<HTMLElement>('.qd-cue')!;
    const states: [string, number, string | null][] = [[cue.className, cue.tabIndex, cue.getAttribute('aria-hidden')]];
    act(() => {
      document.documentElement.scrollTop = 2000;
      window.dispatchEvent(new Event('scroll'));
    });
    layout.drawn();
    states.push([cue.className, cue.tabIndex, cue.getAttribute('aria-hidden')]);
    expect(states).toEqual([
      ['qd-cue on', -1, 'true'],
      ['qd-cue', -1, 'true'],
    ]);
    const press = new MouseEvent('mousedown', { bubbles: true, cancelable: true });
    cue.dispatchEvent(press);
    expect(press.defaultPrevented).toBe(true);
  });

  it('scrolls without animation when the user asks for reduced motion', () => {
    vi.stubGlobal('matchMedia', (q: string) => ({ matches: q.includes('reduce') }));
    const scrollBy = vi.fn();
    vi.stubGlobal('scrollBy', scrollBy);
    vi.stubGlobal('innerHeight', 1000);
    const view = mount(<StartBar cue view={{ title: 't', label: 'l' }} onStart={() => {}} />);
    click(view.container.querySelector('.qd-cue'));
    expect(scrollBy).toHaveBeenCalledWith({ top: 550, behavior: 'auto' });
  });
});

describe('ModalDialog', () => {
  function Harness({ busy = false, onClose }: { busy?: boolean; onClose: () => void }) {
    return (
      <ModalDialog label="Переместить в группу" busy={busy} onClose={onClose}>
        <input id="name" />
        <button id="cancel">Отмена</button>
        <button id="off" disabled>
          Нельзя
        </button>
        <button id="ok">Переместить</button>
      </ModalDialog>
    );
  }
  const key = (k: string, shift = false) => {
    const event = new KeyboardEvent('keydown', { key: k, shiftKey: shift, bubbles: true, cancelable: true });
    act(() => {
      (document.activeElement ?? document.body).dispatchEvent(event);
    });
    return event;
  };
  const pointer = (el: Element, down: Element) => {
    act(() => {
      down.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true }));
      el.dispatchEvent(new MouseEvent('click', { bubbles: true }));
    });
  };

  it('is a labelled modal dialog that focuses its first button and gives focus back', async () => {
    const opener = document.createElement('button');
    document.body.appendChild(opener);
    opener.focus();
    const view = mount(<Harness onClose={() => {}} />);
    const dialog = document.querySelector('[role="dialog"]')!;
    expect(dialog.getAttribute('aria-modal')).toBe('true');
    expect(dialog.getAttribute('aria-label')).toBe('Переместить в группу');
    expect(document.activeElement?.id).toBe('cancel');
    view.unmount();
    await settle();
    expect(document.activeElement).toBe(opener);
  });

  it('gives the focus back to an opener that is disabled while the dialog is open', async () => {
    // The focus fell to the page's body: the opener was enabled again only later in the drawing that closed the dialog.
    let close!: () => void;
    function Page() {
      const [open, setOpen] = useState(false);
      close = () => setOpen(false);
      return (
        <>
          {open && <Harness onClose={close} />}
          <button id="opener" disabled={open} onClick={() => setOpen(true)}>
            Войти
          </button>
        </>
      );
    }
    mount(<Page />);
    const opener = document.getElementById('opener')!;
    opener.focus();
    click(opener);
    expect(document.activeElement?.id).toBe('cancel');
    key('Escape');
    await settle();
    expect(document.querySelector('[role="dialog"]')).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it('holds the page behind still until the last open dialog closes', () => {
    // The fault: the wheel over the dim, and Space or PageDown with the focus on the body,
    // scrolled the page behind an open dialog.
    const root = document.documentElement;
    const held = () => root.style.overflow;
    const states = [held()];
    const outer = mount(<Harness onClose={() => {}} />);
    states.push(held());
    const inner = mount(<Harness onClose={() => {}} />);
    states.push(held());
    inner.unmount();
    states.push(held());
    outer.unmount();
    states.push(held());
    expect(states).toEqual(['', 'hidden', 'hidden', 'hidden', '']);
  });

  it('gives the focus back to its opener in sight: the page stays if it is, else brings it in', async () => {
    // The fault: the focus went back without scrolling to an opener out of sight, and the person
    // saw no focus anywhere.
    vi.stubGlobal('innerHeight', 620);
    vi.stubGlobal('innerWidth', 800);
    const cases = [
      { why: 'in sight: nothing moves', top: 200, scrolled: false },
      { why: 'above the window', top: -186, scrolled: true },
      { why: 'below the window', top: 700, scrolled: true },
      { why: 'under the dock covering the bottom 90 px', top: 560, cover: '90px', scrolled: true },
    ];
    for (const { why, top, cover, scrolled } of cases) {
      if (cover) document.documentElement.style.setProperty('--qd-bottom-cover', cover);
      const opener = document.createElement('button');
      opener.getBoundingClientRect = () => ({ top, bottom: top + 40, left: 10, right: 200, height: 40, width: 190, x: 10, y: top }) as DOMRect;
      const scrollIntoView = vi.fn();
      opener.scrollIntoView = scrollIntoView;
      document.body.appendChild(opener);
      opener.focus();
      const view = mount(<Harness onClose={() => {}} />);
      view.unmount();
      await settle();
      expect([why, document.activeElement === opener, scrollIntoView.mock.calls]).toEqual([
        why,
        true,
        scrolled ? [[{ block: 'center', inline: 'nearest' }]] : [],
      ]);
      document.documentElement.style.removeProperty('--qd-bottom-cover');
      opener.remove();
    }
  });

  it('closes on Escape and keeps Escape from other listeners, busy or not', () => {
    const onClose = vi.fn();
    const other = vi.fn();
    document.addEventListener('keydown', other);
    const view = mount(<Harness onClose={onClose} />);
    key('Escape');
    expect(onClose).toHaveBeenCalledTimes(1);
    view.rerender(<Harness busy onClose={onClose} />);
    key('Escape');
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(other).not.toHaveBeenCalled();
    document.removeEventListener('keydown', other);
  });

  it('uses the latest onClose', () => {
    const first = vi.fn();
    const second = vi.fn();
    const view = mount(<Harness onClose={first} />);
    view.rerender(<Harness onClose={second} />);
    key('Escape');
    expect([first.mock.calls.length, second.mock.calls.length]).toEqual([0, 1]);
  });

  it('cycles Tab among the enabled controls and goes no further', () => {
    mount(<Harness onClose={() => {}} />);
    const order: string[] = [];
    for (let i = 0; i < 3; i++) {
      expect(key('Tab').defaultPrevented).toBe(true);
      order.push(document.activeElement!.id);
    }
    key('Tab', true);
    order.push(document.activeElement!.id);
    key('Tab', true);
    order.push(document.activeElement!.id);
    expect(order).toEqual(['ok', 'name', 'cancel', 'name', 'ok']);
  });

  it('keeps Shift+Tab inside as WebKitGTK names it: key "Unidentified", code "Tab"', () => {
    // Shift+Tab left every dialog in the real window: the trap read `key` alone, which WebKitGTK does not name for it.
    mount(<Harness onClose={() => {}} />);
    expect(document.activeElement?.id).toBe('cancel');
    const shift_tab = () => {
      const event = new KeyboardEvent('keydown', { key: 'Unidentified', code: 'Tab', shiftKey: true, bubbles: true, cancelable: true });
      act(() => {
        document.activeElement!.dispatchEvent(event);
      });
      return event;
    };
    const order: string[] = [];
    for (let i = 0; i < 3; i++) {
      expect(shift_tab().defaultPrevented).toBe(true);
      order.push(document.activeElement!.id);
    }
    expect(order).toEqual(['name', 'ok', 'cancel']);
    // Another key WebKitGTK cannot name is left alone.
    const other = new KeyboardEvent('keydown', { key: 'Unidentified', code: 'Lang1', bubbles: true, cancelable: true });
    act(() => {
      document.activeElement!.dispatchEvent(other);
    });
    expect([other.defaultPrevented, document.activeElement!.id]).toEqual([false, 'cancel']);
  });

  const clicks: Array<[string, boolean, boolean, string]> = [
    ['press and release on the scrim', false, true, 'scrim/scrim'],
    ['press inside, release on the scrim', false, false, 'dialog/scrim'],
    ['on the scrim while busy', true, false, 'scrim/scrim'],
    ['press and release inside', false, false, 'dialog/dialog'],
  ];
  it.each(clicks)('a click %s closes: %s', (_why, busy, closes, where) => {
    const onClose = vi.fn();
    mount(<Harness busy={busy} onClose={onClose} />);
    const scrim = document.querySelector('.qd-lscrim')!;
    const dialog = document.querySelector('.qd-lmodal')!;
    const [down, up] = where.split('/').map((w) => (w === 'scrim' ? scrim : dialog));
    pointer(up!, down!);
    expect(onClose).toHaveBeenCalledTimes(closes ? 1 : 0);
  });

  it('lets Escape close only the topmost of two open dialogs', () => {
    const lower = vi.fn();
    const upper = vi.fn();
    mount(<Harness onClose={lower} />);
    mount(<Harness onClose={upper} />);
    key('Escape');
    expect([lower.mock.calls.length, upper.mock.calls.length]).toEqual([0, 1]);
  });

  it('works as a dialog a screen opens and closes', () => {
    function Screen() {
      const [open, setOpen] = useState(true);
      return open ? <ModalDialog label="Диалог" onClose={() => setOpen(false)}><button>Закрыть</button></ModalDialog> : <p>закрыт</p>;
    }
    const view = mount(<Screen />);
    key('Escape');
    expect(view.container.textContent).toBe('закрыт');
  });
});
