// The transfer page in the built app over stand-in phones: every shape of the
// phone panel, the sectioned list, and the save dialog opened from a card.
export default function ({ test, eq, check, open_page, appUrl, called, shot }) {
  const clean = async (page, problems) => {
    eq(await page.evaluate(() => window.__violations), [], 'policy violations');
    eq(problems, [], 'console errors');
    await page.close();
  };
  const texts = (page, selector) => page.$$eval(selector, (els) => els.map((e) => e.textContent.trim()));
  // What the «Ещё приложения» cue covers: cards, summary rows, the phones' names and iOS versions.
  // The dock's bar covers what scrolls under it, so only what shows above the bar counts.
  const under_cue = (page) =>
    page.evaluate(() => {
      const cue = document.querySelector('.qd-cue.on');
      if (!cue) return null;
      const c = cue.getBoundingClientRect();
      const bar = document.querySelector('.qd-bar-act').getBoundingClientRect();
      return [...document.querySelectorAll('.qd-card, .qd-srow, .qd-phead h2, .qd-pname, .qd-pios')]
        .filter((el) => {
          const r = el.getBoundingClientRect();
          const bottom = Math.min(r.bottom, bar.top);
          return r.left < c.right && c.left < r.right && r.top < c.bottom && c.top < bottom;
        })
        .map((el) => el.textContent.trim().slice(0, 40));
    });

  test('no phone: the welcome, its help box and no start', async () => {
    const { page, problems } = await open_page(appUrl('transfer_none'));
    await page.waitForSelector('.qd-hero');
    eq(await page.textContent('.qd-hero h1'), 'Привычные приложения —на новом iPhone', 'heading');
    eq(await page.textContent('.qd-wait'), 'Ждём iPhone', 'waiting status');
    eq(await page.getAttribute('.qd-wait', 'role'), 'status', 'polite status');
    check(!(await page.$('.qd-dock')), 'no start bar without a phone');
    await page.click('.qd-helplink');
    eq(await page.getAttribute('.qd-helplink', 'aria-expanded'), 'true', 'help open');
    eq(await texts(page, '.qd-helpbox li'), ['Разблокируйте iPhone и нажмите «Доверять».', 'Если запроса не было, переподключите кабель.', 'Кабель должен передавать данные, а не только заряжать.'], 'help');
    await page.click('.qd-helpbox button');
    await called(page, 'inspect_environment', 2);
    await shot(page, 'transfer-none-light');
    await clean(page, problems);
  });

  // The fault: the usbmuxd advice broke its command, «sudo systemctl start / usbmuxd», over two lines.
  test('no phone service: the advice keeps the command to type on one line, copied as it reads', async () => {
    // The command with its quotes: a quote left at a line's end reads as a break in the command.
    const command = '«sudo systemctl start usbmuxd»';
    for (const width of [1280, 1100, 800]) {
      const { page, problems } = await open_page(appUrl('transfer_no_service'), { width, height: 800 });
      await page.waitForSelector('.qd-pnotice.err');
      const seen = await page.$eval(
        '.qd-pnotice.err',
        (notice, command) => {
          // The lines the command's own letters stand on, whatever elements hold them.
          const walker = document.createTreeWalker(notice, NodeFilter.SHOW_TEXT);
          const tops = new Set();
          let offset = 0;
          const from = notice.textContent.indexOf(command);
          for (let node = walker.nextNode(); node; node = walker.nextNode()) {
            const start = Math.max(from - offset, 0);
            const end = Math.min(from + command.length - offset, node.length);
            if (start < end) {
              const range = document.createRange();
              range.setStart(node, start);
              range.setEnd(node, end);
              for (const r of range.getClientRects()) if (r.width > 0) tops.add(Math.round(r.top));
            }
            offset += node.length;
          }
          return { lines: tops.size, text: notice.textContent };
        },
        command,
      );
      eq(seen.lines, 1, `${width} px: lines the command stands on`);
      eq(
        seen.text,
        'Подключение к iPhone недоступно: служба usbmuxd установлена, но не запущена. Запустите её командой «sudo systemctl start usbmuxd» или подключите iPhone заново.',
        `${width} px: the advice as the back end wrote it, ordinary spaces and all`,
      );
      if (width === 1280) await shot(page, 'transfer-no-service-1280');
      await clean(page, problems);
    }
  });

  // The fault: the notice of no phone service, the one reason no phone appears, stood under the
  // welcome's picture, below the fold of a small window, far from «Ждём iPhone».
  test('no phone service: the notice stands in sight without scrolling, beside «Ждём iPhone»', async () => {
    for (const [width, height] of [[800, 620], [1280, 800]]) {
      const { page, problems } = await open_page(appUrl('transfer_no_service'), { width, height });
      await page.waitForSelector('.qd-pnotice.err');
      await page.waitForSelector('.qd-wait');
      const seen = await page.evaluate(() => {
        const notice = document.querySelector('.qd-pnotice.err');
        const box = notice.getBoundingClientRect();
        const wait = document.querySelector('.qd-wait').getBoundingClientRect();
        return {
          scrolled: Math.round(window.scrollY),
          inSight: box.top >= 0 && box.bottom <= window.innerHeight,
          // In the column of the welcome's text, right next to the waiting line.
          withText: !!notice.closest('.qd-hero-text'),
          nextToWait: Math.round(Math.min(Math.abs(box.bottom - wait.top), Math.abs(wait.bottom - box.top))) <= 24,
        };
      });
      eq(seen, { scrolled: 0, inSight: true, withText: true, nextToWait: true }, `${width}×${height}: where the notice stands`);
      await shot(page, `transfer-no-service-${width}x${height}`);
      await clean(page, problems);
    }
  });

  // Guards against the welcome «Ждём iPhone» greeting a page started again (its process restarted)
  // for the seconds its two connected phones take to be read.
  test('two phones not read yet: no welcome until they are, then the pair', async () => {
    const { page, problems } = await open_page(appUrl('transfer_pair', '&phones=held'));
    await called(page, 'list_devices');
    // The page has drawn what it has: the phones' identifiers and the question for their details.
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    check(!(await page.$('.qd-hero')), 'the welcome shows while two phones are connected');
    eq(await page.$$eval('.qd-wait', (els) => els.length), 0, '«Ждём iPhone» while two phones are connected');
    await page.evaluate(() => window.__release_phones());
    await page.waitForSelector('.qd-phones.pair');
    check(!(await page.$('.qd-hero')), 'the welcome beside the pair');
    await clean(page, problems);
  });

  test('no phone: «Телефон не появляется?» stays under the pointer as its box opens and closes', async () => {
    // The welcome was centred anew around the opened box: the link jumped about 80 px up.
    for (const [width, height] of [[1320, 860], [1000, 700], [760, 620]]) {
      const { page, problems } = await open_page(appUrl('transfer_none'), { width, height });
      await page.waitForSelector('.qd-helplink');
      const link = () => page.$eval('.qd-helplink', (l) => Object.values(l.getBoundingClientRect().toJSON()).map(Math.round));
      const before = await link();
      check(!(await page.isVisible('.qd-helpbox button')), 'the closed box offers nothing');
      await page.click('.qd-helplink');
      await page.waitForSelector('.qd-helpbox button', { state: 'visible' });
      eq(await link(), before, `${width}×${height}: the link after opening`);
      await page.click('.qd-helplink');
      await page.waitForSelector('.qd-helpbox button', { state: 'hidden' });
      eq(await link(), before, `${width}×${height}: the link after closing`);
      await clean(page, problems);
    }
  });

  test('one phone with placeholders: the target alone, its role switch and the list', async () => {
    const { page, problems } = await open_page(appUrl('transfer_target'));
    await page.waitForSelector('.qd-sec');
    eq(await page.textContent('.qd-single .qd-pill'), 'Подключён по USB', 'pill');
    eq(await page.$$eval('.qd-seg button', (b) => b.map((x) => [x.textContent, x.getAttribute('aria-pressed')])), [['Источник', 'false'], ['Получатель', 'true']], 'role switch');
    eq(await page.getAttribute('.qd-seg', 'aria-label'), 'Роль телефона', 'labelled group');
    eq(await page.textContent('.qd-roles-hint'), 'Сюда восстановим приложения', 'hint');
    check((await page.textContent('.qd-second')).startsWith('Второй iPhone не обязателен: заглушки восстановим и без него.'), 'second-phone hint');
    eq(await texts(page, '.qd-sec h3'), ['Нет в App Store 4', 'Есть в App Store 1', 'Под другим Apple ID 1', 'Установлено не из App Store 1'], 'sections');
    await page.waitForSelector('.qd-cue.on');
    eq(await under_cue(page), [], 'the cue covers nothing');
    await shot(page, 'transfer-target-light');
    await clean(page, problems);
  });

  test('one phone without placeholders: the chooser instead of the list', async () => {
    const { page, problems } = await open_page(appUrl('transfer_chooser'));
    await page.waitForSelector('.qd-chooser');
    eq(await page.textContent('.qd-chooser-head'), 'На этом iPhone уже всё установлено.Что с ним делать?', 'chooser');
    check(!(await page.$('.qd-list')), 'no list');
    check(!(await page.$('.qd-dock')), 'no start bar');
    await shot(page, 'transfer-chooser-light');
    await page.click('.qd-choice >> text=Это источник');
    await page.waitForSelector('.qd-grid');
    eq(await page.textContent('.qd-roles-hint'), 'Отсюда скачаем приложения', 'source now');
    eq(await page.textContent('.qd-dock .qd-dsay b'), 'Выбрано 6 из 6', 'all selected');
    check((await page.textContent('.qd-dock .qd-dsub')).includes('Подключите новый iPhone.'), 'asks for the new phone');
    check(await page.$eval('.qd-dock .qd-dbtn.primary', (b) => b.disabled), 'start disabled without a target');
    await clean(page, problems);
  });

  for (const [theme, width, height] of [['light', 1280, 900], ['dark', 1280, 900], ['light', 800, 900]]) {
    test(`the pair with sections, ${theme}, ${width} px`, async () => {
      const { page, problems } = await open_page(appUrl('transfer_pair'), { colorScheme: theme, width, height });
      await page.waitForSelector('.qd-pairblock .qd-summary');
      await page.waitForSelector('.qd-sec');
      eq(await texts(page, '.qd-phoneblock .qd-pill'), ['Источник', 'Получатель'], 'roles');
      eq(await texts(page, '.qd-phoneblock h2'), ['iPhone 13', 'iPhone 16'], 'the phone with placeholders receives');
      eq(await texts(page, '.qd-sec h3'), ['Нет в App Store 4', 'Есть в App Store 1', 'Нет на телефоне 5', 'Под другим Apple ID 1', 'Установлено не из App Store 1'], 'sections');
      await page.waitForFunction(() => !document.querySelector('.qd-dock .qd-dbtn.primary')?.disabled);
      eq(await page.textContent('.qd-dock .qd-dsay b'), 'Выбрано 9 из 12', 'miss and absent ticked, restorable and foreign not');
      if (width === 1280 && theme === 'light') {
        // A summary row jumps to its section.
        await page.click('.qd-srow >> text=под другим Apple ID');
        await page.waitForFunction(() => Math.abs(document.querySelector('[data-jump="oth"]').getBoundingClientRect().top) < 40);
        // The certificate card only says why; cards answer the keyboard.
        await page.focus('.qd-sec.ent .qd-hit');
        await page.keyboard.press('Enter');
        await page.waitForSelector('.qd-toast >> text=Это приложение нельзя скачать через программу');
        // The toast had covered the start bar's lines.
        const [toast, bar] = await Promise.all(['.qd-toast', '.qd-dock .qd-bar-act'].map((s) => page.$eval(s, (el) => el.getBoundingClientRect().toJSON())));
        check(toast.bottom <= bar.top, `the toast above the start bar ${JSON.stringify([toast, bar])}`);
        await page.evaluate(() => window.scrollTo(0, 0));
      }
      await page.waitForSelector('.qd-cue.on');
      eq(await under_cue(page), [], 'the cue covers nothing');
      await shot(page, `transfer-pair-${theme}${width < 1000 ? '-narrow' : ''}`);
      await clean(page, problems);
    });
  }

  const untick_all = async (page) => {
    for (let mark; (mark = await page.$('.qd-sec button:has-text("Снять отметки"), .qd-card.sel .qd-hit:not([disabled])')); ) await mark.click();
  };
  test('the start bar: «Ещё приложения» and the start button stay put whatever the button says', async () => {
    // «Ещё приложения» slid about 53 px sideways when «Проверяем App Store…» became «Скачать и установить».
    for (const [width, height] of [[1320, 860], [1000, 760], [760, 620]]) {
      const { page, problems } = await open_page(appUrl('transfer_pair', '&store=held'), { width, height });
      await page.waitForSelector('.qd-card');
      const boxes = () =>
        page.evaluate(() => {
          const rect = (s) => Object.values(document.querySelector(s).getBoundingClientRect().toJSON()).map(Math.round);
          return { cue: rect('.qd-cue'), start: rect('.qd-dock .qd-dbtn.primary') };
        });
      const face = (text) => page.waitForFunction((t) => document.querySelector('.qd-dock .qd-dbtn.primary')?.textContent.startsWith(t), text);
      await face('Проверяем App Store…');
      const before = await boxes();
      const steps = [
        ['the answers come', () => page.evaluate(() => window.__release_store()), 'Скачать и установить'],
        ['every mark taken off', () => untick_all(page), 'Выберите приложения'],
        ['one card marked', () => page.click('.qd-card:not(.sel) .qd-hit:not([disabled])'), 'Скачать и установить1'],
      ];
      for (const [why, act, text] of steps) {
        await act();
        await face(text);
        eq(await boxes(), before, `${width}×${height}: ${why}`);
      }
      await clean(page, problems);
    }
  });

  test('an untrusted phone: the note, the start bar reason, a retry', async () => {
    const { page, problems } = await open_page(appUrl('transfer_untrusted'));
    await page.waitForSelector('.qd-pnote.warn');
    eq(await page.textContent('.qd-pnote.warn'), 'Разблокируйте iPhone и нажмите «Доверять».Список приложений появится здесь сам.', 'note');
    eq(await page.textContent('.qd-single .qd-pill'), 'Нужно доверие', 'pill');
    check(!(await page.$('.qd-seg')), 'no role switch while untrusted');
    eq(await page.textContent('.qd-dock .qd-dsay b'), 'Список приложений не прочитан', 'start bar title');
    await shot(page, 'transfer-untrusted-light');
    await clean(page, problems);
  });

  test('a failed read: an alert on the card and in the start bar', async () => {
    const { page, problems } = await open_page(appUrl('transfer_read_error'));
    await page.waitForSelector('.qd-pnote.err');
    eq(await page.getAttribute('.qd-pnote.err', 'role'), 'alert', 'alert');
    eq(await page.textContent('.qd-pnote.err'), 'Не удалось прочитать приложения.Не удалось связаться с iPhone. Переподключите кабель.', 'text');
    eq(await page.textContent('.qd-dock .qd-dsub'), 'Перечитайте телефон и попробуйте снова.', 'start bar');
    await shot(page, 'transfer-read-error-light');
    await clean(page, problems);
  });

  test('three phones: the warning, two read, no start', async () => {
    const { page, problems } = await open_page(appUrl('transfer_three'));
    await page.waitForSelector('.qd-pnotice.warn');
    eq(await page.textContent('.qd-pnotice.warn'), 'Подключено больше двух устройств.Оставьте два iPhone, которые участвуют в переносе.', 'warning');
    await page.waitForSelector('.qd-sec');
    const reads = await page.evaluate(() => window.__fake.calls.filter((c) => c.command === 'list_apps').map((c) => c.args.udid));
    eq([...new Set(reads)].length, 2, 'two phones read');
    check(await page.$eval('.qd-dock .qd-dbtn.primary', (b) => b.disabled), 'no start');
    eq(await page.textContent('.qd-dock .qd-dsub'), 'Подключено больше двух iPhone.Оставьте старый и новый телефон.', 'reason');
    await page.waitForSelector('.qd-cue.on');
    eq(await under_cue(page), [], 'the cue covers nothing');
    await shot(page, 'transfer-three-light');
    await clean(page, problems);
  });

  test('a card tooltip hides while a dialog is open, though its chip keeps the pointer', async () => {
    // WebKit keeps :hover on a chip a dialog opened over until the pointer moves: the tip stayed drawn with the dialog.
    const { page, problems } = await open_page(appUrl('transfer_pair'));
    await page.waitForSelector('.qd-tipw');
    // The chip is held hovered as WebKit holds it, whatever opens over it.
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('DOM.enable');
    await cdp.send('CSS.enable');
    const { root } = await cdp.send('DOM.getDocument');
    const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector: '.qd-tipw' });
    await cdp.send('CSS.forcePseudoState', { nodeId, forcedPseudoClasses: ['hover'] });
    const shown = () => page.$eval('.qd-tipw .qd-tip', (tip) => getComputedStyle(tip).visibility === 'visible' && getComputedStyle(tip).opacity === '1');
    await page.waitForFunction(() => getComputedStyle(document.querySelector('.qd-tipw .qd-tip')).opacity === '1');
    for (const [dialog, open, close] of [
      ['the save dialog', () => page.$eval('.qd-tipw', (chip) => chip.closest('.qd-card').querySelector('.qd-lib').click()), () => page.keyboard.press('Escape')],
      ['the sign-in dialog', () => page.click('.qd-plaque'), () => page.keyboard.press('Escape')],
    ]) {
      await open();
      await page.waitForSelector('[aria-modal="true"]');
      eq(await shown(), false, `${dialog}: the tip under it`);
      await shot(page, `tooltip-under-${dialog.replace(/\W+/g, '-')}`);
      await close();
      await page.waitForSelector('[aria-modal="true"]', { state: 'detached' });
      await page.waitForFunction(() => getComputedStyle(document.querySelector('.qd-tipw .qd-tip')).opacity === '1');
    }
    await clean(page, problems);
  });

  test('a card opens the save dialog with its app', async () => {
    const { page, problems } = await open_page(appUrl('transfer_pair'));
    await page.waitForSelector('.qd-sec');
    await page.click('.qd-sec.miss .qd-lib');
    await page.waitForSelector('.library-dialog');
    await page.waitForSelector('.library-group-choice');
    await shot(page, 'transfer-save-dialog-light');
    await page.click('.library-actions .primary');
    await called(page, 'library_save_apps');
    await page.waitForSelector('.library-dialog', { state: 'detached' });
    const sent = await page.evaluate(() => window.__fake.calls.find((c) => c.command === 'library_save_apps').args.apps.map((a) => a.bundleId));
    eq(sent, ['ru.sberbank.online'], 'the card app saved');
    // The save's answer is the library from then on: the card shows its app kept there.
    await page.waitForSelector('.qd-sec .qd-lib.on[aria-label^="В библиотеке: "]');
    await clean(page, problems);
  });

  test('3,000 apps: the list draws the cards near the window and still answers as a whole', async () => {
    const { page, problems } = await open_page(appUrl('transfer_bench'));
    await page.waitForSelector('.qd-grid[role=list] .qd-card');
    await page.waitForFunction(() => !document.querySelector('.qd-dock .qd-dbtn.primary')?.disabled);
    eq(await page.textContent('.qd-dock .qd-dsay b'), 'Выбрано 3000 из 3000', 'all selected');
    const drawn = () => page.$$eval('.qd-grid > .qd-card', (cards) => cards.map((c) => Number(c.getAttribute('aria-posinset'))));
    const first = await drawn();
    check(first.length > 0 && first.length < 300, `a part of the list is drawn, not ${first.length} cards`);
    eq(await page.getAttribute('.qd-grid > .qd-card', 'aria-setsize'), '3000', 'each card tells the list size');
    eq(await page.getAttribute('.qd-grid', 'role'), 'list', 'a list for assistive tools');
    // The page is as tall as the whole list: the end of the list is reached by scrolling.
    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    await page.waitForFunction(() => document.querySelector('.qd-grid > .qd-card:last-child')?.getAttribute('aria-posinset') === '3000');
    check(await page.isVisible('.qd-card >> text=Приложение 2999'), 'the last app shows at the end');
    // A click on a far card toggles that app, and the choice stays after it left the window.
    await page.click('.qd-card:has-text("Приложение 2999") .qd-hit');
    eq(await page.textContent('.qd-dock .qd-dsay b'), 'Выбрано 2999 из 3000', 'unticked far down');
    // Scrolled halfway up, the focused card leaves the drawn rows: the page stays where the person
    // scrolled it, not brought up to a control at its top.
    const half = await page.evaluate(() => {
      const y = Math.round(document.documentElement.scrollHeight / 2);
      window.scrollTo(0, y);
      return window.scrollY;
    });
    await page.waitForFunction(() => !document.querySelector('.qd-card:has(.qd-hit:focus)'));
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    // The rows drawn anew may shift the page by a few rows, never to the top.
    const [focus, y, room] = await page.evaluate(() => [document.activeElement?.className, window.scrollY, window.innerHeight]);
    eq(focus, 'qd-grid', 'the focus on the grid');
    check(Math.abs(y - half) < room, `the page stays where it was scrolled (${half}), not at ${y}`);
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.waitForFunction(() => document.querySelector('.qd-grid > .qd-card')?.getAttribute('aria-posinset') === '1');
    eq(await page.evaluate(() => document.activeElement?.className), 'qd-grid', 'the focus left with its card to the grid, not to the page');
    check((await drawn()).length < 300, 'back at the top, the far cards are gone again');
    // The keyboard walks on past the drawn cards: Tab goes card by card (its two buttons) beyond them.
    await page.focus('.qd-grid > .qd-card:first-child .qd-hit');
    const last = Math.max(...(await drawn()));
    for (let i = 0; i < 2 * last; i++) await page.keyboard.press('Tab');
    const at = await page.evaluate(() => [document.activeElement?.className, document.activeElement?.closest('.qd-card')?.getAttribute('aria-posinset')]);
    eq(at, ['qd-hit', String(last + 1)], `from the first card to the one after the first drawn ${last}`);
    // The search finds an app anywhere in the list.
    await page.fill('.qd-tools input', 'Приложение 2999');
    await page.waitForFunction(() => document.querySelectorAll('.qd-grid > .qd-card').length === 1);
    eq(await texts(page, '.qd-card .qd-nm'), ['Приложение 2999'], 'found');
    eq(await page.getAttribute('.qd-card .qd-hit', 'aria-pressed'), 'false', 'still unticked');
    await clean(page, problems);
  });
}
