// The transfer a page drives ends with the page's process; the window then loads the page again,
// and the back end has already closed that transfer in its journal. The page that comes back says
// so, once: the back end answers yes to one question only.
import { useEffect, useState } from 'preact/hooks';
import { in_desktop, invoke } from '../ipc/bridge';
import { CrossIcon } from '../shared/icons';

/**
 * Whether to show that the page before this one died under a transfer: asked when the caller
 * mounts; it goes when the person closes it or a new transfer starts.
 */
export function use_restart_notice(running: boolean): { shown: boolean; close(): void } {
  const [shown, setShown] = useState(false);
  useEffect(() => {
    if (!in_desktop) return;
    let alive = true;
    // A failed question is a no: the journal holds the stopped transfer all the same.
    invoke('page_run_stopped', {}).then(
      (stopped) => alive && stopped === true && setShown(true),
      () => {},
    );
    return () => {
      alive = false;
    };
  }, []);
  useEffect(() => {
    if (running) setShown(false);
  }, [running]);
  return { shown, close: () => setShown(false) };
}

export function RestartNotice({ onClose }: { onClose(): void }) {
  return (
    <div class="notice qd-pnotice warn qd-restartnote" role="status">
      <b>Перенос остановлен: окно программы перезапустилось.</b>
      <span>Что успели сделать — на странице «История».</span>
      {/* The notice goes with its button; the page it stood over, which its heading leads, takes the focus. */}
      <button type="button" class="qd-iconbtn" aria-label="Закрыть" title="Закрыть" data-focus-then=".qd-phones-head h2" onClick={onClose}>
        <CrossIcon size={16} />
      </button>
    </div>
  );
}
