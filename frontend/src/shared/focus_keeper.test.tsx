import type { VNode } from 'preact';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { mount, unmount_all } from '../../tests/support/render';
import { ModalDialog } from './ModalDialog';
import { focus_next_heading, owe_focus, take_view_focus } from './focus_keeper';

// What the browser would draw next: the page's script and its promise callbacks done, and no timer
// or frame yet.
const before_frame = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};

// A page whose drawing a row changes from one state to the next.
let draw: (step: number) => void = () => {};
function Stage({ steps }: { steps: Array<() => VNode> }) {
  const [step, setStep] = useState(0);
  draw = setStep;
  return <div id="stage">{steps[step]!()}</div>;
}

const byId = (id: string) => document.getElementById(id);

afterEach(() => {
  unmount_all();
  vi.restoreAllMocks();
});

describe('the focus keeper, a control that goes', () => {
  const items = (ids: string[]) => (
    <main data-focus-then=".item">
      <h1 id="start" tabIndex={-1}>
        Список
      </h1>
      {ids.map((id) => (
        <div key={id}>
          <button id={id} class="item">
            {id}
          </button>
        </div>
      ))}
    </main>
  );
  const cases: Array<{ what: string; steps: Array<() => VNode>; focus: string; then: string | null }> = [
    {
      what: 'the same control drawn anew elsewhere takes the focus back',
      steps: [
        () => (
          <main>
            <section key="a">
              <button id="old" data-focus-key="save">
                Сохранить
              </button>
            </section>
          </main>
        ),
        () => (
          <main>
            <button id="other">Другое</button>
            <aside key="b">
              <button id="new" data-focus-key="save">
                Сохранить
              </button>
            </aside>
          </main>
        ),
      ],
      focus: 'old',
      then: 'new',
    },
    {
      what: "the control's own place comes before its region's",
      steps: [
        () => (
          <main data-focus-then="#region">
            <button id="region">Регион</button>
            <button id="own">Своё</button>
            <button id="gone" data-focus-then="#own">
              Уходит
            </button>
          </main>
        ),
        () => (
          <main data-focus-then="#region">
            <button id="region">Регион</button>
            <button id="own">Своё</button>
          </main>
        ),
      ],
      focus: 'gone',
      then: 'own',
    },
    {
      what: 'places are tried in their order, the first drawn taken',
      // Both places drawn, the later one first in the page and next to the place that went: the
      // page's order, or the nearest of all, would pick it.
      steps: [
        () => (
          <main>
            <button key="gone" id="gone" data-focus-then="#a, #b, #c">
              Уходит
            </button>
            <button key="c" id="c">
              В
            </button>
            <button key="b" id="b">
              Б
            </button>
          </main>
        ),
        () => (
          <main>
            <button key="c" id="c">
              В
            </button>
            <button key="b" id="b">
              Б
            </button>
          </main>
        ),
      ],
      focus: 'gone',
      then: 'b',
    },
    { what: 'of several, the one after the place that went', steps: [() => items(['i1', 'i2', 'i3']), () => items(['i1', 'i3'])], focus: 'i2', then: 'i3' },
    { what: 'the last gone, the one before it', steps: [() => items(['i1', 'i2', 'i3']), () => items(['i1', 'i2'])], focus: 'i3', then: 'i2' },
    { what: "all gone, the view's start", steps: [() => items(['i1']), () => items([])], focus: 'i1', then: 'start' },
    {
      what: 'nothing declared: the start of the view it stood in',
      steps: [
        () => (
          <main>
            <h2 id="start" tabIndex={-1}>
              Страница
            </h2>
            <p>
              <button id="gone">Уходит</button>
            </p>
          </main>
        ),
        () => (
          <main>
            <h2 id="start" tabIndex={-1}>
              Страница
            </h2>
          </main>
        ),
      ],
      focus: 'gone',
      then: 'start',
    },
    {
      what: 'a view hidden is no place to land: the view shown takes it',
      steps: [
        () => (
          <>
            <div hidden>
              <main data-focus-then="#hidden">
                <button id="hidden">Скрытая</button>
              </main>
            </div>
            <main>
              <h1 id="shown" tabIndex={-1}>
                Видимая
              </h1>
              <button id="gone" data-focus-then="#hidden">
                Уходит
              </button>
            </main>
          </>
        ),
        () => (
          <>
            <div hidden>
              <main>
                <button id="hidden">Скрытая</button>
              </main>
            </div>
            <main>
              <h1 id="shown" tabIndex={-1}>
                Видимая
              </h1>
            </main>
          </>
        ),
      ],
      focus: 'gone',
      then: 'shown',
    },
  ];
  it.each(cases)('$what', async ({ steps, focus, then }) => {
    // The fault: a control that went with its part of the page left the focus on the page's body.
    mount(<Stage steps={steps} />);
    act(() => byId(focus)!.focus());
    expect(document.activeElement?.id).toBe(focus);
    draw(1);
    await before_frame();
    expect(document.activeElement?.id).toBe(then);
  });

  it('a focus the person put on the body stays there as the page changes', async () => {
    mount(<Stage steps={[() => items(['i1', 'i2']), () => items(['i1'])]} />);
    await before_frame();
    act(() => byId('i2')!.focus());
    act(() => byId('i2')!.blur());
    // The control the person left goes in the very next drawing.
    draw(1);
    await before_frame();
    expect(document.activeElement).toBe(document.body);
  });

  it('a focus held elsewhere stays where it is', async () => {
    mount(<Stage steps={[() => items(['i1', 'i2']), () => items(['i1'])]} />);
    act(() => byId('i1')!.focus());
    draw(1);
    await before_frame();
    expect(document.activeElement?.id).toBe('i1');
  });
});

