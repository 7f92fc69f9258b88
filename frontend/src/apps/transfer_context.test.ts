import { describe, expect, it } from 'vitest';
import { register_transfer_context, transfer_context, type TransferContext } from './transfer_context';

describe('transfer context slot', () => {
  it('answers what the registered list reads now, and nothing once it went away', () => {
    let apps: TransferContext['apps'] = [];
    const stop = register_transfer_context(() => ({ target: null, source: null, placeholders: 0, apps }));
    apps = [{ bundleId: 'a', name: 'A' }];
    expect(transfer_context()?.apps).toEqual([{ bundleId: 'a', name: 'A' }]);
    // A newer list took the slot: the old one going away leaves it alone.
    const stopNewer = register_transfer_context(() => null);
    stop();
    expect(transfer_context()).toBeNull();
    stopNewer();
    expect(transfer_context()).toBeNull();
  });
});
