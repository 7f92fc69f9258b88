import { useRef } from 'preact/hooks';
import { use_bottom_cover } from './bottom_cover';
import { join_lines } from './join_lines';
import { ArrowRightIcon, ChevronDownIcon } from './icons';
import { more_below } from './more_below';
import { settle_guard } from './settle_guard';

export interface StartView {
  title: string;
  sub?: string[];
  label: string;
  count?: number | null;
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

/** The dock at the bottom of the transfer page with the start button. */
export function StartBar({ view, disabled = false, onStart, cue = false }: StartBarProps) {
  const below = more_below(cue);
  const guard = settle_guard('idle');
  const scrollDown = () =>
    window.scrollBy({ top: window.innerHeight * 0.55, behavior: reduced_motion() ? 'auto' : 'smooth' });
  const count = view.count ?? null;
  const dock = useRef<HTMLElement>(null);
  use_bottom_cover(dock, 'sticky');
  return (
    <footer class="qd-dock" ref={dock}>
      <div class="qd-dock-in">
        <div class="qd-bar-act">
          <div class="qd-dtxt">
            <div class="qd-dsay">
              <b class="qd-num">{view.title}</b>
              {view.sub && view.sub.length > 0 && <span class="qd-dsub">{join_lines(view.sub)}</span>}
            </div>
          </div>
          <div class="qd-dacts">
            {/* Inside the bar, not floating above it: over the list it hid the cards under it. */}
            {cue && (
              <button
                type="button"
                class={below ? 'qd-cue on' : 'qd-cue'}
                aria-label="Прокрутить к остальным приложениям"
                aria-hidden={below ? undefined : 'true'}
                tabIndex={below ? 0 : -1}
                onClick={scrollDown}
              >
                Ещё приложения
                <ChevronDownIcon size={14} />
              </button>
            )}
            <button type="button" class="qd-dbtn primary" disabled={disabled} onClick={guard(onStart)}>
              {view.label}
              {count !== null && (
                <>
                  <span class="qd-cnt qd-num">{count}</span>
                  <ArrowRightIcon size={15} />
                </>
              )}
            </button>
          </div>
        </div>
      </div>
    </footer>
  );
}
