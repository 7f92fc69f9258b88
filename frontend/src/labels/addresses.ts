// E-mail addresses as the run's messages show them: normalised, masked, or in
// full when it is the signed-in address. Characters are whole characters.

export function normalize_address(address: string | null | undefined): string {
  return (address ?? '').trim().toLowerCase();
}

function split_at(chars: string[]): number {
  return chars.lastIndexOf('@');
}

export function mask_address(address: string | null | undefined): string {
  const text = normalize_address(address);
  const chars = Array.from(text);
  const at = split_at(chars);
  if (at <= 0) return text;
  const local = chars.slice(0, at);
  const domain = chars.slice(at + 1).join('');
  const n = local.length;
  const [first, last] = n >= 7 ? [3, 2] : n >= 5 ? [2, 1] : n >= 3 ? [1, 1] : [1, 0];
  return local.slice(0, first).join('') + '***' + (last > 0 ? local.slice(n - last).join('') : '') + '@' + domain;
}

export function short_mask_address(address: string | null | undefined): string {
  const text = normalize_address(address);
  const chars = Array.from(text);
  const at = split_at(chars);
  if (at <= 0) return text;
  const local = chars.slice(0, at);
  const domain = chars.slice(at + 1).join('');
  if (local.length === 1) return `${local[0]}***@${domain}`;
  return `${local[0]}***${local[local.length - 1]}@${domain}`;
}

/** The signed-in address is shown in full; any other one masked. */
export function address_label(address: string | null | undefined, signedIn: string | null | undefined): string {
  const normal = normalize_address(address);
  return normal === normalize_address(signedIn) ? normal : mask_address(address);
}
