import { useEffect, useId, useRef, useState } from 'preact/hooks';
import { AppIconTile } from './AppIconTile';
import { BookmarkIcon, CertificateIcon, CheckIcon, CloudIcon, CloudOffIcon, PersonIcon, StoreIcon } from './icons';
import { place_tip } from './place_tip';
import { RunTag, type RunView } from './RunTag';
import { reset_tilt, tilt_card } from './tilt';

export interface CardTag {
  store?: 'miss' | 'store' | string | null;
  text: string;
}

export interface CardTip {
  kind?: string | null;
  text: string;
  lines: string[];
}

export interface CardView {
  id: string;
  name: string;
  selected: boolean;
  /** Installed outside the App Store: it cannot be moved. */
  certificate: boolean;
  saved: boolean;
  badge?: string | null;
  tag?: CardTag | null;
  tip?: CardTip | null;
  run?: RunView | null;
}

export interface AppCardProps {
  card: CardView;
  icon?: string | null;
  locked?: boolean;
  /** Its place in the list, which may be drawn only in part. */
  item?: { index: number; count: number };
  onToggle(id: string): void;
  onBlocked(id: string): void;
  onSave(id: string): void;
}

function TipIcon({ kind }: { kind: string | null | undefined }) {
  if (kind === 'ent') return <CertificateIcon size={13} />;
  if (kind === 'acc') return <PersonIcon size={13} />;
  if (kind === 'miss') return <CloudOffIcon size={13} />;
  return <CloudIcon size={13} />;
}

function card_class(card: CardView, tilted: boolean): string {
  let cls = 'qd-card';
  if (card.run) cls += ' run' + (card.run.tone ? ' ' + card.run.tone : '');
  else {
    if (card.selected && !card.certificate) cls += ' sel';
    if (card.certificate) cls += ' na';
  }
  return tilted ? cls + ' tilt' : cls;
}

/** One app of the transfer list. */
export function AppCard({ card, icon, locked = false, item, onToggle, onBlocked, onSave }: AppCardProps) {
  const root = useRef<HTMLDivElement>(null);
  const tipChip = useRef<HTMLSpanElement>(null);
  const [tilted, setTilted] = useState(false);
  const statusId = useId();

  useEffect(() => {
    if (locked && root.current) {
      reset_tilt(root.current);
      setTilted(false);
    }
  }, [locked]);

  const onPointerMove = (e: PointerEvent) => {
    if (locked || !root.current) return;
    setTilted(tilt_card(root.current, e));
  };
  const onPointerLeave = () => {
    if (root.current) reset_tilt(root.current);
    setTilted(false);
  };
  const holdTip = () => {
    if (tipChip.current) place_tip(tipChip.current);
  };

  const pressed = card.certificate || card.run ? undefined : card.selected;
  const tag = card.tag;
  const tip = card.tip;

  return (
    <div
      ref={root}
      class={card_class(card, tilted)}
      role={item ? 'listitem' : undefined}
      aria-posinset={item ? item.index + 1 : undefined}
      aria-setsize={item?.count}
      onPointerMove={onPointerMove}
      onPointerLeave={onPointerLeave}
    >
      <button
        type="button"
        class="qd-hit"
        // The same app's card drawn in another section (an App Store answer moved it) is the same control.
        data-focus-key={'card:' + card.id}
        disabled={locked}
        aria-label={card.name}
        aria-describedby={statusId}
        aria-pressed={pressed}
        aria-disabled={card.certificate ? 'true' : undefined}
        onClick={() => (card.certificate ? onBlocked(card.id) : onToggle(card.id))}
        onFocusIn={holdTip}
      >
        <span class="qd-tick" aria-hidden="true">
          <CheckIcon size={12} />
        </span>
        <AppIconTile card={card} src={icon} />
        <span class="qd-nm">{card.name}</span>
        <span class="qd-st" id={statusId}>
          {card.run ? (
            <RunTag run={card.run} />
          ) : (
            <>
              {tag && (
                <span class={tag.store === 'miss' ? 'qd-stamp miss' : 'qd-stamp'}>
                  {tag.store === 'miss' && <CloudOffIcon size={12} />}
                  {tag.store === 'store' && <StoreIcon size={12} />}
                  {tag.text}
                </span>
              )}
              {tip && (
                <span class="qd-tipw" ref={tipChip} onPointerEnter={holdTip}>
                  <TipIcon kind={tip.kind} />
                  {tip.text}
                  <span class="qd-tip" role="tooltip">
                    {tip.lines.map((line, i) => (
                      <span key={i} class="qd-tip-line">
                        {line}
                      </span>
                    ))}
                  </span>
                </span>
              )}
            </>
          )}
        </span>
      </button>
      <button
        data-focus-key={'save:' + card.id}
        type="button"
        class={card.saved ? 'qd-lib on' : 'qd-lib'}
        disabled={locked}
        aria-label={(card.saved ? 'В библиотеке: ' : 'Сохранить в библиотеку: ') + card.name}
        title={card.saved ? 'Уже в библиотеке · обновить' : 'Сохранить в библиотеку'}
        onClick={() => onSave(card.id)}
      >
        <BookmarkIcon size={15} />
      </button>
    </div>
  );
}
