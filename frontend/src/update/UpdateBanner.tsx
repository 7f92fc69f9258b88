import { useEffect, useState } from 'preact/hooks';
import { in_desktop } from '../ipc/bridge';
import { app_update_busy, app_update_now, app_update_state } from '../ipc/commands';
import { AVAILABLE_AFTER_TRANSFER } from '../session/flags';
import { UpdateIcon } from '../shared/icons';
import { join_lines } from '../shared/join_lines';
import { pass_focus } from '../shared/focus_keeper';
import { retry_update, use_update } from './update_store';
import { update_percent, update_view } from './update_texts';

type Install = 'idle' | 'installing' | 'failed';

/** The side bar's update banner; mounted for the shell's life, drawn only when there is news. */
export function UpdateBanner({ busy }: { busy: boolean }) {
  const v = use_update();
  // Kept with the ready version it belongs to: a newer download or a withdrawal starts idle again.
  const [installOf, setInstallOf] = useState<{ ready: string | null; state: Install }>({ ready: null, state: 'idle' });
  const install: Install = installOf.ready === v.ready ? installOf.state : 'idle';
  const setInstall = (state: Install) => setInstallOf({ ready: v.ready, state });

  useEffect(() => {
    // While the back end holds true it installs nothing, neither now nor at closing.
    if (in_desktop) app_update_busy(busy).catch(() => undefined);
  }, [busy]);

  const view = update_view(v, busy, install === 'failed');
  if (!view) return null;
  const percent = update_percent(v);

  const install_now = () => {
    if (install === 'installing' || busy) return;
    setInstall('installing');
    // Success never answers: the program ends to install. Only a refusal comes back.
    app_update_now().catch(() => setInstall('failed'));
  };

  const retry = () => void retry_update();

  // A retry takes its own button away, and a download or a check that follows has none: the banner
  // itself takes the focus, so that a keyboard user hears what it now says. So too the retry of a
  // newer version beside the one ready, whose download the banner then tells of.
  return (
    <div class={view.tone === 'bad' ? 'qd-update failed' : 'qd-update'} role="status" tabIndex={-1} data-focus-then=".qd-update">
      <div class="qd-update-head">
        <UpdateIcon size={18} />
        <b>{view.title}</b>
      </div>
      {view.note.split('\n').map((line, i) => (
        <small key={i}>{line}</small>
      ))}
      {view.next && <small>{view.next}</small>}
      {view.phase === 'downloading' && (
        <div
          class="qd-update-bar"
          role="progressbar"
          aria-label="Скачивание новой версии"
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={percent ?? undefined}
        >
          <i style={{ transform: `translateX(-${100 - (percent ?? 0)}%)` }} />
        </div>
      )}
      {view.phase === 'failed' && v.found && (
        <button type="button" onClick={retry}>
          Повторить
        </button>
      )}
      {view.phase === 'check' && (v.failed || v.noRelease) && (
        <button type="button" onClick={retry}>
          Проверить снова
        </button>
      )}
      {view.phase === 'ready' && (
        // Unavailable while the program installs or a transfer works, yet not disabled: a disabled
        // button drops its focus to the page's body, a refusal brings it back as «Повторить», and a
        // transfer may start while it holds the focus.
        <button
          type="button"
          aria-disabled={install === 'installing' || busy ? 'true' : undefined}
          title={busy ? AVAILABLE_AFTER_TRANSFER : undefined}
          onClick={install_now}
        >
          {install === 'installing' ? 'Обновляем…' : install === 'failed' ? 'Повторить' : 'Обновить сейчас'}
        </button>
      )}
      {view.phase === 'ready' && v.failed && v.found && v.found !== v.ready && (
        <button type="button" class="qd-update-alt" onClick={retry}>
          Повторить скачивание {v.found}
        </button>
      )}
    </div>
  );
}

/** A note under failures elsewhere: an available update may already fix them. */
export function UpdateHint({ busy = false }: { busy?: boolean }) {
  const v = use_update();
  const [pressed, setPressed] = useState(false);
  if (!v.found && !v.ready) return null;
  const percent = update_percent(v);
  const install_now = () => {
    if (pressed || busy) return;
    setPressed(true);
    app_update_now().catch(() => setPressed(false));
  };
  const retry = () => void retry_update();
  // The download a retry starts shows where its button stood, without a button: the hint itself
  // takes the focus, as the banner does.
  return (
    <div class="qd-update-hint" role="note" tabIndex={-1} data-focus-then=".qd-update-hint">
      <p>
        {join_lines([`Есть новая версия ${v.ready ?? v.found} — обновите программу и повторите.`, 'Возможно, это уже исправлено.'])}
      </p>
      {v.ready ? (
        // Unavailable while the program installs or a transfer works, yet not disabled: the hint
        // stands in the sign-in dialog too, where a transfer may take up again while this button
        // holds the focus, and a disabled button drops it to the page's body.
        <button
          type="button"
          aria-disabled={pressed || busy ? 'true' : undefined}
          title={busy ? AVAILABLE_AFTER_TRANSFER : undefined}
          onClick={install_now}
        >
          {pressed ? 'Обновляем…' : 'Обновить сейчас'}
        </button>
      ) : v.failed ? (
        <button type="button" onClick={retry}>
          Повторить скачивание
        </button>
      ) : (
        <span class="qd-update-wait">
          <span class="qd-spin" aria-hidden="true" />
          Скачиваем{percent === null ? '…' : ` · ${percent}\u00a0%`}
        </span>
      )}
    </div>
  );
}

/** The settings page's line on self-update. */
export function UpdateNote() {
  const [enabled, setEnabled] = useState(false);
  useEffect(() => {
    if (!in_desktop) return;
    let alive = true;
    app_update_state().then(
      (state) => alive && setEnabled(state.enabled === true),
      () => undefined,
    );
    return () => {
      alive = false;
    };
  }, []);
  if (!enabled) return null;
  return <p>Новые версии скачиваются сами и устанавливаются при закрытии программы.</p>;
}
