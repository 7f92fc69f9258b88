import { describe, expect, it } from 'vitest';
import { address_label, mask_address, normalize_address, short_mask_address } from './addresses';

describe('address texts', () => {
  it.each([
    ['  Anna.Petrova@Example.COM ', 'anna.petrova@example.com', 'ann***va@example.com', 'a***a@example.com', 'n ≥ 7: first 3, last 2'],
    ['alexa@x.ru', 'alexa@x.ru', 'al***a@x.ru', 'a***a@x.ru', 'n 5 or 6: first 2, last 1'],
    ['bob@x.ru', 'bob@x.ru', 'b***b@x.ru', 'b***b@x.ru', 'n 3 or 4: first 1, last 1'],
    ['jo@x.ru', 'jo@x.ru', 'j***@x.ru', 'j***o@x.ru', 'n below 3: only the first'],
    ['j@x.ru', 'j@x.ru', 'j***@x.ru', 'j***@x.ru', 'one character'],
    ['@x.ru', '@x.ru', '@x.ru', '@x.ru', '"@" first: unchanged'],
    ['no-at-all', 'no-at-all', 'no-at-all', 'no-at-all', 'no "@": unchanged'],
    ['a@b@c.ru', 'a@b@c.ru', 'a***b@c.ru', 'a***b@c.ru', 'the last "@" counts'],
    ['😀😀😀😀😀😀😀@x.ru', '😀😀😀😀😀😀😀@x.ru', '😀😀😀***😀😀@x.ru', '😀***😀@x.ru', 'whole characters, not UTF-16 units'],
    ['', '', '', '', 'empty'],
  ])('%s (%s)', (address, normal, masked, short) => {
    expect(normalize_address(address)).toBe(normal);
    expect(mask_address(address)).toBe(masked);
    expect(short_mask_address(address)).toBe(short);
  });

  it('normalises none to an empty text', () => {
    expect(normalize_address(null)).toBe('');
    expect(mask_address(undefined)).toBe('');
  });

  it('address_label shows the signed-in address in full and masks any other', () => {
    expect(address_label(' Anna.Petrova@example.com', 'anna.petrova@EXAMPLE.com ')).toBe('anna.petrova@example.com');
    expect(address_label('anna.petrova@example.com', 'bob@x.ru')).toBe('ann***va@example.com');
    expect(address_label('anna.petrova@example.com', null)).toBe('ann***va@example.com');
  });
});
