// The installation commands a transfer run sends, with the back end's answer.
import type { DownloadRequest } from '../ipc/records';

export interface InstallResult {
  status: 'installed' | 'skipped' | 'error' | 'cancelled';
  message: string;
  code?: string | null;
  detail?: string | null;
  started: boolean;
  /** The journal could not be written; the run stops taking new apps. */
  journalWarning?: string;
}

declare module '../ipc/commands_map' {
  interface Commands {
    prepare_installation: { args: Record<string, never>; result: null };
    cancel_installation: { args: Record<string, never>; result: null };
    install_app: { args: { udid: string; request: DownloadRequest }; result: InstallResult };
  }
}
