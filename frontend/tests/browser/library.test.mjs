// The library page, its dialogs, the catalog tab and the picker in the built page.
export default function ({ test, eq, check, open_page, appUrl, called, shot }) {
  const toLibrary = async (page) => {
    await page.waitForSelector('#library-transfer');
    await page.click('.qd-nav button:has-text("Библиотека")');
    await page.waitForSelector('.qd-lcard');
  };

  test('library: groups, accounts and files, details with the purchase row, move, deletion; light, dark, 800 px', async () => {
    for (const [theme, width, height] of [['light', 1280, 900], ['dark', 1280, 900], ['light', 800, 800]]) {
      const { page, problems } = await open_page(appUrl('library'), { colorScheme: theme, width, height });
      await toLibrary(page);
      await called(page, 'store_availability', 2);
      // Anna's two spellings count once; she is signed in, so first and in full.
      eq(
        await page.$$eval('.qd-accstrip .qd-acard-main b', (b) => b.map((x) => x.textContent)),
        ['Все Apple ID', 'anna.petrova@example.com', 'iva***ov@example.org'],
        'account strip',
      );
      eq(await page.textContent('.qd-accstrip .qd-acard:nth-child(2) small'), 'вход выполнен · файлов: 2', 'signed-in card');
      await page.waitForSelector('.qd-srow:has-text("нет в App Store")');
      await shot(page, `library-${theme}${width < 1000 ? '-800' : ''}`);
      if (theme === 'light' && width === 1280) {
        // Details of Maps: the purchase row asks Apple while the test holds the answer.
        await page.click('button[aria-label="Подробнее о приложении Карты"]');
        await page.waitForSelector('.qd-lmodal');
        eq(await page.textContent('.qd-mrow:has(dt:text("Покупка")) dd'), 'Не проверено для anna.petrova@example.com Проверить', 'purchase row');
        await page.click('.qd-mrow:has(dt:text("Покупка")) button');
        await page.waitForSelector('text=Спрашиваем Apple…');
        await shot(page, 'library-details-checking');
        await page.evaluate(() => window.__release('purchase_check', { status: 'available', stop: null }));
        await page.waitForSelector('.qd-mrow .qd-tag.ok:has-text("Есть в покупках")');
        eq(await page.textContent('.qd-ld-sec:has(h3:text("Встречались версии")) p'), '18.2, 17.9', 'versions');
        await shot(page, 'library-details');
        // Move to another group from the details; the details come back.
        await page.click('.qd-mrow:has(dt:text("Группа")) button:has-text("Изменить")');
        await page.waitForSelector('.qd-lmodal[aria-label="Переместить в группу"]');
        await page.check('.qd-mv-opt:has-text("Дом") input');
        await shot(page, 'library-move');
        await page.click('.qd-lmodal button:has-text("Переместить")');
        await page.waitForSelector('.qd-toast:has-text("Перемещено в «Дом»")');
        await page.waitForSelector('.qd-lmodal[aria-label="Карты"] .qd-mrow:has-text("Дом")');
        // The deletion question, then the app leaves with its files.
        await page.click('.qd-lmodal button:has-text("Удалить")');
        await page.waitForSelector('.qd-ld-confirm');
        eq(await page.textContent('.qd-ld-confirm p'), 'Удалить «Карты» из библиотеки?Вместе с сохранёнными файлами (96\u00a0МБ).', 'question');
        await shot(page, 'library-delete-question');
        await page.click('.qd-ld-confirm .qd-dbtn.danger');
        await page.waitForSelector('.qd-toast:has-text("Удалено из библиотеки")');
        await page.waitForSelector('.qd-lmodal', { state: 'detached' });
        const deletes = await page.evaluate(() => window.__fake.calls.filter((c) => c.command === 'delete_install_packages').map((c) => c.args));
        eq(deletes, [{ bundleId: 'ru.yandex.maps', appStoreId: '313877526', account: null }], 'files deleted before the app');
        eq(await page.$$eval('.qd-lcard .qd-nm', (n) => n.map((x) => x.textContent)).then((n) => n.includes('Карты')), false, 'app gone');
      }
      eq(await page.evaluate(() => window.__violations), [], 'policy violations');
      eq(problems, [], 'console errors');
      await page.close();
    }
  });

  test('library: a new group from the drop-down, selection dock and "Установить" lands on the transfer page', async () => {
    const { page, problems } = await open_page(appUrl('library'));
    await toLibrary(page);
    await page.click('.qd-ddbtn');
    await page.click('.qd-ddopt:has-text("Новая группа")');
    await page.waitForFunction(() => document.activeElement?.matches('.qd-ddnew input'));
    await page.keyboard.type('Игры');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.qd-toast:has-text("Группа «Игры» создана")');
    eq(await page.textContent('.qd-ddbtn .qd-ddname'), 'Игры', 'group filter on the new group');
    await page.waitForSelector('text=Ничего не найдено');
    await page.click('.qd-ddbtn');
    await page.click('.qd-ddopt:has-text("Все группы")');
    await page.click('.qd-lcard button[aria-label="Такси"]');
    await page.click('.qd-lcard button[aria-label="Старый банк"]');
    await page.waitForSelector('.qd-dock');
    eq(await page.textContent('.qd-dock .qd-dsay'), 'Отмечено 2Добавим к переносу на подключённый iPhone.1 из 2 сохранены файлом под вашим Apple ID — их скачивать не придётся.', 'dock');
    await shot(page, 'library-dock');
    await page.click('.qd-dock .qd-dbtn.primary');
    await page.waitForSelector('#handed li');
    eq(await page.textContent('#handed li'), 'Такси, Старый банк', 'apps handed over in library order');
    eq(await page.getAttribute('#handed li', 'data-replace'), 'true', 'the library page replaces');
    eq(problems, [], 'console errors');
    await page.close();
  });

  // The fault: at 1280×800 the group menu, widened by its new-group form, ran past the window's right
  // edge from under its button, «Создать» and its focus ring cut off.
  test('library: the group menu with its new-group form stays inside the window, «Создать» ringed whole', async () => {
    // The window's default and smallest sizes (config/app.json), the one the fault was seen at, and
    // widths where the toolbar puts the menu's button elsewhere.
    for (const [width, height] of [[1280, 800], [760, 620], [1320, 860], [1400, 700], [920, 700], [1160, 700]]) {
      const { page, problems } = await open_page(appUrl('library'), { width, height });
      await toLibrary(page);
      await page.click('.qd-libapps .qd-ddbtn');
      await page.click('.qd-ddadd');
      await page.waitForFunction(() => document.activeElement?.matches('.qd-ddnew input'));
      await page.keyboard.type('Поездки');
      await page.keyboard.press('Tab');
      await page.waitForFunction(() => document.activeElement?.matches('.qd-ddnew button'));
      // Laid out and moved by then: the menu places itself as its size changes, before it is drawn.
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
      const seen = await page.evaluate(() => {
        const menu = document.querySelector('.qd-ddmenu').getBoundingClientRect();
        const button = document.activeElement;
        const style = getComputedStyle(button);
        const ring = parseFloat(style.outlineWidth) + parseFloat(style.outlineOffset);
        const b = button.getBoundingClientRect();
        const width = document.documentElement.clientWidth;
        const inside = (r, box) => r.left >= box.left && r.right <= box.right && r.top >= box.top && r.bottom <= box.bottom;
        const ringBox = { left: b.left - ring, right: b.right + ring, top: b.top - ring, bottom: b.bottom + ring };
        // The menu scrolls what it holds: a ring past its inner edge is clipped too.
        const m = document.querySelector('.qd-ddmenu');
        const clip = { left: menu.left + m.clientLeft, top: menu.top + m.clientTop, right: menu.left + m.clientLeft + m.clientWidth, bottom: menu.top + m.clientTop + m.clientHeight };
        return {
          menu: menu.left >= 0 && menu.right <= width,
          ring: ring > 0 && inside(ringBox, { left: 0, top: 0, right: width, bottom: innerHeight }) && inside(ringBox, clip),
          // The focus moving into a menu past the edge scrolled the whole page sideways.
          scrolled: scrollX,
        };
      });
      eq(seen, { menu: true, ring: true, scrolled: 0 }, `${width}×${height}: the menu and the ring of «Создать» inside the window`);
      if (width === 1280) await shot(page, 'library-group-menu-new');
      eq(problems, [], 'console errors');
      await page.close();
    }
  });

  test('library: the tab switcher stays where it is when «Каталог» is chosen, and when the catalog comes stale', async () => {
    // The catalog's longer text under the heading pushed the switcher 24 px down when its tab was chosen.
    for (const [width, height] of [[1320, 860], [1200, 800], [1000, 760], [760, 620]]) {
      const { page, problems } = await open_page(appUrl('library'), { width, height });
      await toLibrary(page);
      await page.waitForSelector('.qd-stats');
      // The catalog the service gives is marked stale, so its note shows too.
      await page.evaluate(async () => {
        const list = await (await fetch('ipc://localhost/catalog_list', { method: 'POST', body: '{}' })).json();
        window.__fake.handle('catalog_list', () => ({ ...list, stale: true }));
      });
      const boxes = () =>
        page.evaluate(() => {
          const round = (r) => [r.x, r.y, r.width, r.height].map(Math.round);
          const strip = document.querySelector('.qd-vtabs').getBoundingClientRect();
          // The catalog tab widens by its count once that is known: its left edge, top and height are what stay.
          return { strip: round(strip).filter((_, i) => i !== 2), mine: round(document.querySelector('[data-tab="mine"]').getBoundingClientRect()) };
        });
      const before = await boxes();
      await page.click('[role="tab"]:has-text("Каталог")');
      await page.waitForSelector('.qd-ccard');
      await page.waitForSelector('.qd-catstale');
      eq(await boxes(), before, `${width}×${height}: the switcher after «Каталог»`);
      await page.click('[role="tab"]:has-text("Мои приложения")');
      await page.waitForSelector('.qd-lcard');
      eq(await boxes(), before, `${width}×${height}: the switcher back on «Мои приложения»`);
      eq(problems, [], 'console errors');
      await page.close();
    }
  });

  test('catalog: sections, icons, a check running while events stream in, taking', async () => {
    for (const theme of ['light', 'dark']) {
      const { page, problems } = await open_page(appUrl('library'), { colorScheme: theme });
      await toLibrary(page);
      await page.click('[role="tab"]:has-text("Каталог")');
      await page.waitForSelector('.qd-ccard');
      eq(await page.$$eval('.qd-cat .qd-sec h3', (h) => h.map((x) => x.textContent)), ['Банки 3', 'Транспорт 2', 'Другие 2'], 'sections');
      await page.waitForSelector('.qd-ccard .qd-ic.img');
      check(await page.isVisible('.qd-ccard:has-text("Старый банк") .qd-inlib'), 'in-library mark');
      await shot(page, `catalog-${theme}`);
      if (theme === 'light') {
        await page.click('.qd-cchk');
        await called(page, 'catalog_check');
        await page.evaluate(() => {
          window.__fake.emit('catalog-check', { key: 'k-bank1', status: 'available' });
          window.__fake.emit('catalog-check', { key: 'k-bank2', status: 'unavailable' });
          window.__fake.emit('catalog-check', { key: 'k-bank3', status: 'unknown' });
        });
        await page.waitForSelector('.qd-checkrun:has-text("Проверено 3 из 7")');
        await shot(page, 'catalog-checking');
        await page.click('.qd-checkrun button:has-text("Остановить")');
        await page.waitForSelector('.qd-cchk:has-text("Проверить оставшиеся 5")');
        eq(await page.$$('.qd-catnote'), [], 'a stop shows nothing');
        await page.waitForSelector('.qd-dock:has-text("Из каталога: 1")');
        await page.click('.qd-dock .qd-dbtn.primary');
        await page.waitForSelector('#handed li');
        eq(await page.textContent('#handed li'), 'Старый банк (каталог)', 'catalog app handed over');
      }
      eq(problems, [], 'console errors');
      await page.close();
    }
  });

  test('picker over the transfer page adds the chosen apps without replacing', async () => {
    const { page, problems } = await open_page(appUrl('library'));
    await page.waitForSelector('#library-transfer');
    await page.click('button:has-text("Добавить из библиотеки")');
    await page.waitForSelector('.library-dialog .qd-lcard');
    check(!(await page.isVisible('.library-dialog .qd-accstrip')), 'no account strip in the picker');
    eq(await page.textContent('.qd-pickbar'), 'Отметьте приложенияДобавить', 'empty bar');
    await page.click('.library-dialog button[aria-label="Погода"]');
    await page.click('.library-dialog button[aria-label="Музыка"]');
    await shot(page, 'library-picker');
    await page.click('.qd-pickbar .qd-dbtn.primary');
    await page.waitForSelector('.library-dialog', { state: 'detached' });
    eq(await page.textContent('#handed li'), 'Погода, Музыка', 'picked apps');
    eq(await page.getAttribute('#handed li', 'data-replace'), 'false', 'added, not replaced');
    eq(problems, [], 'console errors');
    await page.close();
  });
}