describe('the focus keeper, a control that can no longer hold the focus where it stands', () => {
  // The control stays in the page; only its state, or a box around it, changes.
  type Change = { own?: Record<string, unknown>; box?: Record<string, unknown> };
  const page = ({ own = {}, box = {} }: Change) => (
    <main data-focus-region>
      <style>{'.drawn-away { display: none }'}</style>
      <h1 id="start" tabIndex={-1}>
        Страница
      </h1>
      <button id="before">До</button>
      <div {...box}>
        <button id="held" {...own}>
          Держит
        </button>
      </div>
      <button id="next">После</button>
    </main>
  );
  const cases: Array<{ what: string; change: Change }> = [
    { what: 'disabled', change: { own: { disabled: true } } },
    { what: 'hidden', change: { own: { hidden: true } } },
    { what: 'drawn away by a class', change: { own: { class: 'drawn-away' } } },
    { what: 'drawn away by a style', change: { own: { style: { display: 'none' } } } },
    { what: 'made invisible by a style', change: { own: { style: { visibility: 'hidden' } } } },
    { what: 'its box hidden', change: { box: { hidden: true } } },
    { what: 'its box made inert', change: { box: { inert: true } } },
    { what: 'its box drawn away by a class', change: { box: { class: 'drawn-away' } } },
  ];
  it.each(cases)('$what: the focus goes on beside it in the same drawing', async ({ change }) => {
    // The fault: the control kept the focus until WebKit dropped it to the page's body at its next
    // style, and nothing woke the keeper after.
    mount(<Stage steps={[() => page({}), () => page(change)]} />);
    act(() => byId('held')!.focus());
    draw(1);
    await before_frame();
    expect(document.activeElement?.id).toBe('next');
  });

  it('a change around a control that can still hold the focus leaves it there', async () => {
    mount(<Stage steps={[() => page({}), () => page({ box: { class: 'other' }, own: { style: { color: 'red' } } })]} />);
    act(() => byId('held')!.focus());
    draw(1);
    await before_frame();
    expect(document.activeElement?.id).toBe('held');
  });
});

describe('the focus keeper, a control taken out and put back in one drawing', () => {
  const list = (ids: string[]) => (
    <main>
      <h1 id="start" tabIndex={-1}>
        Список
      </h1>
      {ids.map((id) => (
        <button key={id} id={id}>
          {id}
        </button>
      ))}
    </main>
  );
  it.each([
    { what: 'the list turned round', to: ['i3', 'i2', 'i1'], focus: 'i1' },
    { what: 'the focused item moved to the front', to: ['i3', 'i1', 'i2'], focus: 'i3' },
  ])('$what: the control keeps the focus', async ({ to, focus }) => {
    // The fault: the keyed list moved the focused item, the browser dropped its focus to the body,
    // and the keeper took that for the person letting go of it.
    mount(<Stage steps={[() => list(['i1', 'i2', 'i3']), () => list(to)]} />);
    act(() => byId(focus)!.focus());
    draw(1);
    await before_frame();
    expect(document.activeElement?.id).toBe(focus);
  });
});

