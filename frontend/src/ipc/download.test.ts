import { describe, expect, it } from 'vitest';
import { download_request_of, expected_account_of, type DownloadableApp } from './download';

const base: DownloadableApp = { name: 'Заметки', bundleId: 'com.ex.notes', appStoreId: '123', version: '2.1' };

describe('expected_account_of', () => {
  const cases: Array<[Partial<DownloadableApp>, unknown, string]> = [
    [{ accountDsid: '77', accountEmailHash: 'h' }, { dsid: '77', emailHash: 'h' }, 'both identifiers'],
    [{ accountDsid: '77' }, { dsid: '77', emailHash: null }, 'only the directory id; the missing one goes as null'],
    [{ accountDsid: null, accountEmailHash: 'h' }, { dsid: null, emailHash: 'h' }, 'only the e-mail hash'],
    [{}, null, 'no account at all'],
    [{ accountDsid: '', accountEmailHash: '' }, null, 'empty identifiers are none'],
    [{ accountDsid: '77', accountEmailHash: 'h', accountBorrowed: true }, null, "a borrowed account is only a guess and is not sent"],
    [
      { accountDsid: '77', accountEmailHash: 'h', accountBinding: '0f8e6d2c-1b3a-4c5d-8e9f-a0b1c2d3e4f5' },
      { dsid: '77', emailHash: 'h', bindingToken: '0f8e6d2c-1b3a-4c5d-8e9f-a0b1c2d3e4f5' },
      "the phone list's binding goes back, so the back end can check the purchase account",
    ],
    [{ accountDsid: '77', accountBinding: '' }, { dsid: '77', emailHash: null }, 'an empty binding is none'],
  ];
  it.each(cases)('%o (%s)', (fields, expected) => {
    expect(expected_account_of({ ...base, ...fields })).toEqual(expected);
  });
});

describe('download_request_of', () => {
  const cases: Array<[Partial<DownloadableApp>, Partial<ReturnType<typeof download_request_of>>, string]> = [
    [{ externalVersionId: '8675309' }, { externalVersionId: '8675309', version: '2.1' }, 'a pinned version sends its text along'],
    [{}, { externalVersionId: null, version: null }, 'no pinned id asks for the latest, without the version text'],
    [{ externalVersionId: '' }, { externalVersionId: null, version: null }, 'an empty id is no id'],
    [{ externalVersionId: '5', version: null }, { externalVersionId: '5', version: null }, 'a pinned id without version text'],
    [{ appStoreId: null }, { appStoreId: null }, 'a missing store id passes as null'],
    [{ accountDsid: '9', accountBorrowed: true }, { expectedAccount: null }, 'the expected account follows expected_account_of'],
  ];
  it.each(cases)('%o (%s)', (fields, expected) => {
    const request = download_request_of({ ...base, ...fields });
    expect(request).toMatchObject(expected);
    expect(Object.keys(request)).toEqual(['name', 'bundleId', 'appStoreId', 'expectedAccount', 'externalVersionId', 'version']);
  });
});
