import { UpdateIcon } from '../shared/icons';

export interface RefreshButtonProps {
  scanning: boolean;
  locked: boolean;
  onRefresh(): void;
}

/** Reads the phones and their apps again. */
export function RefreshButton({ scanning, locked, onRefresh }: RefreshButtonProps) {
  return (
    <button
      type="button"
      class={scanning ? 'qd-iconbtn qd-refresh spinning' : 'qd-iconbtn qd-refresh'}
      aria-label="Перечитать телефоны"
      title={'Перечитать телефоны и список приложений.\nНужно, если нажали «Доверять» или загрузили заглушки на самом телефоне.'}
      disabled={locked || scanning}
      onClick={onRefresh}
    >
      <UpdateIcon size={16} />
    </button>
  );
}
