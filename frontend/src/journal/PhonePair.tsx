import { ArrowRightIcon } from '../shared/icons';
import { PhoneGlyph } from './PhoneGlyph';
import type { DeviceRef } from './records';
import { phone_label } from './texts';

function Phone({ phone, source }: { phone: DeviceRef; source: boolean }) {
  const label = phone_label(phone);
  return (
    <span class={source ? 'h-dev src' : 'h-dev'}>
      <PhoneGlyph name={label} />
      <span class="h-devname">{label}</span>
    </span>
  );
}

export function PhonePair({ source, target }: { source: DeviceRef | null; target: DeviceRef }) {
  return (
    <div class="h-devs">
      {source && (
        <>
          <Phone phone={source} source />
          <span class="h-arrow" aria-hidden="true">
            <ArrowRightIcon size={14} />
          </span>
        </>
      )}
      <Phone phone={target} source={false} />
    </div>
  );
}
