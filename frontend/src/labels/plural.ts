const FORMS = {
  app: ['приложение', 'приложения', 'приложений'],
  placeholder: ['заглушка', 'заглушки', 'заглушек'],
} as const;

export type PluralWord = keyof typeof FORMS;

/** The Russian form of a counted word: 1 приложение, 2 приложения, 5 приложений. */
export function plural_ru(n: number, word: PluralWord): string {
  const forms = FORMS[word];
  const abs = Math.abs(Math.trunc(n));
  const tens = abs % 100;
  const units = abs % 10;
  if (tens >= 11 && tens <= 14) return forms[2];
  if (units === 1) return forms[0];
  if (units >= 2 && units <= 4) return forms[1];
  return forms[2];
}
