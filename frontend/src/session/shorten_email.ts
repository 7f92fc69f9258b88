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

/**
 * An address as the two lines the account plaque draws: the name, then "@domain" (one line
 * without "@"). Each line is split into a head that may lose its end to "…" and a tail of its
 * last characters that always shows, so a line too long for its box is cut in its middle.
 */
export function email_lines(text: string): Array<{ head: string; tail: string }> {
  const at = text.lastIndexOf('@');
  const lines = at > 0 ? [text.slice(0, at), text.slice(at)] : [text];
  return lines.map((line) => {
    const chars = Array.from(line);
    const keep = Math.min(8, Math.ceil(chars.length / 3));
    return { head: chars.slice(0, chars.length - keep).join(''), tail: chars.slice(chars.length - keep).join('') };
  });
}
