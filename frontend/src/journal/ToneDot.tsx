import { tone_colours, type Tone } from './vocabulary';

export function ToneDot({ tone }: { tone: Tone }) {
  return <i class="h-d" aria-hidden="true" style={{ background: tone_colours[tone] }} />;
}
