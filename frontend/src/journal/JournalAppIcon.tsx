import { AppIconTile } from '../shared/AppIconTile';
import { history_icon_url } from './messages';

export interface IconApp {
  bundleId: string;
  name: string;
  icon: string | null;
}

export function JournalAppIcon({ item, big = false, failed = false, dim = false }: { item: IconApp; big?: boolean; failed?: boolean; dim?: boolean }) {
  return (
    <span class={'h-ic' + (big ? ' big' : '') + (dim ? ' dim' : '')} title={item.name}>
      <AppIconTile card={{ id: item.bundleId, name: item.name, badge: null }} src={history_icon_url(item.bundleId, item.icon)} />
      {failed && <i class="x" aria-hidden="true" />}
    </span>
  );
}
