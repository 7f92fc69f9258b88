import type { VNode } from 'preact';
import { useRef, useState } from 'preact/hooks';
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it } from 'vitest';
import { mount, unmount_all } from '../../tests/support/render';
import { ModalDialog } from './ModalDialog';
import './focus_keeper';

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

afterEach(() => unmount_all());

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
      steps: [
        () => (
          <main>
            <button id="b">Б</button>
            <button id="gone" data-focus-then="#a, #b">
              Уходит
            </button>
          </main>
        ),
        () => (
          <main>
            <button id="b">Б</button>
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
});
