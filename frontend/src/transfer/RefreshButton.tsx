import { UpdateIcon } from '../shared/icons';

export interface RefreshButtonProps {
  scanning: boolean;
  locked: boolean;
  onRefresh(): void;
}

/** Reads the phones and their apps again. */
export function RefreshButton({ scanning, locked, onRefresh }: RefreshButtonProps) {
  return (
    // Unavailable while it reads, yet not disabled: a disabled button drops its focus to the page's
    // body, and the person who pressed it would start again at the top once the read is done.
    <button
      type="button"
      class={scanning ? 'qd-iconbtn qd-refresh spinning' : 'qd-iconbtn qd-refresh'}
      aria-label="Перечитать телефоны"
      title={'Перечитать телефоны и список приложений.\nНужно, если нажали «Доверять» или загрузили заглушки на самом телефоне.'}
      disabled={locked}
      aria-disabled={scanning ? 'true' : undefined}
      onClick={() => {
        if (!scanning) onRefresh();
      }}
    >
      <UpdateIcon size={16} />
    </button>
  );
}
