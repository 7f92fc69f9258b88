/**
 * An e-mail cut to max characters around "…", keeping the domain when it can.
 * Counts whole characters, not UTF-16 units.
 */
export function shorten_email(text: string, max = 24): string {
  const chars = Array.from(text);
  if (chars.length <= max) return text;
  const at = chars.lastIndexOf('@');
  const keep = at > 0 ? Math.min(chars.length - at + 2, max - 6) : Math.floor(max / 2);
  return chars.slice(0, max - keep - 1).join('') + '…' + chars.slice(chars.length - keep).join('');
}
