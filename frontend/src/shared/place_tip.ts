/**
 * Keeps a chip's tooltip 12 px inside the workspace. The tooltip is centred
 * over its chip; --dx slides it back inside while its arrow, shifted back by
 * the same amount, keeps pointing at the chip.
 */
export function place_tip(chip: HTMLElement): void {
  const tip = chip.querySelector<HTMLElement>('.qd-tip');
  if (!tip) return;
  const area = chip.closest<HTMLElement>('.unified-workspace') ?? document.body;
  const bounds = area.getBoundingClientRect();
  const box = chip.getBoundingClientRect();
  // A little wider than drawn: the card may be scaled up while it tilts.
  const w = Math.min(290, window.innerWidth * 0.8) * 1.08;
  const l = box.left + box.width / 2 - w / 2;
  const dx = Math.max(bounds.left + 12 - l, 0) + Math.min(bounds.right - 12 - (l + w), 0);
  tip.style.setProperty('--dx', `${Math.round(dx)}px`);
}
