import type { CardView } from '../shared/AppCard';
import { CheckIcon, CrossIcon } from '../shared/icons';
import { pass_focus } from '../shared/focus_keeper';
import { ToastHost } from '../toast/ToastHost';
import { AppSection } from './AppSection';
import { CardGrid } from './CardGrid';
import type { EmptyView, SectionView } from './list_view';
// The list's and the cards' rules come with the screens that draw them, not with the first script.
import '../styles/app_list.css';

export interface AppGridProps {
  sections?: SectionView[] | null;
  cards?: CardView[] | null;
  empty?: EmptyView | null;
  icons: Readonly<Record<string, string | null | undefined>>;
  /** The run draws its own rows with the grid locked. */
  locked?: boolean;
  running?: boolean;
  signingIn?: boolean;
  /** The icon note: some icons did not come. */
  iconNote?: boolean;
  onIconRetry?(): void;
  onToggle(id: string): void;
  onBlocked(id: string): void;
  onSave(id: string): void;
  onSectionLogin?(section: SectionView): void;
  onRecheck?(): void;
  onToggleAll?(ids: string[]): void;
  /** Given the pressed button, which goes with the empty state. */
  onMakeSource?(): void;
}

/** The app list: an empty state, the sections, or a plain grid; then the icon note. */
export function AppGrid(props: AppGridProps) {
  const { empty, sections, cards } = props;
  return (
    <div class="qd-apps">
      {empty ? (
        <div class="qd-gridempty">
          {empty.icon === 'check' && (
            <span class="qd-gridempty-ic ok" aria-hidden="true">
              <CheckIcon size={22} />
            </span>
          )}
          {empty.icon === 'search' && (
            <span class="qd-gridempty-ic" aria-hidden="true">
              <CrossIcon size={22} />
            </span>
          )}
          <h3>{empty.title}</h3>
          {empty.lines.map((line, i) => (
            <p key={i}>{line}</p>
          ))}
          {empty.makeSource && (
            // The empty state goes with its button; the phone's role switch, which shows the new role, takes the focus.
            <button type="button" class="secondary" disabled={props.running} data-focus-then=".qd-phones .qd-seg button:nth-child(1)" onClick={() => props.onMakeSource?.()}>
              Сделать этот телефон источником
            </button>
          )}
        </div>
      ) : sections ? (
        sections.map((section) => (
          <AppSection
            key={section.key}
            section={section}
            running={!!props.running || !!props.locked}
            signingIn={!!props.signingIn}
            onLogin={(s) => props.onSectionLogin?.(s)}
            onRecheck={() => props.onRecheck?.()}
            onToggleAll={(ids) => props.onToggleAll?.(ids)}
          >
            <CardGrid cards={section.cards} icons={props.icons} locked={props.locked} onToggle={props.onToggle} onBlocked={props.onBlocked} onSave={props.onSave} />
          </AppSection>
        ))
      ) : (
        <CardGrid cards={cards ?? []} icons={props.icons} locked={props.locked} onToggle={props.onToggle} onBlocked={props.onBlocked} onSave={props.onSave} />
      )}
      {props.iconNote && (
        <p class="qd-iconnote" role="status">
          Некоторые иконки не загрузились.
          <button
            type="button"
            class="secondary"
            onClick={(e) => {
              // The note goes while the icons are read again; the first card, where they show, takes the focus.
              pass_focus(e.currentTarget, e.currentTarget.closest('.qd-apps')?.querySelector<HTMLElement>('.qd-card .qd-hit:not(:disabled)'));
              props.onIconRetry?.();
            }}
          >
            Повторить
          </button>
        </p>
      )}
      <ToastHost />
    </div>
  );
}
