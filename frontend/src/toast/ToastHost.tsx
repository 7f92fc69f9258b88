import { createPortal } from 'preact/compat';
import { useEffect, useReducer, useState } from 'preact/hooks';
import { add_toast_host, is_drawing_host, remove_toast_host, toast_text, watch_toasts } from './toast';

/** Draws the page's toast at the end of the body, outside the page layout. */
export function ToastHost() {
  const [self] = useState(() => ({}));
  const [, redraw] = useReducer((n: number, _: undefined) => n + 1, 0);
  useEffect(() => {
    const stop = watch_toasts(() => redraw(undefined));
    add_toast_host(self);
    return () => {
      stop();
      remove_toast_host(self);
    };
  }, [self]);
  if (!is_drawing_host(self)) return null;
  const text = toast_text();
  return createPortal(
    <div class="qd-toastbox" role="status" aria-live="polite">
      {text !== '' && <div class="qd-toast">{text}</div>}
    </div>,
    document.body,
  );
}
