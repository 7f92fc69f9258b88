import type { InstallProgress, UpdateProgress } from './records';

/** Back-end events the page listens to, by name, with their payloads. */
export interface Events {
  'app-update-found': string;
  'app-update-progress': UpdateProgress;
  'app-update-failed': string;
  'app-update-check-failed': null;
  'app-update-none': null;
  'app-update-ready': string;
  'app-update-policy': boolean;
  'app-update-withdrawn': null;
  'device-connection-changed': null;
  'installation-progress': InstallProgress;
  'catalog-check': { key: string; status: 'gone' | 'available' | 'unavailable' | 'unknown' };
}
