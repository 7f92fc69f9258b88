import { describe, expect, it } from 'vitest';
import { format_size } from './format_size';
import { iphone_model_names, model_generation, model_name, models_matching, phone_model_label } from './models';
import { plural_ru, type PluralWord } from './plural';

describe('model names', () => {
  it('holds the 51 known codes, with the two names of the 18 Pro Max', () => {
    expect(Object.keys(iphone_model_names)).toHaveLength(51);
    expect(iphone_model_names['iPhone19,3']).toBe('iPhone 18 Pro Max');
    expect(iphone_model_names['iPhone19,7']).toBe('iPhone 18 Pro Max');
  });

  const names: Array<[string | { model: string | null } | null, string, string, string]> = [
    // input, model_name, phone_model_label, why
    ['iPhone14,5', 'iPhone 13', 'iPhone 13', 'a known code'],
    ['iPhone12,8', 'iPhone SE (2-го поколения)', 'iPhone SE (2-го поколения)', 'a Russian name'],
    ['iPhone99,1', 'iPhone99,1', 'iPhone', 'an unknown code shows itself, the label does not'],
    [{ model: 'iPhone17,5' }, 'iPhone 16e', 'iPhone 16e', 'a phone record'],
    [{ model: null }, 'iPhone', 'iPhone', 'a phone without a code'],
    ['', 'iPhone', 'iPhone', 'an empty code'],
    [null, 'iPhone', 'iPhone', 'no phone at all'],
    ['toString', 'toString', 'iPhone', 'a name of the object prototype is no model'],
  ];
  it.each(names)('%o → %s / %s (%s)', (input, name, label) => {
    expect(model_name(input)).toBe(name);
    expect(phone_model_label(input)).toBe(label);
  });

  const generations: Array<[string | null, number | null, string]> = [
    ['iPhone14,6', 14.5, 'SE of the third generation sits between 13 and 14'],
    ['iPhone14,7', 15, 'iPhone 14 carries major 14'],
    ['iPhone14,8', 15, 'minor above 7 in major 14'],
    ['iPhone14,5', 14, 'iPhone 13'],
    ['iPhone15,4', 16, 'iPhone 15 carries major 15'],
    ['iPhone15,3', 15, 'iPhone 14 Pro Max'],
    ['iPhone16,2', 16, 'major 16 is always 16'],
    ['iPhone17,5', 17.5, 'iPhone 16e'],
    ['iPhone17,1', 17, 'iPhone 16 Pro'],
    ['iPhone99,1', 99, 'an unknown code still has its major'],
    ['iPad8,1', null, 'not a phone code'],
    ['iPhone14', null, 'no minor number'],
    ['iPhone14,6x', null, 'trailing text'],
    [null, null, 'no code'],
  ];
  it.each(generations)('model_generation(%s) = %s (%s)', (code, gen) => {
    expect(model_generation(code)).toBe(gen);
  });

  it('every code in the table has the generation the rule gives', () => {
    const table: Record<string, number> = { 'iPhone14,6': 14.5, 'iPhone17,5': 17.5 };
    for (const code of Object.keys(iphone_model_names)) {
      const gen = model_generation(code);
      expect(gen, code).not.toBeNull();
      if (table[code]) expect(gen).toBe(table[code]);
    }
  });

  const searches: Array<[string, string[], string]> = [
    ['pro', ['iPhone12,3', 'iPhone12,5', 'iPhone13,3', 'iPhone13,4', 'iPhone14,2', 'iPhone14,3', 'iPhone15,2', 'iPhone15,3', 'iPhone16,1', 'iPhone16,2', 'iPhone17,1', 'iPhone17,2', 'iPhone18,1', 'iPhone18,2', 'iPhone19,2', 'iPhone19,3', 'iPhone19,7'], 'every Pro, in any case'],
    ['  PRO   max ', ['iPhone12,5', 'iPhone13,4', 'iPhone14,3', 'iPhone15,3', 'iPhone16,2', 'iPhone17,2', 'iPhone18,2', 'iPhone19,3', 'iPhone19,7'], 'trimmed, blanks collapsed; XS Max is no Pro Max'],
    ['xs max', ['iPhone11,4', 'iPhone11,6'], 'two codes of one name'],
    ['se', [], 'fewer than three characters'],
    ['поколения', ['iPhone12,8', 'iPhone14,6'], 'Cyrillic words match too'],
    ['galaxy', [], 'nothing matches'],
  ];
  it.each(searches)('models_matching(%o) (%s)', (text, codes) => {
    expect(models_matching(text)).toEqual(codes);
  });
});

describe('plural_ru', () => {
  const cases: Array<[number, PluralWord, string, string]> = [
    [1, 'app', 'приложение', 'one'],
    [21, 'app', 'приложение', 'ends in 1 above 20'],
    [3, 'app', 'приложения', 'two to four'],
    [22, 'app', 'приложения', 'ends in 2 above 20'],
    [5, 'app', 'приложений', 'five and more'],
    [0, 'app', 'приложений', 'zero'],
    [11, 'app', 'приложений', 'eleven is not one'],
    [12, 'app', 'приложений', 'twelve is not two'],
    [14, 'app', 'приложений', 'fourteen is not four'],
    [111, 'app', 'приложений', 'the teens repeat in every hundred'],
    [101, 'app', 'приложение', 'but 101 ends in 1'],
    [3, 'placeholder', 'заглушки', 'the second word'],
    [1, 'placeholder', 'заглушка', 'the second word, one'],
    [25, 'placeholder', 'заглушек', 'the second word, many'],
  ];
  it.each(cases)('%i %s → %s (%s)', (n, word, form) => {
    expect(plural_ru(n, word)).toBe(form);
  });
});

describe('format_size', () => {
  // The fault: a number and its unit joined by an ordinary space broke across lines («2 / МБ»).
  const cases: Array<[number, string, string]> = [
    [1_610_612_736, '1,5\u00a0ГБ', 'gigabytes with a decimal comma'],
    [1_073_741_824, '1,0\u00a0ГБ', 'exactly one gigabyte keeps its decimal'],
    [524_288, '1\u00a0МБ', 'half a megabyte rounds up to the minimum'],
    [0, '1\u00a0МБ', 'nothing still reads one megabyte'],
    [157_286_400, '150\u00a0МБ', 'whole megabytes'],
    [1_073_741_823, '1024\u00a0МБ', 'just below a gigabyte stays in megabytes'],
  ];
  it.each(cases)('%i → %s (%s)', (bytes, text) => {
    expect(format_size(bytes)).toBe(text);
  });
});
