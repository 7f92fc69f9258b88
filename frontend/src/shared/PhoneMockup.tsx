import { CheckIcon } from './icons';

export type PhoneDot = 'inst' | 'miss' | 'cloud' | 'gap' | 'fill';

export interface PhoneMockupProps {
  kind: 'source' | 'target';
  small?: boolean;
  /** The phone's screen as a picture address, when there is one. */
  preview?: string | null;
  label: string;
  dots: readonly PhoneDot[];
  check?: boolean;
}

const CAPTIONS = {
  source: ['Всё привычное', 'с собой.'],
  target: ['Новая история', 'начинается.'],
} as const;

/** A drawn iPhone: the real screen when a preview exists, else a wallpaper with its caption and dots. */
export function PhoneMockup({ kind, small = false, preview, label, dots, check = false }: PhoneMockupProps) {
  const [first, second] = CAPTIONS[kind];
  return (
    <div class={`qd-mock ${kind}${small ? ' small' : ''}`} aria-hidden={preview ? undefined : 'true'}>
      <span class="qd-mock-side l1" />
      <span class="qd-mock-side l2" />
      <span class="qd-mock-side r" />
      <div class="qd-pscreen">
        {preview ? (
          <img class="qd-preview" src={preview} alt={`Экран ${label}`} />
        ) : (
          <>
            <div class="qd-mock-status">
              <span>9:41</span>
              <span>▰</span>
            </div>
            <div class="qd-mock-wall" />
            <p class="qd-mock-cap">
              <b>{first}</b>
              <span>{second}</span>
            </p>
            <div class="qd-pdots">
              {dots.map((dot, i) => (
                <i key={i} class={`qd-pdot ${dot}`} style={{ '--i': String(i) }} />
              ))}
            </div>
          </>
        )}
        <span class="qd-mock-island" />
        <span class="qd-mock-home" />
      </div>
      {check && (
        <span class="qd-mock-check">
          <CheckIcon size={small ? 12 : 16} />
        </span>
      )}
    </div>
  );
}
