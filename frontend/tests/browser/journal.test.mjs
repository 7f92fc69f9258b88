// The journal pages over the fixture journal: the list by days with "more",
// the calendar with its marks, a transfer's detail, one attempt of it and an
// open app; light, dark and narrow. The browser's clock stands at 15:00 UTC on
// the fixture journal's last day.
export default function ({ test, check, eq, open_page, appUrl, shot }) {
  const NOW = new Date('2026-03-12T15:00:00Z');

  async function journal(options = {}) {
    const opened = await open_page(appUrl('journal'), options);
    await opened.page.clock.setFixedTime(NOW);
    await opened.page.reload();
    // The shell opens on the first page of its side bar; the journal is one click away.
    await opened.page.click('.qd-nav button:has-text("История")');
    await opened.page.waitForSelector('.h-row');
    return opened;
  }
  const texts = (page, selector) => page.$$eval(selector, (els) => els.map((e) => e.textContent));
  const open_row = (page, number) =>
    page.evaluate((n) => [...document.querySelectorAll('.h-row')].find((r) => r.querySelector('.h-no')?.textContent === n).click(), number);

  test('the journal list: days, states, "more"', async () => {
    const { page, problems } = await journal();
    eq((await texts(page, '.h-day')).slice(0, 3), ['Сегодня3 переноса', 'Вчера2 переноса', '10\u00a0марта, вторник4 переноса'], 'day heads');
    const live = await page.$('.h-row:has(.h-pill.live)');
    check(live && (await live.$('.qd-spin')), 'the running transfer spins');
    eq(await live.$eval('.h-note', (n) => n.textContent), '2 из 6 · Банк · 2 попытки', 'running note');
    const stopped = await page.$('.h-row:has(.h-pill.mute)');
    eq(await stopped.$eval('.h-pill', (n) => n.textContent), 'Не всё установлено', 'stopped by the person');
    eq(await stopped.$eval('.h-note', (n) => n.textContent), '3 из 7 · остановлено вручную', 'stopped note');
    eq(await stopped.$$eval('.h-stack .h-ic', (n) => n.length), 5, 'five icons');
    eq(await stopped.$eval('.h-more', (n) => n.textContent), '+2', 'and the rest');
    eq(await page.$eval('.h-row:has(.h-pill.bad) .h-note', (n) => n.textContent), 'Подключение iPhone', 'blocked before the apps');
    eq(await page.getAttribute('#hq', 'aria-label'), 'Поиск в истории', 'search label');
    await shot(page, 'journal-list-light');
    eq(await page.textContent('.h-morerow .qd-hbtn'), 'Показать ещё 7', 'more button');
    await page.click('.h-morerow .qd-hbtn');
    await page.waitForFunction(() => document.querySelectorAll('.h-row').length === 27);
    eq(await page.textContent('.h-morerow span'), 'Показано 27 из 27', 'all shown');
    check(!(await page.$('.h-morerow .qd-hbtn')), 'no more button');
    eq(problems, [], 'console errors');
    await page.close();
  });

  test('the calendar: marks, a range, Escape', async () => {
    const { page, problems } = await journal();
    await page.click('.h-datebtn');
    await page.waitForSelector('.h-cal .h-cd .m');
    await page.waitForFunction(() => document.activeElement?.closest('.h-cal') !== null);
    eq(await page.textContent('.h-calhead b'), 'Март\u00a02026', 'month');
    eq(await page.$$eval('.h-cd .m', (m) => m.length), 8, 'eight days marked');
    eq(await page.getAttribute('.h-cd.today', 'title'), '3 переноса, 3 с проблемами', 'today\'s title');
    eq(await page.getAttribute('[aria-label="Следующий месяц"]', 'aria-disabled'), 'true', '"›" unavailable');
    await shot(page, 'journal-calendar-light');
    await page.click('.h-cd:text-is("10")');
    await page.click('.h-cd:text-is("8")');
    await page.waitForSelector('.h-cal', { state: 'detached' });
    eq(await page.textContent('.h-datebtn'), '8–10\u00a0марта', 'the range');
    await page.click('.h-datebtn');
    // The calendar takes its keys once it has the focus.
    await page.waitForFunction(() => document.activeElement?.closest('.h-cal') !== null);
    await page.keyboard.press('Escape');
    await page.waitForSelector('.h-cal', { state: 'detached' });
    eq(await page.evaluate(() => document.activeElement?.className), 'h-datebtn', 'focus back on the button');
    await page.click('.h-datebtn');
    await page.waitForFunction(() => document.activeElement?.closest('.h-cal') !== null);
    await page.mouse.click(20, 600);
    await page.waitForSelector('.h-cal', { state: 'detached' });
    // The button takes the focus back once the press is over.
    await page.waitForFunction(() => document.activeElement?.className === 'h-datebtn');
    eq(problems, [], 'console errors');
    await page.close();
  });

  // The fault: Enter on «Следующий месяц» that reached this month disabled the button under the
  // focus, which fell to the page's body: no ring anywhere, and Tab went on from where the browser chose.
  test('the calendar\'s "›" pressed with Enter up to this month keeps the focus, ringed, and the calendar open', async () => {
    const { page, problems } = await journal();
    const state = () =>
      page.evaluate(() => {
        const el = document.activeElement;
        const style = getComputedStyle(el);
        return {
          focus: el.getAttribute('aria-label') ?? el.tagName,
          ring: style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) > 0,
          open: !!document.querySelector('.h-cal'),
          month: document.querySelector('.h-calhead b')?.textContent ?? null,
          unavailable: el.getAttribute('aria-disabled'),
        };
      });
    const tab_to = async (label) => {
      for (let presses = 0; presses < 12 && (await state()).focus !== label; presses++) await page.keyboard.press('Tab');
      eq((await state()).focus, label, 'Tab reaches the month button');
    };
    await page.focus('.h-datebtn');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.activeElement?.closest('.h-cal') !== null);
    await tab_to('Предыдущий месяц');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelector('.h-calhead b')?.textContent === 'Февраль\u00a02026');
    await tab_to('Следующий месяц');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelector('.h-calhead b')?.textContent === 'Март\u00a02026');
    // The screenshot draws a frame first, so the browser has settled where the focus stands.
    await shot(page, 'journal-calendar-this-month-by-keys');
    const there = { focus: 'Следующий месяц', ring: true, open: true, month: 'Март\u00a02026', unavailable: 'true' };
    eq(await state(), there, 'on this month');
    await page.keyboard.press('Enter');
    await shot(page, 'journal-calendar-this-month-enter-again');
    eq(await state(), there, 'Enter once more: no month after this one, and nothing moves');
    await page.keyboard.press('Tab');
    check((await state()).focus.startsWith('1\u00a0марта'), `Tab goes on to the month's first day, not ${(await state()).focus}`);
    eq(problems, [], 'console errors');
    await page.close();
  });

  test('a transfer\'s detail: final view, an attempt, an open app', async () => {
    const { page, problems } = await journal();
    await open_row(page, '№ 43');
    await page.waitForSelector('.h-hero');
    eq(await page.textContent('.h-hero h1'), 'iPhone Олега (старый) → iPhone Олега', 'heading');
    eq(await texts(page, '.h-att .h'), ['3 из 4 на телефоне', '1 из 3 установлено', 'Не началась', '2 из 2 установлено'], 'attempts');
    await shot(page, 'journal-detail-light');
    await page.click('.h-att:nth-child(3)');
    eq(await page.textContent('.h-notice.bad b'), 'Попытка 2 не дошла до установки', 'notice');
    await shot(page, 'journal-attempt-light');
    await page.click('.h-att:nth-child(2)');
    await page.click('.h-tr:not(.th) >> nth=0');
    await page.waitForSelector('.h-detail');
    eq(await texts(page, '.h-diag > *'), ['Телефон отключился', 'Связь с iPhone пропала во время установки.', 'Проверьте кабель и нажмите «Доверять» на телефоне. В попытке 3 приложение установилось.'], 'diagnosis');
    await page.$eval('.h-tr.open', (row) => row.scrollIntoView());
    await shot(page, 'journal-app-light');
    await page.click('.h-back');
    await page.waitForSelector('.h-row');
    eq(problems, [], 'console errors');
    await page.close();
  });

  test('the list\'s header keeps one layout at one window size: first visit, back from a transfer, after a resize', async () => {
    // Coming back from a transfer put the period button and the search on a row of their own for good.
    // The page's clock is the test's, and so is its requestAnimationFrame: a timer of 16 ms, not a
    // drawn frame, after which the page may not have laid out the new size yet. A resize observer
    // made now answers in the next drawn frame, after the page's own (made earlier) has answered and
    // its choice has been drawn.
    const layout = (page) =>
      page.evaluate(
        () =>
          new Promise((ok) => {
            const head = document.querySelector('.h-head');
            const observer = new ResizeObserver(() => {
              observer.disconnect();
              const title = head.querySelector('.h-title').getBoundingClientRect();
              const tools = head.querySelector('.h-tools').getBoundingClientRect();
              ok(tools.top < title.bottom ? 'one row' : 'two rows');
            });
            observer.observe(head);
          }),
      );
    // 1000 px leaves the title too little room beside the tools; at 800 px the side bar has gone
    // to the top and the row has room again.
    for (const [width, expected, other] of [[1280, 'one row', 1000], [1000, 'two rows', 1280], [800, 'one row', 1000]]) {
      const { page } = await journal({ width, height: 900 });
      eq(await layout(page), expected, `${width} px: first visit`);
      for (const number of ['№ 43', '№ 44']) {
        await open_row(page, number);
        await page.waitForSelector('.h-hero');
        await page.click('.h-back');
        await page.waitForSelector('.h-listview:not([hidden]) .h-row');
        eq(await layout(page), expected, `${width} px: back from ${number}`);
      }
      await page.setViewportSize({ width: other, height: 900 });
      await layout(page);
      await page.setViewportSize({ width, height: 900 });
      eq(await layout(page), expected, `${width} px: back from ${other} px`);
      await shot(page, `journal-header-${width}`);
      await page.close();
    }
  });

  test('a short page starts right under the narrow window\'s bar and stays put while the search is typed', async () => {
    // In one column the window's free height went partly to the bar's row, by an amount that
    // followed the page's height: the page floated down and moved under the person's typing.
    const places = (page) =>
      page.evaluate(() => {
        const top = (selector) => document.querySelector(selector).getBoundingClientRect().top;
        const side = document.querySelector('.qd-side');
        const style = getComputedStyle(side);
        // Each row to the end of its margin: the navigation keeps room for its rings inside its box
        // and takes it back with a negative margin.
        const barRows = Math.max(...[...side.children].filter((c) => !c.hidden).map((c) => c.getBoundingClientRect().bottom + parseFloat(getComputedStyle(c).marginBottom)));
        const content = getComputedStyle(document.querySelector('.qd-histpage'));
        // What may stand between the bar's last row and the title: the bar's own padding and
        // border, and the page's top padding.
        const between = parseFloat(style.paddingBottom) + parseFloat(style.borderBottomWidth) + parseFloat(content.paddingTop);
        return { gap: top('.h-title h1') - barRows - between, title: top('.h-title h1'), period: top('.h-datebtn'), search: top('#hq') };
      });
    for (const [width, barOnTop] of [[800, true], [1280, false]]) {
      const { page, problems } = await journal({ width, height: 800 });
      const under_bar = (at, when) => barOnTop && check(Math.abs(at.gap) < 1, `${width} px, ${when}: the title is ${at.gap.toFixed(1)} px off its place right under the bar`);
      const before = await places(page);
      under_bar(before, 'a long list');
      await page.click('#hq');
      await page.keyboard.type('zzzz');
      await page.waitForSelector('.h-emptybox h2:text-is("Ничего не найдено")');
      const after = await places(page);
      under_bar(after, 'nothing found');
      eq({ title: after.title, period: after.period, search: after.search }, { title: before.title, period: before.period, search: before.search }, `${width} px: the header after typing`);
      await shot(page, `journal-search-empty-${width}`);
      eq(problems, [], `${width} px: console errors`);
      await page.close();
    }
  });

  test('the journal in the dark theme and in a narrow window', async () => {
    for (const [name, options] of [['dark', { colorScheme: 'dark' }], ['narrow', { width: 800, height: 900 }]]) {
      const { page, problems } = await journal(options);
      await shot(page, `journal-list-${name}`);
      await open_row(page, '№ 44');
      await page.waitForSelector('.h-hero');
      eq(await texts(page, '.h-att .h'), ['2 из 6 на телефоне', 'Не началась', 'Идёт сейчас'], `${name}: a running attempt after a blocked one`);
      await shot(page, `journal-detail-${name}`);
      await page.click('.h-back');
      await open_row(page, '№ 43');
      await page.waitForSelector('.h-hero');
      await page.click('.h-att:nth-child(2)');
      await page.click('.h-tr:not(.th) >> nth=0');
      await page.waitForSelector('.h-detail');
      await page.$eval('.h-tr.open', (row) => row.scrollIntoView());
      await shot(page, `journal-app-${name}`);
      eq(problems, [], `${name}: console errors`);
      await page.close();
    }
  });
}
