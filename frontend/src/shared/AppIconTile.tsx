import { useState } from 'preact/hooks';
import { hue_of } from './hue';
import { CloudIcon, CloudOffIcon, ShieldCheckIcon } from './icons';
// The list's and the cards' rules come with the screens that draw them, not with the first script.
import '../styles/app_list.css';

export interface TileCard {
  id: string;
  name: string;
  badge?: string | null;
}

function letter_of(name: string): string {
  const first = [...name][0];
  return first === undefined ? 'A' : first.toLocaleUpperCase('ru');
}

function Badge({ badge }: { badge: string | null | undefined }) {
  if (badge === 'ent') return <span class="qd-cl"><ShieldCheckIcon size={11} /></span>;
  if (badge === 'miss') return <span class="qd-cl miss"><CloudOffIcon size={11} /></span>;
  if (badge === 'cloud') return <span class="qd-cl"><CloudIcon size={11} /></span>;
  return null;
}

/** The app's picture, or its first letter on a colour of its own when there is none. */
export function AppIconTile({ card, src }: { card: TileCard; src?: string | null }) {
  // Remembering which address failed resets the tile by itself when src changes.
  const [failed, setFailed] = useState<string | null>(null);
  const showing = !!src && failed !== src;
  return (
    <span
      class={showing ? 'qd-ic img' : 'qd-ic'}
      aria-hidden="true"
      style={{ '--h': String(hue_of(card.id)) }}
    >
      {showing ? (
        <img src={src!} alt="" loading="lazy" onError={() => setFailed(src!)} />
      ) : (
        letter_of(card.name)
      )}
      <Badge badge={card.badge} />
    </span>
  );
}
