import { describe, expect, it } from 'vitest';
import { phone } from '../../tests/support/phones';
import { assign_roles, choose_role, NO_ROLES, swap_roles, type PhoneRoles } from './roles';

const A = phone('A', { model: 'iPhone14,5' });
const B = phone('B', { model: 'iPhone14,7' });
const SE = phone('SE', { model: 'iPhone14,6' });
const X = phone('X', { model: 'iPhone99,1' });
const locked = (p: typeof A) => ({ ...p, accessible: false });

describe('assign_roles', () => {
  const cases: Array<[string, PhoneRoles, Array<typeof A>, Record<string, number>, PhoneRoles]> = [
    ['one phone without a scan is the source', NO_ROLES, [A], {}, { sourceId: 'A', targetId: '', manual: false }],
    ['one phone with placeholders is the target alone', NO_ROLES, [A], { A: 2 }, { sourceId: '', targetId: 'A', manual: false }],
    ['counts 0 and 3 with the 3 on the source: they swap', NO_ROLES, [A, B], { A: 3, B: 0 }, { sourceId: 'B', targetId: 'A', manual: false }],
    ['counts 2 and 2: the newer generation (14,7 over 14,5) receives', NO_ROLES, [B, A], { A: 2, B: 2 }, { sourceId: 'A', targetId: 'B', manual: false }],
    ['14,6 (14.5) over 14,5 (14) when counts decide nothing', NO_ROLES, [SE, A], {}, { sourceId: 'A', targetId: 'SE', manual: false }],
    ['an unknown code is generation 99', NO_ROLES, [X, A], {}, { sourceId: 'A', targetId: 'X', manual: false }],
    ['an untrusted second phone: the one readable phone with placeholders is the target', NO_ROLES, [A, locked(B)], { A: 1 }, { sourceId: '', targetId: 'A', manual: false }],
    ['kept roles stay while listed', { sourceId: 'B', targetId: 'A', manual: false }, [A, B], {}, { sourceId: 'A', targetId: 'B', manual: false }],
    ['a manual swap survives unplugging the target', { sourceId: 'B', targetId: 'A', manual: true }, [B], {}, { sourceId: 'B', targetId: '', manual: true }],
    ['a manual choice holds against the counts', { sourceId: 'A', targetId: 'B', manual: true }, [A, B], { A: 5, B: 0 }, { sourceId: 'A', targetId: 'B', manual: true }],
    ['both manual phones gone: the next pair is assigned automatically', { sourceId: 'A', targetId: 'B', manual: true }, [X, SE], {}, { sourceId: 'SE', targetId: 'X', manual: false }],
    ['a third phone stays unassigned', NO_ROLES, [A, B, X], {}, { sourceId: 'A', targetId: 'B', manual: false }],
    ['no phone, no roles', { sourceId: 'A', targetId: 'B', manual: false }, [], {}, NO_ROLES],
  ];
  it.each(cases)('%s', (_why, roles, phones, counts, expected) => {
    expect(assign_roles(roles, phones, counts)).toEqual(expected);
  });

  it('swapping and choosing a role are manual', () => {
    expect(swap_roles({ sourceId: 'A', targetId: 'B', manual: false })).toEqual({ sourceId: 'B', targetId: 'A', manual: true });
    expect(choose_role({ sourceId: 'A', targetId: '', manual: false }, 'target')).toEqual({ sourceId: '', targetId: 'A', manual: true });
    expect(choose_role({ sourceId: '', targetId: 'A', manual: false }, 'source')).toEqual({ sourceId: 'A', targetId: '', manual: true });
  });
});
