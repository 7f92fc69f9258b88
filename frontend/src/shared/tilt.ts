interface PointerLike {
  pointerType: string;
  clientX: number;
  clientY: number;
}

function reduced_motion(): boolean {
  return typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;
}

export function reset_tilt(card: HTMLElement): void {
  card.style.removeProperty('--rx');
  card.style.removeProperty('--ry');
}

const clamp01 = (v: number) => (Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : 0.5);

/**
 * Leans the card towards the pointer. Only a mouse tilts a card (a finger
 * would hide the effect and fight the scroll), and never under reduced motion.
 * Answers whether the card is tilted now.
 */
export function tilt_card(card: HTMLElement, event: PointerLike): boolean {
  if (event.pointerType !== 'mouse' || reduced_motion()) {
    reset_tilt(card);
    return false;
  }
  const box = card.getBoundingClientRect();
  const x = clamp01((event.clientX - box.left) / box.width);
  const y = clamp01((event.clientY - box.top) / box.height);
  card.style.setProperty('--rx', `${((0.5 - y) * 9).toFixed(2)}deg`);
  card.style.setProperty('--ry', `${((x - 0.5) * 9).toFixed(2)}deg`);
  card.style.setProperty('--gx', `${(x * 100).toFixed(1)}%`);
  card.style.setProperty('--gy', `${(y * 100).toFixed(1)}%`);
  return true;
}
