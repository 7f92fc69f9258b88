// The window taking the keyboard back, for pages that ask the back end again when the person comes
// back (the account, the phones). WebKitGTK tells the page of one return with two focus events and
// no blur between, a millisecond or two apart; each question asked twice costs a run of a tool or a
// read of the phones for nothing.

/**
 * Calls `handler` on the first focus of `win` after a blur (or after the start), never on a focus
 * while the window already has the keyboard. Answers the function that stops listening.
 */
export function on_window_return(win: Pick<Window, 'addEventListener' | 'removeEventListener'>, handler: () => void): () => void {
  let focused = false;
  const onFocus = () => {
    if (focused) return;
    focused = true;
    handler();
  };
  const onBlur = () => {
    focused = false;
  };
  win.addEventListener('focus', onFocus);
  win.addEventListener('blur', onBlur);
  return () => {
    win.removeEventListener('focus', onFocus);
    win.removeEventListener('blur', onBlur);
  };
}
