import { ArrowRightIcon } from '../shared/icons';
import type { AccountBadge } from './phone_view';

export interface PhoneAccountBadgeProps {
  badge: AccountBadge;
  compact: boolean;
  disabled: boolean;
  /** A sign-in is open: the badge that asked for it may hold the focus, to have it back after. */
  signingIn: boolean;
  onLogin(): void;
}

/** The Apple ID the phone's apps were bought under, against the sign-in. */
export function PhoneAccountBadge({ badge, compact, disabled, signingIn, onLogin }: PhoneAccountBadgeProps) {
  const look = badge.state === 'ok' ? 'qd-aid ok' : 'qd-aid warn';
  const hint = compact ? (badge.state === 'other' ? 'другой вход' : badge.state === 'unchecked' ? 'не сверить' : null) : badge.hint;
  const body = (
    <>
      <span class="qd-adot" aria-hidden="true" />
      {!compact && <span class="qd-aid-label">Apple ID</span>}
      <b class="qd-aid-mail">{badge.email}</b>
      {badge.more > 0 && <span class="qd-aid-more">+{badge.more}</span>}
      {hint && <span class="qd-aid-hint">{hint}</span>}
      {!compact && badge.clickable && <ArrowRightIcon size={12} />}
    </>
  );
  if (badge.clickable) {
    return (
      // Unavailable while a sign-in is open, yet neither disabled nor taken away: either dropped
      // its focus to the page's body, and the dialog had nothing to give it back to.
      <button
        type="button"
        class={look}
        title={badge.tooltip}
        disabled={disabled}
        aria-disabled={signingIn ? 'true' : undefined}
        onClick={() => {
          if (!signingIn) onLogin();
        }}
      >
        {body}
      </button>
    );
  }
  return (
    <span class={look} title={badge.tooltip}>
      {body}
    </span>
  );
}
