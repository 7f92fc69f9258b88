import { describe, expect, it } from 'vitest';
import { app_icon_address } from './app_icon';

describe('app_icon_address', () => {
  const stamp = 'a'.repeat(64);
  const cases: Array<[string, string | null, boolean, string | null, string]> = [
    ['com.ex.maps', null, true, 'appicon://localhost/com.ex.maps', 'an app without a stamp'],
    ['com.ex.maps', stamp, true, `appicon://localhost/com.ex.maps?s=${stamp}`, 'with the journal stamp'],
    ['../x?y', null, true, 'appicon://localhost/..%2Fx%3Fy', 'an odd identifier cannot leave its path'],
    ['com.ex.maps', stamp, false, null, 'a plain browser builds no address'],
    ['', null, true, null, 'no identifier'],
  ];
  it.each(cases)('%s %s desktop=%s (%s)', (id, s, desktop, address) => {
    expect(app_icon_address(id, s, desktop)).toBe(address);
  });

  it('follows the page start by default (the tests start as the desktop shell)', () => {
    expect(app_icon_address('a.b')).toBe('appicon://localhost/a.b');
  });
});
