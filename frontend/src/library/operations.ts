// The front end's side of the library: reading and changing it through the
// library commands, or, outside the desktop, in the page's local storage.
import { in_desktop, invoke } from '../ipc/bridge';
import { list_install_packages } from '../ipc/commands';
import type { DeviceApp, LibraryApp, LibraryData, LibraryGroup, LibraryVersion } from '../ipc/records';
import type { IconMap, TransferApp } from '../shell/pages';
import { read_local_library, write_local_library } from '../session/storage';
import './commands_map';
import type { VersionSighting } from './commands_map';
import { held_library, through_store } from './library_store';
import { is_version_id, merge_versions, now_text } from './versions';

export const EMPTY_GROUP_NAME_TEXT = 'Введите название группы.';
export const GROUP_MISSING_TEXT = 'Группа не найдена после сохранения.';
export const LIBRARY_FAILED_TEXT = 'Не удалось сохранить библиотеку. Попробуйте ещё раз.';

/** The library commands take at most this many sightings at once; a longer list changes nothing. */
export const SIGHTINGS_PER_CALL = 1000;

/** An app as the save dialog and the transfer run hand it over. */
export interface SaveableApp {
  bundleId: string;
  name: string;
  version?: string | null;
  appStoreId?: string | null;
  externalVersionId?: string | null;
}

const fold = (text: string) => text.toLocaleLowerCase();

function write_local(data: LibraryData): LibraryData {
  write_local_library(data);
  return { schemaVersion: 1, apps: data.apps, groups: data.groups };
}

/** The library: the one a library command last answered, read only when there is none. */
export function read_library(): Promise<LibraryData> {
  const held = held_library();
  if (held) return Promise.resolve(held);
  return through_store(() => (in_desktop ? invoke('library_read', {}) : Promise.resolve(read_local_library())));
}

export async function create_library_group(name: string): Promise<LibraryGroup> {
  const trimmed = name.trim();
  if (trimmed === '') throw new Error(EMPTY_GROUP_NAME_TEXT);
  const same = (group: LibraryGroup) => fold(group.name) === fold(trimmed);
  if (!in_desktop) {
    const data = read_local_library();
    const existing = data.groups.find(same);
    if (existing) return existing;
    const group = { id: crypto.randomUUID(), name: trimmed };
    await through_store(async () => write_local({ ...data, groups: [...data.groups, group] }));
    return group;
  }
  const answer = await through_store(() => invoke('library_create_group', { name: trimmed }));
  const group = answer.groups.find(same);
  if (!group) throw new Error(GROUP_MISSING_TEXT);
  return group;
}

/** The record saved for one app (one `now` for the whole save). */
export function library_record(
  app: SaveableApp,
  stored: LibraryApp | undefined,
  icons: IconMap,
  groupId: string | null,
  account: string | null,
  installed: boolean,
  now: string,
): LibraryApp {
  const sighting: LibraryVersion[] = is_version_id(app.externalVersionId)
    ? [{ externalVersionId: app.externalVersionId, version: app.version ?? '', seenAt: now }]
    : [];
  const accounts = [...(stored?.accounts ?? [])];
  if (account !== null && account !== undefined) accounts.push(account);
  return {
    bundleId: app.bundleId,
    name: app.name,
    version: app.version || stored?.version || '',
    appStoreId: app.appStoreId || stored?.appStoreId || null,
    icon: Object.hasOwn(icons, app.bundleId) ? (icons[app.bundleId] ?? null) : (stored?.icon ?? null),
    accounts: [...new Set(accounts)],
    groupId: installed ? (stored?.groupId ?? null) : groupId,
    savedAt: stored?.savedAt ?? now,
    updatedAt: now,
    source: installed ? 'installed' : 'manual',
    lastInstalledAt: installed ? now : (stored?.lastInstalledAt ?? null),
    versions: merge_versions(stored?.versions ?? [], sighting),
  };
}

