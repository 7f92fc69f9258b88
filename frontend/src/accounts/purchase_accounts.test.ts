import { describe, expect, it } from 'vitest';
import { fixtures } from '../../tests/fixtures';
import * as p from './purchase_accounts';
import type { AccountFields, AppAccount } from './purchase_accounts';

const app = (fields: AccountFields): AccountFields => ({ accountEmailAliasesMasked: [], accountEmailAmbiguous: false, ...fields });
const acc = (fields: Partial<AppAccount>): AppAccount => ({ dsid: null, emailHash: null, emailMasked: null, email: null, ...fields });
const signedIn = { available: true, dsid: '1', emailHash: 'h', email: 'anna@example.com' };

describe('app_account and account_key', () => {
  const cases: Array<[string, AccountFields, AppAccount | null, string]> = [
    ['no dsid and no hash: no account', app({ accountEmailFull: 'a@b.c' }), null, 'unknown'],
    ['a phone app record', fixtures.app.store_app(), acc({ dsid: '10000042', emailHash: '5f1c0b2e', emailMasked: 'ann***va@example.com', email: 'anna.petrova@example.com' }), 'dsid:10000042'],
    ['only a hash', app({ accountEmailHash: 'h', accountEmailMasked: 'a***@b.c' }), acc({ emailHash: 'h', emailMasked: 'a***@b.c' }), 'email:h'],
    [
      'only a hash and ambiguous: no hash left, so unknown',
      app({ accountEmailHash: 'h', accountEmailAmbiguous: true, accountEmailLabelMasked: 'x***@y.z', accountEmailAliasesMasked: ['q***@y.z'] }),
      acc({ emailMasked: 'x***@y.z', emailAliases: ['q***@y.z'], emailAmbiguous: true }),
      'unknown',
    ],
  ];
  it.each(cases)('%s', (_why, fields, account, key) => {
    expect(p.app_account(fields)).toEqual(account);
    expect(p.account_key(p.app_account(fields))).toBe(key);
  });
});

describe('merge_app_accounts', () => {
  it('one dsid with e-mails a (twice) and b: ambiguous, a is the main mask, b an alias', () => {
    const merged = p.merge_app_accounts([
      acc({ dsid: '7', email: 'b@x.ru', emailMasked: 'b***@x.ru', emailHash: 'hb' }),
      acc({ dsid: '7', email: 'a@x.ru', emailMasked: 'a***@x.ru', emailHash: 'ha' }),
      acc({ dsid: '7', email: 'a@x.ru', emailMasked: 'a***@x.ru', emailHash: 'ha' }),
    ]);
    expect(merged).toEqual(acc({ dsid: '7', emailMasked: 'a***@x.ru', emailAliases: ['b***@x.ru'], emailAmbiguous: true }));
  });

  it('a tie between two e-mails goes to the smaller text', () => {
    const merged = p.merge_app_accounts([
      acc({ dsid: '7', email: 'z@x.ru', emailMasked: 'z***@x.ru', emailHash: 'hz' }),
      acc({ dsid: '7', email: 'm@x.ru', emailMasked: 'm***@x.ru', emailHash: 'hm' }),
    ]);
    expect(merged.emailMasked).toBe('m***@x.ru');
    expect(merged.emailAliases).toEqual(['z***@x.ru']);
  });

  it('records without an e-mail join the one group their hash fits; one e-mail stays unambiguous', () => {
    const merged = p.merge_app_accounts([
      acc({ dsid: '7', email: 'a@x.ru', emailMasked: 'a***@x.ru', emailHash: 'ha' }),
      acc({ dsid: '7', emailMasked: 'a***@x.ru', emailHash: 'ha' }),
      acc({ dsid: '7', emailMasked: 'a***@x.ru' }),
    ]);
    expect(merged).toEqual(acc({ dsid: '7', email: 'a@x.ru', emailMasked: 'a***@x.ru', emailHash: 'ha' }));
  });

  it('one e-mail seen with two hashes is ambiguous', () => {
    const merged = p.merge_app_accounts([
      acc({ dsid: '7', email: 'a@x.ru', emailMasked: 'a***@x.ru', emailHash: 'h1' }),
      acc({ dsid: '7', email: 'a@x.ru', emailMasked: 'a***@x.ru', emailHash: 'h2' }),
    ]);
    expect(merged).toMatchObject({ emailAmbiguous: true, email: null, emailHash: null, emailMasked: 'a***@x.ru' });
  });

  it('mark_ambiguous_accounts marks both apps of an ambiguous dsid', () => {
    const apps = [
      app({ accountDsid: '7', accountEmailFull: 'a@x.ru', accountEmailMasked: 'a***@x.ru', accountEmailHash: 'ha' }),
      app({ accountDsid: '7', accountEmailFull: 'b@x.ru', accountEmailMasked: 'b***@x.ru', accountEmailHash: 'hb' }),
      app({ accountDsid: '8', accountEmailFull: 'c@x.ru', accountEmailMasked: 'c***@x.ru', accountEmailHash: 'hc' }),
    ];
    const marked = p.normalize_app_accounts(apps);
    for (const one of marked.slice(0, 2)) {
      expect(one).toMatchObject({ accountEmailFull: null, accountEmailHash: null, accountEmailAmbiguous: true, accountEmailLabelMasked: 'a***@x.ru', accountEmailAliasesMasked: ['b***@x.ru'] });
    }
    expect(marked[2]).toBe(apps[2]);
  });
});

