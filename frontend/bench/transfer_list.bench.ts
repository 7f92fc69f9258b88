// One pass of the transfer list over a large pair: 3,000 apps on the old
// phone, 300 placeholders on the new one. Goal: under 50 ms a pass.
import { bench, describe } from 'vitest';
import type { DeviceApp, StoreAvailability } from '../src/ipc/records';
import { build_candidates } from '../src/transfer/candidates';
import { app_list_view } from '../src/transfer/list_view';
import { NO_FILTERS, NO_SELECTION, roles_key, selection_pass } from '../src/transfer/selection';
import type { StoreStatuses } from '../src/transfer/store_states';
import { app, stub } from '../tests/support/phones';

const source: DeviceApp[] = Array.from({ length: 3000 }, (_, i) => app(`com.example.app${i}`, `Приложение ${i}`, String(100000 + i)));
const target: DeviceApp[] = Array.from({ length: 300 }, (_, i) => stub(`com.example.app${i * 7}`, `Приложение ${i * 7}`, String(100000 + i * 7)));
const statuses: StoreStatuses = {};
for (let i = 0; i < 3000; i++) {
  const id = String(100000 + i);
  const status: StoreAvailability['status'] = i % 5 === 0 ? 'notFound' : 'available';
  (statuses as Record<string, StoreAvailability>)[`ru:${id}`] = { appStoreId: id, country: 'ru', status, checkedAt: 1 };
  (statuses as Record<string, StoreAvailability>)[`us:${id}`] = { appStoreId: id, country: 'us', status, checkedAt: 1 };
}

describe('transfer list, 3,000 apps and 300 placeholders', () => {
  bench('candidates + automatic selection + list view', () => {
    const candidates = build_candidates(source, target, [], new Map());
    const { selection } = selection_pass(NO_SELECTION, candidates, statuses, roles_key('S', 'T'));
    app_list_view(
      { statuses, selected: selection.selected, grouped: true, saved: new Set(), signedIn: null, targetAccount: null, libraryAdded: new Set(), storeChecking: false, candidates },
      NO_FILTERS,
      'pair',
    );
  });
});
