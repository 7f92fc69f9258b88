import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act } from 'preact/test-utils';
import { mount } from '../../tests/support/render';
import { show_toast } from './toast';
import { ToastHost } from './ToastHost';
import { use_toast } from './use_toast';

beforeEach(() => vi.useFakeTimers());
// How long a toast stays, written here so that a change of the toast's time fails this file.
const SHOWN_MS = 2600;

afterEach(() => {
  act(() => {
    vi.advanceTimersByTime(SHOWN_MS);
  });
  vi.useRealTimers();
  document.body.innerHTML = '';
});

const boxes = () => [...document.body.querySelectorAll<HTMLElement>('.qd-toastbox')];
const shown = () => document.body.querySelector('.qd-toast')?.textContent ?? null;

describe('toasts', () => {
  it('draws at the end of the body as a polite status', () => {
    const host = mount(<ToastHost />);
    act(() => show_toast('Сохранено'));
    const box = boxes()[0]!;
    expect(box.parentElement).toBe(document.body);
    expect(box.getAttribute('role')).toBe('status');
    expect(box.getAttribute('aria-live')).toBe('polite');
    expect(shown()).toBe('Сохранено');
    host.unmount();
  });

  it('replaces the shown text at once and keeps the newer one for its full time', () => {
    const host = mount(<ToastHost />);
    act(() => show_toast('Первое'));
    act(() => {
      vi.advanceTimersByTime(1000);
    });
    act(() => show_toast('Второе'));
    expect(shown()).toBe('Второе');
    act(() => {
      vi.advanceTimersByTime(SHOWN_MS - 1);
    });
    expect(shown()).toBe('Второе');
    act(() => {
      vi.advanceTimersByTime(1);
    });
    expect(shown()).toBeNull();
    expect(boxes()).toHaveLength(1); // the live region stays for the next text
    host.unmount();
  });

  it('sits above a dock drawn at the bottom of the window, and 24 px up without one', () => {
    // Toasts covered the lines of the dock under them.
    const host = mount(<ToastHost />);
    act(() => show_toast('Первое'));
    expect(boxes()[0]!.style.bottom).toBe('24px');
    const dock = document.createElement('footer');
    dock.className = 'qd-dock';
    document.body.appendChild(dock);
    const edge = window.innerHeight;
    dock.getBoundingClientRect = () => ({ top: edge - 120, bottom: edge, height: 120, left: 0, right: 800, width: 800, x: 0, y: edge - 120 }) as DOMRect;
    act(() => show_toast('Второе'));
    expect(boxes()[0]!.style.bottom).toBe('128px');
    // The page scrolls: the dock, at the end of the page, rises with it.
    dock.getBoundingClientRect = () => ({ top: edge - 320, bottom: edge - 200, height: 120, left: 0, right: 800, width: 800, x: 0, y: edge - 320 }) as DOMRect;
    act(() => void window.dispatchEvent(new Event('scroll')));
    expect(boxes()[0]!.style.bottom).toBe('328px');
    host.unmount();
  });

  it('draws through the first host only, and through the second once the first is gone', () => {
    const first = mount(<ToastHost />);
    const second = mount(<ToastHost />);
    act(() => show_toast('Перемещено'));
    expect(boxes()).toHaveLength(1);
    first.unmount();
    expect(boxes()).toHaveLength(1);
    expect(shown()).toBe('Перемещено');
    second.unmount();
    expect(boxes()).toHaveLength(0);
  });

  it('gives components the current text and the show operation', () => {
    let api!: ReturnType<typeof use_toast>;
    function User() {
      api = use_toast();
      return <span class="probe">{api.text}</span>;
    }
    const view = mount(<User />);
    act(() => api.show('Дождитесь окончания переноса'));
    expect(view.container.querySelector('.probe')!.textContent).toBe('Дождитесь окончания переноса');
    act(() => {
      vi.advanceTimersByTime(SHOWN_MS);
    });
    expect(view.container.querySelector('.probe')!.textContent).toBe('');
    view.unmount();
  });
});