describe('phone_app_account', () => {
  const a = (stub: boolean) => app({ accountDsid: 'A', isPlaceholder: stub, appStoreId: '1' });
  const b = (stub: boolean) => app({ accountDsid: 'B', isPlaceholder: stub, appStoreId: '2' });
  const cases: Array<[string, AccountFields[], AppAccount | null]> = [
    ['5 placeholders of A and 3 apps of B: A, partial', [...Array(5)].map(() => a(true)).concat([b(false), b(false), b(false)]), acc({ dsid: 'A', partial: true })],
    ['2 placeholders of A and 2 of B: a tie, none', [a(true), a(true), b(true), b(true)], null],
    ['placeholders without any account: taken from all apps', [app({ isPlaceholder: true, appStoreId: '3' }), a(false), a(false), b(false)], acc({ dsid: 'A', partial: true })],
    ['only A, and certificate apps do not make it partial', [a(false), a(false), app({ signerIdentity: 'iPhone Distribution: Corp' })], acc({ dsid: 'A' })],
    ['an app without any account makes it partial', [a(false), app({ appStoreId: '9' })], acc({ dsid: 'A', partial: true })],
    ['no apps', [], null],
  ];
  it.each(cases)('%s', (_why, apps, expected) => {
    expect(p.phone_app_account(apps)).toEqual(expected);
  });
});

describe('fill, clear, certificate', () => {
  it('fills an app without an account and marks it borrowed; leaves one with its own account', () => {
    const bare = app({ appStoreId: '1' });
    const filled = p.fill_app_account(bare, acc({ dsid: 'A', email: 'a@x.ru', emailMasked: 'a***@x.ru', emailHash: 'ha' }));
    expect(filled).toMatchObject({ accountDsid: 'A', accountEmailFull: 'a@x.ru', accountEmailHash: 'ha', accountEmailLabelMasked: null, accountSubstituted: true, accountBorrowed: true });
    const own = app({ accountDsid: 'B' });
    expect(p.fill_app_account(own, acc({ dsid: 'A' }))).toBe(own);
    const ambiguous = p.fill_app_account(bare, acc({ dsid: 'A', emailMasked: 'a***@x.ru', emailAmbiguous: true, emailAliases: ['b***'] }));
    expect(ambiguous).toMatchObject({ accountEmailMasked: null, accountEmailLabelMasked: 'a***@x.ru', accountEmailAmbiguous: true, accountEmailAliasesMasked: ['b***'] });
    expect(p.clear_app_account(filled)).toMatchObject({ accountBorrowed: false, accountDsid: null, accountEmailAmbiguous: false, accountEmailAliasesMasked: [] });
  });

  const certs: Array<[string, AccountFields, boolean]> = [
    ['Apple signer, no store id, no account', app({ signerIdentity: 'Apple iPhone OS Application Signing' }), false],
    ['another signer', app({ signerIdentity: 'iPhone Distribution: Corp' }), true],
    ['another signer but a store id', app({ signerIdentity: 'x', appStoreId: '1' }), false],
    ['marked by the list', app({ certificateBased: true, appStoreId: '1' }), true],
    ['the fixture app', fixtures.app.certificate_app(), true],
  ];
  it.each(certs)('is_certificate_app: %s', (_why, fields, expected) => {
    expect(p.is_certificate_app(fields)).toBe(expected);
  });
});

