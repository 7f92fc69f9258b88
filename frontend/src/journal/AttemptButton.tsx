import { clock_time } from './dates';
import type { Run } from './records';
import { attempt_stop_note, blocked_text, count_text } from './texts';
import { ToneDot } from './ToneDot';
import { error_words, type Tone } from './vocabulary';

export interface AttemptFace {
  headline: string;
  desc: string;
  tone: Tone;
}

export function attempt_face(attempt: Run): AttemptFace {
  if (attempt.kind === 'blocked') {
    return { headline: 'Не началась', desc: blocked_text(attempt), tone: attempt.stop?.code === 'user_stopped' ? 'mute' : 'bad' };
  }
  const installed = attempt.items.filter((i) => i.status === 'installed').length;
  const failed = attempt.items.filter((i) => i.status === 'failed' || i.status === 'unavailable').length;
  const headline = attempt.running ? 'Идёт сейчас' : `${installed} из ${attempt.items.length} установлено`;
  const note = attempt_stop_note(attempt);
  if (note) return { headline, ...note };
  const desc =
    failed > 0
      ? count_text(failed, error_words)
      : attempt.running
        ? `${installed} готово`
        : attempt.outcome === 'failed'
          ? 'Не всё установлено'
          : 'Без ошибок';
  const tone: Tone = attempt.running ? 'live' : failed > 0 || attempt.outcome === 'failed' ? 'warn' : 'ok';
  return { headline, desc, tone };
}

export interface AttemptButtonProps {
  attempt: Run;
  index: number;
  pressed: boolean;
  onChoose(): void;
}

export function AttemptButton({ attempt, index, pressed, onChoose }: AttemptButtonProps) {
  const face = attempt_face(attempt);
  return (
    <button type="button" class="h-att" aria-pressed={pressed} onClick={onChoose}>
      <span class="t">
        <span>{'Попытка ' + (index + 1)}</span>
        <span>{clock_time(attempt.startedAt)}</span>
      </span>
      <span class="h">
        <ToneDot tone={face.tone} />
        {face.headline}
      </span>
      <span class="d">{face.desc}</span>
    </button>
  );
}
