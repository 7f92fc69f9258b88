// The library commands; each answers the whole library and fails with a plain Russian text.
import type { LibraryApp, LibraryData } from '../ipc/records';

export interface VersionSighting {
  bundleId: string;
  appStoreId: string;
  externalVersionId: string;
  version: string;
}

declare module '../ipc/commands_map' {
  interface Commands {
    library_read: { args: Record<string, never>; result: LibraryData };
    library_save_apps: { args: { apps: LibraryApp[] }; result: LibraryData };
    library_remove_apps: { args: { bundleIds: string[] }; result: LibraryData };
    library_move_apps: { args: { bundleIds: string[]; groupId: string | null }; result: LibraryData };
    library_create_group: { args: { name: string }; result: LibraryData };
    library_add_versions: { args: { items: VersionSighting[]; now: string }; result: LibraryData };
  }
}
