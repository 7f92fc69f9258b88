// What the shell shows in its page area. A page joins the table when it is
// built; until then it has neither an entry nor a navigation button.
import type { ComponentType } from 'preact';
import type { Theme } from './theme';

export type PageId = 'transfer' | 'library' | 'history' | 'settings';

/** Apps handed from the library to the transfer page, with their icons. */
export interface TransferApp {
  bundleId: string;
  name: string;
  version: string;
  appStoreId: string | null;
  versionSource: 'library';
  fromCatalog?: boolean;
}

export type IconMap = Record<string, string | null>;

/** One install request from the library; the transfer page takes each id in once. */
export interface LibraryRequest {
  id: string;
  apps: TransferApp[];
  icons: IconMap;
}

export interface TransferPageProps {
  active: boolean;
  libraryRequest: LibraryRequest | null;
  onWorkflowBusy(busy: boolean): void;
}

export interface LibraryPageProps {
  /** Choose apps on the transfer page. */
  onChooseApps(): void;
  /** Install these apps: the shell hands them to the transfer page. */
  onInstall(apps: TransferApp[], icons: IconMap): void;
}

export interface HistoryPageProps {
  onGoToTransfer(): void;
}

export interface SettingsPageProps {
  theme: Theme;
}

export interface ShellPages {
  transfer?: ComponentType<TransferPageProps>;
  library?: ComponentType<LibraryPageProps>;
  history?: ComponentType<HistoryPageProps>;
  settings: ComponentType<SettingsPageProps>;
}
