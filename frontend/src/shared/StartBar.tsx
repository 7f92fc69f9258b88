import { useRef, useState } from 'preact/hooks';
import { use_bottom_cover } from './bottom_cover';
import { join_lines } from './join_lines';
import { ArrowRightIcon, ChevronDownIcon } from './icons';
import { more_below } from './more_below';
import { settle_guard } from './settle_guard';

export interface StartFace {
  label: string;
  count?: number | null;
}

export interface StartView extends StartFace {
  title: string;
  sub?: string[];
  /**
   * Every face the start button takes in turn, with the largest count it can show: the button
   * keeps the width of the widest, so a change of label moves nothing beside it.
   */
  room?: readonly StartFace[];
}

export interface StartBarProps {
  view: StartView;
  disabled?: boolean;
  onStart(): void;
  /** Offer the "more below" cue while the app list is shown. */
  cue?: boolean;
}

function reduced_motion(): boolean {
  return typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;
}

function Face({ label, count }: { label: string; count: number | null }) {
  return (
    <>
      {label}
      {count !== null && (
        <>
          <span class="qd-cnt qd-num">{count}</span>
          <ArrowRightIcon size={15} />
        </>
      )}
    </>
  );
}

/** The dock at the bottom of the transfer page with the start button. */
export function StartBar({ view, disabled = false, onStart, cue = false }: StartBarProps) {
  const below = more_below(cue);
  const guard = settle_guard('idle');
  const scrollDown = () =>
    window.scrollBy({ top: window.innerHeight * 0.55, behavior: reduced_motion() ? 'auto' : 'smooth' });
  const count = view.count ?? null;
  const dock = useRef<HTMLElement>(null);
  use_bottom_cover(dock, 'sticky');
  // Disabled while the start waits, the button is no Tab stop. Yet one that holds the focus as it
  // turns unavailable (a phone unplugged or read again, the App Store asked again) is only marked
  // so until the focus leaves it: a disabled button drops its focus to the page's body. Whether it
  // holds the focus is read while the drawing before still stands.
  const button = useRef<HTMLButtonElement>(null);
  const [, redraw] = useState(0);
  const held = disabled && button.current !== null && document.activeElement === button.current;
  return (
    <footer class="qd-dock" ref={dock}>
      <div class="qd-dock-in">
        <div class="qd-bar-act">
          <div class="qd-dtxt">
            <div class="qd-dsay kept">
              <b class="qd-num">{view.title}</b>
              {view.sub && view.sub.length > 0 && <span class="qd-dsub">{join_lines(view.sub)}</span>}
            </div>
          </div>
          <div class="qd-dacts kept">
            {/* Inside the bar, not floating above it: over the list it hid the cards under it.
                A help for the eye and the mouse only, never a Tab stop: a keyboard user reaches
                every app by Tab anyway, and the focus on the cue had WebKit scroll the page to the
                bar's place at its end, where nothing lies below, so the cue hid itself under the
                focus. A press leaves the focus where it was, for the same reason. */}
            {cue && (
              <button
                type="button"
                class={below ? 'qd-cue on' : 'qd-cue'}
                aria-label="Прокрутить к остальным приложениям"
                aria-hidden="true"
                tabIndex={-1}
                onMouseDown={(e) => e.preventDefault()}
                onClick={scrollDown}
              >
                Ещё приложения
                <ChevronDownIcon size={14} />
              </button>
            )}
            <button
              ref={button}
              type="button"
              class={view.room ? 'qd-dbtn primary kept' : 'qd-dbtn primary'}
              disabled={disabled && !held}
              aria-disabled={held ? 'true' : undefined}
              onBlur={() => {
                if (held) redraw((n) => n + 1);
              }}
              onClick={guard(() => {
                if (!disabled) onStart();
              })}
            >
              {view.room ? (
                <>
                  <span class="qd-face">
                    <Face label={view.label} count={count} />
                  </span>
                  {/* Drawn by the style sheet from attributes: the button's text stays its own. */}
                  {view.room.map((face, i) => (
                    <span key={i} class="qd-face qd-room" aria-hidden="true">
                      <span data-text={face.label} />
                      {face.count != null && (
                        <>
                          <span class="qd-cnt qd-num" data-text={String(face.count)} />
                          <ArrowRightIcon size={15} />
                        </>
                      )}
                    </span>
                  ))}
                </>
              ) : (
                <Face label={view.label} count={count} />
              )}
            </button>
          </div>
        </div>
      </div>
    </footer>
  );
}