describe("the focus keeper, a view's start", () => {
  // A view whose list, with its own heading, is hidden while a detail without one is shown.
  const view = (hide: boolean) => (
    <main>
      {hide && (
        <button id="back" type="button">
          Назад
        </button>
      )}
      <div hidden={hide}>
        <h1 id="list-heading" tabIndex={-1}>
          Список
        </h1>
        <button id="row">Строка</button>
      </div>
    </main>
  );
  it('a heading hidden is passed over for a control shown', async () => {
    // The fault: the start of the view was its hidden heading, which cannot take the focus, and the
    // focus stayed on the page's body.
    mount(<Stage steps={[() => view(false), () => view(true)]} />);
    act(() => byId('row')!.focus());
    draw(1);
    await before_frame();
    expect(document.activeElement?.id).toBe('back');
  });

  it('a view asking for the focus does not spend the ask on a hidden heading', () => {
    // The fault: the ask went to a heading that could not take the focus, and was spent.
    mount(<Stage steps={[() => view(true)]} />);
    focus_next_heading();
    take_view_focus(byId('back')!.closest('main'));
    expect(document.activeElement?.id).toBe('back');
  });

  it('a focus lost after a view change asked lands on the start of the view shown, not where the old view declared', async () => {
    // The fault: the old view's declaration sent the focus back to where the person came from.
    const views = [
      () => (
        <main data-focus-then="#old">
          <button id="old">Старая</button>
          <button id="go">Перейти</button>
        </main>
      ),
      () => (
        <main data-focus-then="#old">
          <button id="old">Старая</button>
          <h1 id="new-start" tabIndex={-1}>
            Новая
          </h1>
        </main>
      ),
    ];
    mount(<Stage steps={views} />);
    act(() => byId('go')!.focus());
    focus_next_heading();
    draw(1);
    await before_frame();
    expect(document.activeElement?.id).toBe('new-start');
  });
});

describe('the focus keeper, declared places', () => {
  it("a control that goes from a region lands on the region's control beside it, before the view's start", async () => {
    // The fault: a dock's button that went sent the focus to the top of the page.
    const dock = (cancel: boolean) => (
      <main>
        <h1 id="start" tabIndex={-1}>
          Телефоны
        </h1>
        <button id="far">Далеко</button>
        <footer data-focus-region>
          <button id="first">Первая</button>
          {cancel && <button id="cancel">Отмена</button>}
          <button id="main-button">Остановить</button>
        </footer>
      </main>
    );
    mount(<Stage steps={[() => dock(true), () => dock(false)]} />);
    act(() => byId('cancel')!.focus());
    draw(1);
    await before_frame();
    expect(document.activeElement?.id).toBe('main-button');
  });

  it('a control that leaves the drawn part of a list lands on the list box, and the page does not move', async () => {
    // The fault: the focus went to the top of the page, which scrolled there from the middle of a wheel.
    const grid = (from: number) => (
      <main data-focus-then="#top">
        <button id="top">Наверху</button>
        <div id="box" data-focus-window tabIndex={-1} role="list">
          {[0, 1, 2, 3].slice(from, from + 2).map((i) => (
            <div key={i} role="listitem">
              <button id={`card${i}`}>{i}</button>
            </div>
          ))}
        </div>
      </main>
    );
    mount(<Stage steps={[() => grid(0), () => grid(2)]} />);
    // The box reaches far past the window, as a long list does.
    vi.spyOn(byId('box')!, 'getBoundingClientRect').mockReturnValue(new DOMRect(0, -4000, 800, 9000));
    const scrolled = vi.spyOn(HTMLElement.prototype, 'scrollIntoView');
    act(() => byId('card0')!.focus());
    draw(1);
    await before_frame();
    expect(document.activeElement?.id).toBe('box');
    expect(scrolled).not.toHaveBeenCalled();
  });

  const owing = (drawn: boolean, hiddenPage: boolean) => (
    <>
      <main>
        <h1 id="start" tabIndex={-1}>
          Страница
        </h1>
        <button id="elsewhere">Другое</button>
        <button id="starter">Начать</button>
      </main>
      <div hidden={hiddenPage}>
        {drawn && (
          <button id="owed" data-focus-key="owed">
            Остановить
          </button>
        )}
      </div>
    </>
  );
  it('a landing owed waits for its control to be drawn and shown, and is taken then', async () => {
    // The fault: the control owed the focus was drawn on a hidden page and never got it.
    mount(<Stage steps={[() => owing(false, true), () => owing(true, true), () => owing(true, false)]} />);
    act(() => byId('starter')!.focus());
    owe_focus('owed');
    draw(1);
    await before_frame();
    expect(document.activeElement?.id).toBe('starter');
    draw(2);
    await before_frame();
    expect(document.activeElement?.id).toBe('owed');
  });

  it('a landing owed is dropped once the person moves the focus', async () => {
    mount(<Stage steps={[() => owing(false, true), () => owing(true, false)]} />);
    act(() => byId('starter')!.focus());
    owe_focus('owed');
    act(() => byId('elsewhere')!.focus());
    draw(1);
    await before_frame();
    expect(document.activeElement?.id).toBe('elsewhere');
  });
});

