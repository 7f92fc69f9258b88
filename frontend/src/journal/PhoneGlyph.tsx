export type GlyphShape = 'home' | 'notch' | 'island';

/** Which outline a model name gets: a home button, a notch, or the island. */
export function glyph_shape(name: string): GlyphShape {
  if (/iPhone (8|7|6|SE)/.test(name)) return 'home';
  if (name.includes('16e')) return 'notch';
  if (/iPhone (1[5-9]|2\d|Air)/.test(name) || name.includes('14 Pro')) return 'island';
  return 'notch';
}

const NOTCH = 'M8 2.2h8v1.6a1.6 1.6 0 0 1-1.6 1.6H9.6A1.6 1.6 0 0 1 8 3.8z';

export function PhoneGlyph({ name, h = 22 }: { name: string; h?: number }) {
  const shape = glyph_shape(name);
  const home = shape === 'home';
  return (
    <svg class="h-glyph" width={0.6 * h} height={h} viewBox="0 0 24 40" fill="none" aria-hidden="true" focusable="false">
      <rect x="1.2" y="1.2" width="21.6" height="37.6" rx={home ? 4 : 5.4} stroke="currentColor" stroke-width="1.6" />
      {home ? (
        <rect x="3.6" y="6.5" width="16.8" height="26.5" rx="0.6" fill="var(--qd-accent-soft)" />
      ) : (
        <rect x="3" y="3" width="18" height="34" rx="3.6" fill="var(--qd-accent-soft)" />
      )}
      {shape === 'island' && <rect x="9" y="3.4" width="6" height="2.2" rx="1.1" fill="currentColor" />}
      {shape === 'notch' && <path d={NOTCH} fill="currentColor" />}
      {home && <circle cx="12" cy="36" r="1.9" stroke="currentColor" stroke-width="1.1" />}
    </svg>
  );
}
