// The pages of the application. Each screen adds its entry here.
import { TransferRun } from '../run/TransferRun';
import { transfer_run_slot } from '../transfer/handoff';
import { TransferWorkspace } from '../transfer/TransferWorkspace';
import type { ShellPages } from './pages';
import { SettingsPage } from './SettingsPage';

export const shell_pages: ShellPages = {
  transfer: TransferWorkspace,
  settings: SettingsPage,
};

// The transfer page mounts a run through its hand-off.
transfer_run_slot.set(TransferRun);
