// The line under the account plaque while the first-login preparation runs.
import { prepare_failed_for_good, prepare_percent, prepare_status_text, watch_login_preparation } from './preparation';

/** The text split after each ". " into sentences. */
export function sentences(text: string): string[] {
  return text.split(/(?<=\. )/).map((s) => s.trim()).filter((s) => s !== '');
}

export function PreparationBar() {
  const { view } = watch_login_preparation();
  if (view.state === 'ready' || view.total === 0) return null;
  const percent = prepare_percent(view);
  return (
    <div class="qd-prepare" role="status">
      <div class="qd-prepare-text">
        {sentences(prepare_status_text(view)).map((s, i) => (
          <span key={i}>{s}</span>
        ))}
        {!prepare_failed_for_good(view) && <b>{percent}%</b>}
      </div>
      <div class="auth-progress" aria-hidden="true">
        <i style={{ transform: `scaleX(${percent / 100})` }} />
      </div>
    </div>
  );
}
