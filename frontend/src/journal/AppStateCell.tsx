import type { Stop } from '../ipc/records';
import { code_title, shown_code } from './messages';
import type { Item } from './records';
import { cancelled_text, type AppState } from './texts';
import { ToneDot } from './ToneDot';

export interface AppStateCellProps {
  state: AppState | null;
  item: Item | null;
  attempt: number;
  many: boolean;
  stop: Stop | null | undefined;
}

/** The text of a state that has no mark of its own. */
export function plain_state_text(state: AppState | null, item: Item | null, stop: Stop | null | undefined): string {
  const user_skipped = item?.errorCode === 'user_skipped';
  switch (state) {
    case 'skipped':
      return 'Уже было на телефоне';
    case 'cancelled':
      if (item?.status === 'account_skipped') return user_skipped ? 'Пропущено' : 'Вход отменён';
      return cancelled_text(item, stop);
    case 'pending':
      return 'В очереди';
    case 'none':
      return user_skipped ? 'Пропущено' : 'Не началось';
    default:
      return 'Не входило в попытку';
  }
}

export function AppStateCell({ state, item, attempt, many, stop }: AppStateCellProps) {
  const suffix = many && attempt >= 0 ? <small>{'попытка ' + (attempt + 1)}</small> : null;
  if (state === 'installing') {
    return (
      <span class="h-s live">
        <i class="qd-spin" aria-hidden="true" />
        Устанавливается
      </span>
    );
  }
  if (state === 'failed') {
    return (
      <span class="h-s bad">
        <ToneDot tone="bad" />
        <span>{code_title(shown_code(item), item?.status)}</span>
        {suffix}
      </span>
    );
  }
  if (state === 'installed') {
    return (
      <span class="h-s ok">
        <ToneDot tone="ok" />
        <span>Установлено</span>
        {suffix}
      </span>
    );
  }
  const problem = state === 'none' && item?.errorCode !== 'user_skipped';
  return <span class={problem ? 'h-s bad' : 'h-s mute'}>{plain_state_text(state, item, stop)}</span>;
}