describe('matching the signed-in Apple ID', () => {
  const cases: Array<[string, AppAccount | null, typeof signedIn | null, boolean, p.AccountRelation]> = [
    ['dsids decide even with equal hashes', acc({ dsid: '2', emailHash: 'h' }), signedIn, false, 'other'],
    ['no dsid: the hash decides', acc({ emailHash: 'h' }), signedIn, true, 'same'],
    ['equal dsids', acc({ dsid: '1' }), signedIn, true, 'same'],
    ['nothing expected', null, signedIn, true, 'unknown'],
    ['nobody signed in', null, null, false, 'unknown'],
    ['nobody signed in (not available)', acc({ dsid: '1' }), { ...signedIn, available: false }, false, 'unknown'],
    ['other hash, no dsid', acc({ emailHash: 'x' }), signedIn, false, 'unknown'],
  ];
  it.each(cases)('%s', (_why, expected, who, matches, relation) => {
    expect(p.account_matches_login(expected, who)).toBe(matches);
    expect(p.account_relation(expected, who)).toBe(relation);
  });

  it('groups by account with the signed-in one first; accountless apps count as matching', () => {
    const apps = [
      app({ accountDsid: '9', appStoreId: 'a' }),
      app({ appStoreId: 'b' }),
      app({ accountDsid: '1', appStoreId: 'c' }),
      app({ accountDsid: '9', appStoreId: 'd' }),
    ];
    const groups = p.group_apps_by_account(apps, signedIn);
    expect(groups.map((g) => [g.account?.dsid ?? null, g.apps.map((x) => x.appStoreId)])).toEqual([
      [null, ['b']],
      ['1', ['c']],
      ['9', ['a', 'd']],
    ]);
    expect(p.group_apps_by_account(apps, null).map((g) => g.account?.dsid ?? null)).toEqual(['9', null, '1']);
  });
});

