import { describe, expect, it } from 'vitest';
import { error_code, error_text, STANDARD_ERROR_TEXT } from './errors';

describe('error_text', () => {
  const cases: Array<[unknown, string, string]> = [
    [{ code: 'busy', message: 'Дождитесь завершения другой операции.' }, 'Дождитесь завершения другой операции.', 'an error record shows its own message'],
    [new Error('Сбой в странице'), 'Сбой в странице', 'an error of the page itself'],
    ['Библиотека занята', STANDARD_ERROR_TEXT, 'a plain text gets the standard text'],
    [{ code: 'x', message: 42 }, STANDARD_ERROR_TEXT, 'a message that is not a text'],
    [{ code: 'x' }, STANDARD_ERROR_TEXT, 'a record without a message'],
    [null, STANDARD_ERROR_TEXT, 'null'],
    [undefined, STANDARD_ERROR_TEXT, 'nothing'],
  ];
  it.each(cases)('%o → %s (%s)', (error, text) => {
    expect(error_text(error)).toBe(text);
  });

  it('is the standard sentence', () => {
    expect(STANDARD_ERROR_TEXT).toBe('Не удалось выполнить операцию. Проверьте подключение и попробуйте снова.');
  });

  it('reads the code of a record only', () => {
    expect(error_code({ code: 'update_required', message: 'm' })).toBe('update_required');
    expect(error_code('update_required')).toBeNull();
  });
});
