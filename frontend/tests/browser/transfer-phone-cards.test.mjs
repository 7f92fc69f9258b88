// The pair's phone cards while the phones are read: what each card shows, recorded at every change
// of the page, over a fake back end whose answers the test lets through one by one.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

export default function ({ test, eq, open_page, appUrl, called, root }) {
  const udid = (name) => JSON.parse(readFileSync(join(root, `tests/fixtures/DeviceInfo/${name}.json`), 'utf8')).udid;
  const OLD = udid('anna');
  const TWIN = udid('new_phone');

  // Guards against cards that flicker while the apps are read: a card's picture went from one phone's
  // screen to the stock drawing of the other phone and to an empty screen when the roles turned
  // round, and the Apple ID badge went away while a phone was read again.
  test('two phones read with their pictures: each card keeps its phone, its picture and its badge', async () => {
    const { page, problems } = await open_page(appUrl('transfer_previews', '&reads=held&previews=held'));
    await page.waitForSelector('.qd-phones.pair');
    const names = () => page.$$eval('.qd-phoneblock .qd-pname', (els) => els.map((e) => e.textContent));
    eq(await names(), ['Новый iPhone', 'iPhone Анны'], 'the first roles, from the listing order');

    // One entry per card element whenever what it shows changes: its phone, its picture, its badge.
    await page.evaluate(() => {
      const ids = new WeakMap();
      const seen = [];
      window.__cards = seen;
      const picture = (card) => {
        const img = card.querySelector('img.qd-preview');
        if (!img) return card.querySelector('.qd-mock-cap') ? 'stock' : 'nothing';
        if (!img.complete || img.naturalWidth === 0) return 'empty';
        const src = img.getAttribute('src');
        return src.includes('c0392b') ? 'screen of iPhone Анны' : src.includes('2471a3') ? 'screen of Новый iPhone' : 'unknown';
      };
      const record = () => {
        for (const card of document.querySelectorAll('.qd-phoneblock')) {
          if (!ids.has(card)) ids.set(card, seen.push([]) - 1);
          const list = seen[ids.get(card)];
          const now = [card.querySelector('.qd-pname')?.textContent, picture(card), card.querySelector('.qd-aid-mail')?.textContent ?? 'no badge'].join(' | ');
          if (list[list.length - 1] !== now) list.push(now);
        }
      };
      record();
      new MutationObserver(record).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
      document.addEventListener('load', record, true);
    });
    const release = (kind, id) => page.evaluate(([k, u]) => window.__release_answer(k, u), [kind, id]);
    const shows = (name, what) =>
      page.waitForFunction(
        ([n, w]) =>
          [...document.querySelectorAll('.qd-phoneblock')].some((card) => {
            if (card.querySelector('.qd-pname')?.textContent !== n) return false;
            const img = card.querySelector('img.qd-preview');
            if (w === 'screen') return !!img && img.complete && img.naturalWidth > 0;
            return !!card.querySelector('.qd-aid-mail');
          }),
        [name, what],
      );

    // The new phone's screen comes first, then its apps; the old phone is read after it.
    await called(page, 'device_preview', 2);
    await release('preview', TWIN);
    await shows('Новый iPhone', 'screen');
    await called(page, 'list_apps', 1);
    await release('read', TWIN);
    await shows('Новый iPhone', 'badge');
    await called(page, 'list_apps', 2);
    await release('read', OLD);
    // Its placeholders make the new phone the target: the pair turns round before the old
    // phone's picture has come.
    await page.waitForFunction(() => document.querySelector('.qd-phoneblock.source .qd-pname')?.textContent === 'iPhone Анны');
    await release('preview', OLD);
    await shows('iPhone Анны', 'screen');
    await shows('iPhone Анны', 'badge');

    // Both phones read again on request: the badges stay while the reads run.
    await page.click('.qd-refresh');
    await called(page, 'list_apps', 4);
    await release('read', OLD);
    await release('read', TWIN);
    await page.waitForFunction(() => !document.querySelector('.qd-refresh.spinning') && document.querySelectorAll('.qd-srow').length > 0);

    eq(await names(), ['iPhone Анны', 'Новый iPhone'], 'the final roles, from the placeholders');
    const cards = await page.evaluate(() => window.__cards);
    eq(cards, [
      ['Новый iPhone | stock | no badge', 'Новый iPhone | screen of Новый iPhone | no badge', 'Новый iPhone | screen of Новый iPhone | ann***va@example.com'],
      ['iPhone Анны | stock | no badge', 'iPhone Анны | stock | anna.petrova@example.com', 'iPhone Анны | screen of iPhone Анны | anna.petrova@example.com'],
    ], 'what each card showed, change by change');
    eq(await page.evaluate(() => window.__violations), [], 'policy violations');
    eq(problems, [], 'console errors');
    await page.close();
  });
}
