// Which connected phone gives the apps (source) and which receives them (target).
import type { DeviceApp, DeviceInfo } from '../ipc/records';
import { model_generation } from '../labels/models';

export interface PhoneRoles {
  sourceId: string;
  targetId: string;
  /** The user chose; it holds while one of the chosen phones is still listed. */
  manual: boolean;
}

export const NO_ROLES: PhoneRoles = { sourceId: '', targetId: '', manual: false };

export const is_placeholder_app = (app: Pick<DeviceApp, 'isPlaceholder' | 'isDemoted'>) => app.isPlaceholder || app.isDemoted;

export type PlaceholderCounts = Readonly<Record<string, number>>;

export function placeholder_counts(scans: Readonly<Record<string, { apps: readonly DeviceApp[] }>>): Record<string, number> {
  const counts: Record<string, number> = {};
  for (const [udid, scan] of Object.entries(scans)) counts[udid] = scan.apps.filter(is_placeholder_app).length;
  return counts;
}

export function assign_roles(roles: PhoneRoles, phones: readonly DeviceInfo[], counts: PlaceholderCounts): PhoneRoles {
  const listed = (id: string) => id !== '' && phones.some((p) => p.udid === id);
  const manual = roles.manual && (listed(roles.sourceId) || listed(roles.targetId));
  let sourceId = listed(roles.sourceId) ? roles.sourceId : '';
  let targetId = listed(roles.targetId) ? roles.targetId : '';
  const free = () => phones.find((p) => p.udid !== sourceId && p.udid !== targetId)?.udid ?? '';
  if (sourceId === '') sourceId = free();
  if (targetId === '') targetId = free();
  if (manual) return { sourceId, targetId, manual: true };

  const count = (id: string) => (Object.hasOwn(counts, id) ? counts[id]! : undefined);
  const accessible = phones.filter((p) => p.accessible);
  if (accessible.length === 1 && (count(accessible[0]!.udid) ?? 0) > 0) {
    return { sourceId: '', targetId: accessible[0]!.udid, manual: false };
  }
  if (sourceId !== '' && targetId !== '') {
    const cs = count(sourceId);
    const ct = count(targetId);
    if (cs !== undefined && ct !== undefined && cs !== ct) {
      return cs > ct ? { sourceId: targetId, targetId: sourceId, manual: false } : { sourceId, targetId, manual: false };
    }
    const gs = model_generation(phones.find((p) => p.udid === sourceId)?.model);
    const gt = model_generation(phones.find((p) => p.udid === targetId)?.model);
    if (gs !== null && gt !== null && gs > gt) return { sourceId: targetId, targetId: sourceId, manual: false };
  }
  return { sourceId, targetId, manual: false };
}

export const swap_roles = (roles: PhoneRoles): PhoneRoles => ({ sourceId: roles.targetId, targetId: roles.sourceId, manual: true });

/** The single phone takes the chosen role; the other role stays empty. */
export function choose_role(roles: PhoneRoles, role: 'source' | 'target'): PhoneRoles {
  const phone = roles.sourceId || roles.targetId;
  return role === 'source' ? { sourceId: phone, targetId: '', manual: true } : { sourceId: '', targetId: phone, manual: true };
}
