import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { mount, unmount_all } from '../../tests/support/render';
import type { CardView } from '../shared/AppCard';
import { AppGrid } from './AppGrid';
import type { SectionView } from './list_view';

afterEach(() => unmount_all());

const card = (id: string): CardView => ({ id, name: 'Приложение ' + id, selected: true, certificate: false, saved: false });

function section(key: string, ids: string[]): SectionView {
  return {
    key,
    kind: key === 'store' ? 'other' : 'check',
    title: key,
    lines: [],
    cards: ids.map(card),
    selectIds: ids,
    allSelected: true,
    jump: null,
    account: null,
    email: null,
    signedInMatch: false,
    retry: false,
  };
}

// What the browser would draw next: the page's script and its promise callbacks done, and no timer
// or frame yet.
const before_frame = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};

const grid = (sections: SectionView[]) => (
  <main>
    <button class="qd-refresh">Перечитать телефоны</button>
    <AppGrid sections={sections} icons={{}} onToggle={vi.fn()} onBlocked={vi.fn()} onSave={vi.fn()} />
  </main>
);
const hit = (id: string) => document.querySelector<HTMLElement>(`[aria-label="Приложение ${id}"]`);

describe('the app list, a card that holds the focus', () => {
  it.each([
    // The fault: the card drawn anew in its new section had nothing to say it was the same, and the
    // focus went to the top of the page.
    { what: 'moved to another section by an answer: the same card in its new section', to: [section('check', ['a', 'c']), section('store', ['b'])], lands: 'b' },
    // The fault: with nothing declared, the focus went to the top of the page.
    { what: 'gone from its section: the card beside it there', to: [section('check', ['a', 'c'])], lands: 'c' },
  ])('$what', async ({ to, lands }) => {
    const view = mount(grid([section('check', ['a', 'b', 'c'])]));
    act(() => hit('b')!.focus());
    view.rerender(grid(to));
    await before_frame();
    expect(document.activeElement).toBe(hit(lands));
    expect(document.activeElement?.closest('section')?.getAttribute('aria-label')).toBe(to.find((s) => s.cards.some((c) => c.id === lands))!.title);
  });
});
