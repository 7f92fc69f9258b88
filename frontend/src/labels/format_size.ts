/** A package size in binary units; anything below a megabyte still reads 1 МБ. */
export function format_size(bytes: number): string {
  const mb = bytes / 1048576;
  if (mb >= 1024) return (mb / 1024).toFixed(1).replace('.', ',') + '\u00a0ГБ';
  return Math.max(1, Math.round(mb)) + '\u00a0МБ';
}
