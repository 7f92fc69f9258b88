import { AlertCircleIcon, CheckIcon, ClockIcon, MinusCircleIcon } from './icons';

export interface RunView {
  tone?: string | null;
  spin?: boolean;
  kind?: string | null;
  text: string;
  why?: string | null;
  note?: string | null;
  /** A percentage, "ind" for progress of unknown size, or null for no bar. */
  bar?: number | 'ind' | null;
}

function tone_class(run: RunView): string {
  if (run.tone === 'ok' || run.tone === 'err' || run.tone === 'warn') return ' ' + run.tone;
  return run.spin ? ' blue' : '';
}

function KindIcon({ kind }: { kind: string | null | undefined }) {
  switch (kind) {
    case 'installed':
    case 'skipped':
      return <CheckIcon size={13} />;
    case 'failed':
      return <AlertCircleIcon size={13} />;
    case 'cancelled':
      return <MinusCircleIcon size={13} />;
    case 'queued':
      return <ClockIcon size={13} />;
    default:
      return null;
  }
}

/** An app's state during a transfer: the tag, then why, a note and a progress bar. */
export function RunTag({ run }: { run: RunView }) {
  const bar = run.bar ?? null;
  // Where the page is painted on the CPU the spinner and the bar of unknown progress step half a
  // step apart so as never to change in one frame (motion.css), which holds only when they start
  // together: a spinner already turning when its bar loses its percentage starts again with it.
  return (
    <>
      <span class={'qd-tag' + tone_class(run)}>
        {run.spin && <span key={bar === 'ind' ? 'spin-ind' : 'spin'} class="qd-spin" aria-hidden="true" />}
        <KindIcon kind={run.kind} />
        {run.text}
      </span>
      {run.why && <span class="qd-why">{run.why}</span>}
      {run.note && <span class="qd-rnote">{run.note}</span>}
      {bar !== null && (
        <span class={bar === 'ind' ? 'qd-bar ind' : 'qd-bar'}>
          <i style={bar === 'ind' ? undefined : { transform: `translateX(-${100 - bar}%)` }} />
        </span>
      )}
    </>
  );
}
