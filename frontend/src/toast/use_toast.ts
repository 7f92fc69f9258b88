import { useEffect, useReducer } from 'preact/hooks';
import { show_toast, toast_text, watch_toasts } from './toast';

/** The current toast text, kept current, and the operation that shows one. */
export function use_toast(): { text: string; show: (text: string) => void } {
  const [, redraw] = useReducer((n: number, _: undefined) => n + 1, 0);
  useEffect(() => watch_toasts(() => redraw(undefined)), []);
  return { text: toast_text(), show: show_toast };
}