describe('texts', () => {
  const plain = acc({ dsid: '123456789', email: 'anna@example.com', emailMasked: 'an***@example.com' });
  const masked = acc({ dsid: '123456789', emailMasked: 'an***@example.com', emailAliases: ['AN***@example.com', ' ', 'bo***@example.com'] });
  const ambiguous = acc({ dsid: '123456789', emailMasked: 'an***@example.com', emailAmbiguous: true });
  const bare = acc({ dsid: '123456789' });
  const cases: Array<[string, AppAccount | null, Record<string, unknown>]> = [
    ['full e-mail', plain, { emails: ['anna@example.com'], label: 'anna@example.com', email: 'anna@example.com', other: 'anna@example.com', tail: '…6789', under_other: 'под anna@example.com', under_purchase: 'под anna@example.com' }],
    ['masked with aliases', masked, { emails: ['an***@example.com', 'bo***@example.com'], label: 'an***@example.com', email: 'an***@example.com', other: 'an***@example.com', tail: '…6789', under_other: 'под an***@example.com', under_purchase: 'под an***@example.com' }],
    ['ambiguous', ambiguous, { emails: ['an***@example.com'], label: 'почта неизвестна', email: null, other: 'другой Apple ID', tail: '…6789', under_other: 'под другим Apple ID (…6789)', under_purchase: 'под Apple ID …6789' }],
    ['only a dsid', bare, { emails: [], label: 'почта неизвестна', email: null, other: 'другой Apple ID', tail: '…6789', under_other: 'под другим Apple ID (…6789)', under_purchase: 'под Apple ID …6789' }],
    ['none', null, { emails: [], label: 'почта неизвестна', email: null, other: 'другой Apple ID', tail: null, under_other: 'под другим Apple ID', under_purchase: 'под Apple ID покупки' }],
  ];
  it.each(cases)('%s', (_why, account, t) => {
    expect({
      emails: p.account_emails(account),
      label: p.account_email_label(account),
      email: p.account_email(account),
      other: p.account_email_or_other(account),
      tail: p.dsid_tail(account),
      under_other: p.under_other_apple_id_text(account),
      under_purchase: p.under_purchase_apple_id_text(account),
    }).toEqual(t);
  });

  it('bought_under_prefix tells a partial phone account', () => {
    expect(p.bought_under_prefix(acc({ partial: true }))).toBe('Часть приложений куплена под');
    expect(p.bought_under_prefix(acc({}))).toBe('Приложения куплены под');
  });

  const refusals: Array<[string, p.AccountRelation, AppAccount | null, object | null, ReturnType<typeof p.refusal_message>]> = [
    ['other, signed in with an e-mail', 'other', plain, signedIn, { message: 'Под anna@example.com Apple не выдала: приложение куплено под другим Apple ID (anna@example.com).', history: 'Apple не выдала: приложение куплено под другим Apple ID.' }],
    ['other, no label and no e-mail', 'other', acc({ emailHash: 'q' }), { ...signedIn, email: null }, { message: 'Apple не выдала приложение этому Apple ID: приложение куплено под другим Apple ID.', history: 'Apple не выдала: приложение куплено под другим Apple ID.' }],
    ['same', 'same', plain, signedIn, { message: 'Аккаунт тот же, но Apple не выдала: покупку, вероятно, отменили или приложение сняли.', history: 'Apple не выдала приложение тому же Apple ID: покупка отменена или снята.' }],
    ['unknown, with a dsid tail', 'unknown', bare, signedIn, { message: 'Под anna@example.com Apple не выдала. Вход не удалось сверить с аккаунтом покупки (…6789): возможно, приложение куплено под другим Apple ID.', history: 'Apple не выдала; вход не удалось сверить с аккаунтом покупки.' }],
    ['unknown, nothing known', 'unknown', acc({ emailHash: 'q' }), signedIn, { message: 'Под anna@example.com Apple не выдала. Вход не удалось сверить с аккаунтом покупки (неизвестен): возможно, приложение куплено под другим Apple ID.', history: 'Apple не выдала; вход не удалось сверить с аккаунтом покупки.' }],
    ['no purchase account', 'other', null, signedIn, null],
    ['nobody signed in', 'other', plain, null, null],
  ];
  it.each(refusals)('refusal_message: %s', (_why, relation, purchase, who, expected) => {
    expect(p.refusal_message(relation, purchase, who as never)).toEqual(expected);
  });

  it('storefronts: the most common with an account, ties to the first; a note for another one', () => {
    const apps = [
      app({ storeCountry: 'us', accountDsid: '1' }),
      app({ storeCountry: 'ru', accountDsid: '1' }),
      app({ storeCountry: 'ru' }),
      app({ storeCountry: 'kz', accountDsid: '1' }),
    ];
    expect(p.main_store_country(apps)).toBe('us');
    expect(p.main_store_country([app({ storeCountry: 'ru' })])).toBeNull();
    expect(p.other_store_note(apps, 'us')).toBe('Загружено из российского App Store — скорее всего, другим Apple ID.');
    expect(p.other_store_note([app({ storeCountry: 'jp' })], 'ru')).toBe('Загружено из другого App Store — скорее всего, другим Apple ID.');
    expect(p.other_store_note(apps, null)).toBeNull();
    expect(p.other_store_note([app({ storeCountry: 'ru' })], 'ru')).toBeNull();
  });
});
