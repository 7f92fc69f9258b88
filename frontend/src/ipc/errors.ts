export const STANDARD_ERROR_TEXT =
  'Не удалось выполнить операцию. Проверьте подключение и попробуйте снова.';

/** The text to show for a failed call: its own message when it has one. */
export function error_text(error: unknown): string {
  if (typeof error === 'object' && error !== null) {
    const message = (error as { message?: unknown }).message;
    if (typeof message === 'string') return message;
  }
  return STANDARD_ERROR_TEXT;
}

/** The machine code of an error record, or null for any other failure. */
export function error_code(error: unknown): string | null {
  if (typeof error === 'object' && error !== null) {
    const code = (error as { code?: unknown }).code;
    if (typeof code === 'string') return code;
  }
  return null;
}
