import { hue_of } from '../shared/hue';
import { initials_of } from './library_view';

/** A round badge with the initials of an address on a colour of its own. */
export function AccountAvatar({ text, title }: { text: string; title?: string }) {
  return (
    <span class="qd-avi" aria-hidden="true" title={title} style={{ '--h': String(hue_of(text)) }}>
      {initials_of(text)}
    </span>
  );
}
