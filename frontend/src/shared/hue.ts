/** A stable hue (0–359) for a text, so the same app always gets the same tile colour. */
export function hue_of(text: string): number {
  let h = 7;
  for (const ch of text) h = (h * 31 + ch.charCodeAt(0)) % 360;
  return h;
}
