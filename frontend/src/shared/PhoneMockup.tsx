import { useEffect, useState } from 'preact/hooks';
import { CheckIcon } from './icons';

export type PhoneDot = 'inst' | 'miss' | 'cloud' | 'gap' | 'fill';

export interface PhoneMockupProps {
  kind: 'source' | 'target';
  small?: boolean;
  /** The phone's screen as a picture address, when there is one. */
  preview?: string | null;
  /** The phone the picture belongs to; a picture shown once for it is kept until a newer one is ready. */
  phone?: string;
  label: string;
  dots: readonly PhoneDot[];
  check?: boolean;
}

const CAPTIONS = {
  source: ['Всё привычное', 'с собой.'],
  target: ['Новая история', 'начинается.'],
} as const;

// The last screen picture each phone showed, by its udid. A phone's card is drawn anew when the pair
// turns round or a second phone comes; it starts from this picture instead of the wallpaper.
const shown_screens = new Map<string, string>();

/** Forgets the pictures shown (for tests, which draw the same phones afresh). */
export function forget_shown_screens(): void {
  shown_screens.clear();
}

/**
 * The picture to draw: a new one only once it is decoded, so the screen never goes empty while a
 * picture loads, and until then what this phone showed last. A picture that cannot be read is skipped.
 */
function use_ready_screen(phone: string | undefined, preview: string | null): string | null {
  // This drawing's own picture, when no phone is named; for a named phone, the sign to draw again.
  const [own, setOwn] = useState<string | null>(null);
  const kept = phone === undefined ? own : (shown_screens.get(phone) ?? null);
  useEffect(() => {
    if (preview === null || preview === kept) return;
    let live = true;
    const img = new Image();
    img.src = preview;
    img.decode().then(
      () => {
        if (!live) return;
        if (phone !== undefined) shown_screens.set(phone, preview);
        setOwn(preview);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [phone, preview]);
  return kept;
}

/** A drawn iPhone: the real screen when a preview exists, else a wallpaper with its caption and dots. */
export function PhoneMockup({ kind, small = false, preview = null, phone, label, dots, check = false }: PhoneMockupProps) {
  const [first, second] = CAPTIONS[kind];
  const screen = use_ready_screen(phone, preview);
  return (
    <div class={`qd-mock ${kind}${small ? ' small' : ''}`} aria-hidden={screen ? undefined : 'true'}>
      <span class="qd-mock-side l1" />
      <span class="qd-mock-side l2" />
      <span class="qd-mock-side r" />
      <div class="qd-pscreen">
        {screen ? (
          <img class="qd-preview" src={screen} alt={`Экран ${label}`} />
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
