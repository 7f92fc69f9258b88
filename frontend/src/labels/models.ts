/** Marketing names by model code (the phone's ProductType). */
export const iphone_model_names: Readonly<Record<string, string>> = {
  'iPhone8,1': 'iPhone 6s',
  'iPhone8,2': 'iPhone 6s Plus',
  'iPhone8,4': 'iPhone SE',
  'iPhone9,1': 'iPhone 7',
  'iPhone9,3': 'iPhone 7',
  'iPhone9,2': 'iPhone 7 Plus',
  'iPhone9,4': 'iPhone 7 Plus',
  'iPhone10,1': 'iPhone 8',
  'iPhone10,4': 'iPhone 8',
  'iPhone10,2': 'iPhone 8 Plus',
  'iPhone10,5': 'iPhone 8 Plus',
  'iPhone10,3': 'iPhone X',
  'iPhone10,6': 'iPhone X',
  'iPhone11,2': 'iPhone XS',
  'iPhone11,4': 'iPhone XS Max',
  'iPhone11,6': 'iPhone XS Max',
  'iPhone11,8': 'iPhone XR',
  'iPhone12,1': 'iPhone 11',
  'iPhone12,3': 'iPhone 11 Pro',
  'iPhone12,5': 'iPhone 11 Pro Max',
  'iPhone12,8': 'iPhone SE (2-го поколения)',
  'iPhone13,1': 'iPhone 12 mini',
  'iPhone13,2': 'iPhone 12',
  'iPhone13,3': 'iPhone 12 Pro',
  'iPhone13,4': 'iPhone 12 Pro Max',
  'iPhone14,2': 'iPhone 13 Pro',
  'iPhone14,3': 'iPhone 13 Pro Max',
  'iPhone14,4': 'iPhone 13 mini',
  'iPhone14,5': 'iPhone 13',
  'iPhone14,6': 'iPhone SE (3-го поколения)',
  'iPhone14,7': 'iPhone 14',
  'iPhone14,8': 'iPhone 14 Plus',
  'iPhone15,2': 'iPhone 14 Pro',
  'iPhone15,3': 'iPhone 14 Pro Max',
  'iPhone15,4': 'iPhone 15',
  'iPhone15,5': 'iPhone 15 Plus',
  'iPhone16,1': 'iPhone 15 Pro',
  'iPhone16,2': 'iPhone 15 Pro Max',
  'iPhone17,1': 'iPhone 16 Pro',
  'iPhone17,2': 'iPhone 16 Pro Max',
  'iPhone17,3': 'iPhone 16',
  'iPhone17,4': 'iPhone 16 Plus',
  'iPhone17,5': 'iPhone 16e',
  'iPhone18,1': 'iPhone 17 Pro',
  'iPhone18,2': 'iPhone 17 Pro Max',
  'iPhone18,3': 'iPhone 17',
  'iPhone18,4': 'iPhone Air',
  'iPhone18,5': 'iPhone 17e',
  'iPhone19,2': 'iPhone 18 Pro',
  'iPhone19,3': 'iPhone 18 Pro Max',
  'iPhone19,7': 'iPhone 18 Pro Max',
};

type PhoneLike = { model?: string | null } | string | null | undefined;

function code_of(phone: PhoneLike): string {
  if (typeof phone === 'string') return phone;
  return phone?.model ?? '';
}

function known(code: string): string | undefined {
  return Object.prototype.hasOwnProperty.call(iphone_model_names, code)
    ? iphone_model_names[code]
    : undefined;
}

/** The marketing name; an unknown code is shown as itself; no code at all is "iPhone". */
export function model_name(phone: PhoneLike): string {
  const code = code_of(phone);
  if (code === '') return 'iPhone';
  return known(code) ?? code;
}

/** Like model_name, but a code we cannot name is just "iPhone". */
export function phone_model_label(phone: PhoneLike): string {
  return known(code_of(phone)) ?? 'iPhone';
}

/**
 * A comparable generation of a model code. Apple's major numbers do not
 * follow the phone generations everywhere; the exceptions are spelled out.
 */
export function model_generation(code: string | null | undefined): number | null {
  const match = /^iPhone(\d+),(\d+)$/.exec(code ?? '');
  if (!match) return null;
  const major = Number(match[1]);
  const minor = Number(match[2]);
  if (major === 14) return minor >= 7 ? 15 : minor === 6 ? 14.5 : 14;
  if (major === 15) return minor >= 4 ? 16 : 15;
  if (major === 17 && minor === 5) return 17.5;
  return major;
}

/** Model codes whose name contains the searched text (journal search). */
export function models_matching(text: string): string[] {
  const needle = text.trim().toLowerCase().replace(/\s+/g, ' ');
  if ([...needle].length < 3) return [];
  return Object.keys(iphone_model_names).filter((code) =>
    iphone_model_names[code]!.toLowerCase().includes(needle),
  );
}
