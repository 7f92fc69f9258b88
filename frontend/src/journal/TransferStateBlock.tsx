import { stage_labels } from '../labels/stops';
import type { TransferSummary } from './records';
import { StatusBar } from './StatusBar';
import { attempt_words, error_words, state_labels, type Tone } from './vocabulary';
import { count_text, stopped_by_user } from './texts';
import { ToneDot } from './ToneDot';

/** Tone and label of a transfer; one stopped by the person with nothing failed reads as unfinished, not as a fault. */
export function transfer_tone(summary: TransferSummary): { tone: Tone; label: string; byUser: boolean } {
  const byUser = stopped_by_user(summary.state, summary.stopCode, summary.counts.failed);
  if (byUser) return { tone: 'mute', label: 'Не всё установлено', byUser };
  return { ...state_labels[summary.state], byUser };
}

export function Pill({ tone, label, live }: { tone: Tone; label: string; live: boolean }) {
  return (
    <span class={`h-pill ${tone}`}>
      {live ? <i class="qd-spin" aria-hidden="true" /> : <ToneDot tone={tone} />}
      {label}
    </span>
  );
}

export function state_note(summary: TransferSummary, byUser: boolean): string {
  const c = summary.counts;
  const parts: string[] = [];
  if (summary.state === 'live') {
    parts.push(`${c.installed} из ${c.all}`);
    if (summary.current) parts.push(summary.current);
  } else if (summary.state === 'none') {
    const stage = summary.blockedStage ? stage_labels[summary.blockedStage] : undefined;
    parts.push(stage ?? 'Не дошло до установки');
  } else {
    parts.push(`${c.installed} из ${c.all}`);
    if (byUser) parts.push('остановлено вручную');
    if (c.skipped > 0) parts.push(`${c.skipped} уже было`);
    if (c.failed > 0) parts.push(count_text(c.failed, error_words));
  }
  return parts.join(' · ');
}

export function TransferStateBlock({ summary }: { summary: TransferSummary }) {
  const { tone, label, byUser } = transfer_tone(summary);
  const live = summary.state === 'live';
  return (
    <div class="h-st">
      <Pill tone={tone} label={label} live={live} />
      <StatusBar counts={summary.counts} live={live} />
      <span class="h-note">
        {state_note(summary, byUser)}
        {summary.attempts > 1 && <span class="h-tries">{' · ' + count_text(summary.attempts, attempt_words)}</span>}
      </span>
    </div>
  );
}
