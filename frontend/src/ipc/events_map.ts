import type { InstallProgress, UpdateProgress } from './records';

/**
 * Back-end events the page listens to, by name, with their payloads. An event
 * without a payload reaches the page as undefined (the shell passes none).
 */
export interface Events {
  'app-update-found': string;
  'app-update-progress': UpdateProgress;
  'app-update-failed': string;
  'app-update-check-failed': undefined;
  'app-update-none': undefined;
  'app-update-ready': string;
  'app-update-policy': boolean;
  'app-update-withdrawn': undefined;
  'device-connection-changed': undefined;
  'installation-progress': InstallProgress;
  'catalog-check': { key: string; status: 'gone' | 'available' | 'unavailable' | 'unknown' };
}
