import { phone_app_account } from '../accounts/purchase_accounts';
import type { DeviceApp } from '../ipc/records';

// A phone's purchase account is read from all of its apps, thousands of them, and the page asks for
// it on every answer that arrives; a phone's app list is replaced, never changed, when it is read again.
const known = new WeakMap<readonly DeviceApp[], ReturnType<typeof phone_app_account>>();

/** `phone_app_account`, once per app list. */
export function phone_account(apps: readonly DeviceApp[]): ReturnType<typeof phone_app_account> {
  if (!known.has(apps)) known.set(apps, phone_app_account(apps));
  return known.get(apps)!;
}