export async function save_to_library(
  apps: readonly SaveableApp[],
  icons: IconMap,
  groupId: string | null,
  account: string | null,
  installed = false,
): Promise<LibraryData> {
  const now = now_text();
  const data = await read_library();
  const records = apps.map((app) =>
    library_record(app, data.apps.find((a) => a.bundleId === app.bundleId), icons, groupId, account, installed, now),
  );
  if (in_desktop) return through_store(() => invoke('library_save_apps', { apps: records }));
  return through_store(async () => {
    const local = read_local_library();
    let list = local.apps;
    for (const record of records) list = [...list.filter((a) => a.bundleId !== record.bundleId), record];
    return write_local({ ...local, apps: list });
  });
}

export function record_installation(app: SaveableApp, icon: string | null, account: string | null): Promise<LibraryData> {
  return save_to_library([app], { [app.bundleId]: icon }, null, account, true);
}

export async function remove_from_library(bundleIds: readonly string[]): Promise<LibraryData> {
  if (in_desktop) return through_store(() => invoke('library_remove_apps', { bundleIds: [...bundleIds] }));
  const gone = new Set(bundleIds.map(fold));
  const data = read_local_library();
  return through_store(async () => write_local({ ...data, apps: data.apps.filter((a) => !gone.has(fold(a.bundleId))) }));
}

export async function move_to_group(bundleIds: readonly string[], groupId: string | null): Promise<LibraryData> {
  if (in_desktop) return through_store(() => invoke('library_move_apps', { bundleIds: [...bundleIds], groupId }));
  const moved = new Set(bundleIds);
  const now = now_text();
  const data = read_local_library();
  return through_store(async () => write_local({ ...data, apps: data.apps.map((a) => (moved.has(a.bundleId) ? { ...a, groupId, updatedAt: now } : a)) }));
}

type SightedApp = Pick<DeviceApp, 'bundleId' | 'appStoreId' | 'externalVersionId' | 'version'>;

/** The versions a phone's app list shows, added to the apps already in the library; null when there are none. */
export async function record_version_sightings(apps: readonly SightedApp[]): Promise<LibraryData | null> {
  const now = now_text();
  const items: VersionSighting[] = apps
    .filter((a) => !!a.appStoreId && is_version_id(a.externalVersionId))
    .map((a) => ({ bundleId: a.bundleId, appStoreId: a.appStoreId!, externalVersionId: a.externalVersionId!, version: a.version }));
  if (items.length === 0) return null;
  if (in_desktop) {
    // A phone with thousands of apps: one call per thousand, one after another.
    let answer: LibraryData | null = null;
    for (let at = 0; at < items.length; at += SIGHTINGS_PER_CALL) {
      const slice = items.slice(at, at + SIGHTINGS_PER_CALL);
      answer = await through_store(() => invoke('library_add_versions', { items: slice, now }));
    }
    return answer;
  }
  const data = read_local_library();
  let changed = false;
  const updated = data.apps.map((app) => {
    const seen = items
      .filter((s) => fold(s.bundleId) === fold(app.bundleId) && s.appStoreId === app.appStoreId)
      .map((s) => ({ externalVersionId: s.externalVersionId, version: s.version, seenAt: now }));
    if (seen.length === 0) return app;
    const versions = merge_versions(app.versions, seen);
    if (JSON.stringify(versions) === JSON.stringify(app.versions)) return app;
    changed = true;
    return { ...app, versions };
  });
  return changed ? through_store(async () => write_local({ ...data, apps: updated })) : data;
}

export interface PackageSummary {
  count: number;
  bytes: number;
}

/** The saved packages of one Apple ID: how many apps, how many bytes. */
export async function package_summary(email: string): Promise<PackageSummary> {
  const wanted = email.trim().toLowerCase();
  const packages = (await list_install_packages()).filter((p) => (p.accountEmail ?? '').trim().toLowerCase() === wanted);
  return { count: new Set(packages.map((p) => p.bundleId)).size, bytes: packages.reduce((sum, p) => sum + p.bytes, 0) };
}

export function library_app_for_transfer(app: LibraryApp): TransferApp {
  return { bundleId: app.bundleId, name: app.name, version: app.version, appStoreId: app.appStoreId, versionSource: 'library' };
}

/** The library commands answer plain Russian texts; those reach the user as they are. */
export function library_error_text(error: unknown): string {
  if (typeof error === 'string') return error;
  if (typeof error === 'object' && error !== null && typeof (error as { message?: unknown }).message === 'string') {
    return (error as { message: string }).message;
  }
  return LIBRARY_FAILED_TEXT;
}