describe('the focus keeper, a press outside a popup', () => {
  // A popup that closes on a press outside it, as menus do; its box declares its opener.
  function Popup() {
    const [open, setOpen] = useState(true);
    useLayoutEffect(() => {
      if (!open) return;
      const press = () => setOpen(false);
      document.addEventListener('pointerdown', press, true);
      return () => document.removeEventListener('pointerdown', press, true);
    }, [open]);
    return (
      <main>
        <h1 id="start" tabIndex={-1}>
          Страница
        </h1>
        <p id="bare">Текст</p>
        <button id="other">Другая</button>
        <button id="opener">Открыть</button>
        {open && (
          <div data-focus-popup="#opener" role="menu">
            <button id="item" role="menuitem">
              Пункт
            </button>
          </div>
        )}
      </main>
    );
  }
  const press = async (id: string) => {
    const target = byId(id)!;
    target.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, cancelable: true }));
    await before_frame();
    const down = new MouseEvent('mousedown', { bubbles: true, cancelable: true });
    target.dispatchEvent(down);
    return down;
  };
  it('on a bare spot: the opener takes the focus as the popup closes, and the press leaves it there', async () => {
    // The fault: the press put the focus on the page's body, and a timer brought it back a frame later.
    mount(<Popup />);
    act(() => byId('item')!.focus());
    const down = await press('bare');
    expect(byId('item')).toBeNull();
    expect(document.activeElement?.id).toBe('opener');
    expect(down.defaultPrevented).toBe(true);
  });

  it('on a control: the press gives that control the focus as any press does', async () => {
    mount(<Popup />);
    act(() => byId('item')!.focus());
    const down = await press('other');
    expect(down.defaultPrevented).toBe(false);
  });
});

describe('the focus keeper, a dialog', () => {
  // A page with a dialog opened from one of its buttons; the row's change redraws it.
  function Page({ opener, behind }: { opener: 'a' | 'b' | null; behind: boolean }) {
    const [open, setOpen] = useState(false);
    const close = useRef(() => setOpen(false));
    dialogOpen = setOpen;
    return (
      <main data-focus-then="#fallback">
        <h1 id="start" tabIndex={-1}>
          Страница
        </h1>
        {behind && <button id="fallback">Запасная</button>}
        {opener === 'a' && (
          <section key="a">
            <button id="opener-a" data-focus-key="open" onClick={() => setOpen(true)}>
              Открыть
            </button>
          </section>
        )}
        {opener === 'b' && (
          <aside key="b">
            <button id="opener-b" data-focus-key="open" onClick={() => setOpen(true)}>
              Открыть
            </button>
          </aside>
        )}
        {open && (
          <ModalDialog label="Окно" onClose={close.current}>
            <button id="inside">Внутри</button>
            <button id="second">Вторая</button>
          </ModalDialog>
        )}
      </main>
    );
  }
  let dialogOpen: (open: boolean) => void = () => {};
  const escape = () =>
    act(() => {
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    });

  const cases: Array<{ what: string; after: { opener: 'a' | 'b' | null; behind: boolean }; then: string }> = [
    { what: 'its opener still there takes the focus back', after: { opener: 'a', behind: true }, then: 'opener-a' },
    { what: 'its opener drawn anew elsewhere while it was open takes it', after: { opener: 'b', behind: true }, then: 'opener-b' },
    { what: "its opener gone, the opener's declared place takes it", after: { opener: null, behind: true }, then: 'fallback' },
    { what: "its opener and the declared place gone, the view's start takes it", after: { opener: null, behind: false }, then: 'start' },
  ];
  it.each(cases)('closed: $what', async ({ after, then }) => {
    // The fault: the opener went while the dialog was open, and the focus, given back to nothing,
    // stayed on the page's body.
    const view = mount(<Page opener="a" behind />);
    act(() => byId('opener-a')!.focus());
    act(() => byId('opener-a')!.click());
    expect(document.activeElement?.id).toBe('inside');
    view.rerender(<Page {...after} />);
    await before_frame();
    // While the dialog is open the page behind it takes nothing.
    expect(document.activeElement?.id).toBe('inside');
    escape();
    await before_frame();
    expect(document.activeElement?.id).toBe(then);
  });

  it('a control inside that goes keeps the focus inside, never behind the dim', async () => {
    mount(<Page opener="a" behind />);
    act(() => byId('opener-a')!.focus());
    act(() => byId('opener-a')!.click());
    const inside = byId('inside')!;
    act(() => inside.focus());
    act(() => inside.remove());
    await before_frame();
    expect(document.activeElement?.id).toBe('second');
    act(() => dialogOpen(false));
  });

  it('a control inside that goes and declares a place behind the dim keeps the focus inside', async () => {
    // The fault: the declared place, behind the dim, took the focus from a dialog still open.
    mount(<Page opener="a" behind />);
    act(() => byId('opener-a')!.focus());
    act(() => byId('opener-a')!.click());
    const inside = byId('inside')!;
    inside.setAttribute('data-focus-then', '#fallback');
    act(() => inside.focus());
    act(() => inside.remove());
    await before_frame();
    expect(document.activeElement?.id).toBe('second');
    act(() => dialogOpen(false));
  });
});
