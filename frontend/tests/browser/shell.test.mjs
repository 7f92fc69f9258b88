// The application shell in the built page over the fake back end: the clean-up
// gate, the side bar, the settings page and the theme, light, dark and narrow.
import { join } from 'node:path';
import { check_contrast } from './contrast.mjs';

export default function (helpers) {
  shell(helpers);
  banners(helpers);
}

function shell({ test, check, eq, open_page, appUrl, galleryUrl, called, shot }) {
  test('the clean-up gate holds the page until a retry succeeds', async () => {
    const { page, problems } = await open_page(appUrl('gate'));
    await page.waitForSelector('.qd-gate');
    eq(await page.textContent('.qd-gate h1'), 'Нужно завершить очистку', 'heading');
    eq(await page.evaluate(() => document.activeElement?.textContent), 'Повторить очистку', 'the retry button has the focus');
    check(!(await page.$('.qd-side')), 'no side bar behind the gate');
    const lightGate = await page.$eval('.qd-gate', (el) => getComputedStyle(el).backgroundColor);
    await shot(page, 'gate-light');
    // A second failure shows the gate again.
    await page.click('.qd-gate button');
    await called(page, 'cleanup_personal_downloads', 2);
    await page.waitForSelector('.qd-gate');
    await page.evaluate(() => window.__fake.handle('cleanup_personal_downloads', () => null));
    await page.click('.qd-gate button');
    await page.waitForSelector('.qd-side');
    eq(problems, [], 'console errors');
    await page.close();
    // The gate had followed a stored dark choice: before the shell there is no theme, and the
    // base colours stay light even with the system dark.
    const { page: dark } = await open_page(appUrl('gate'), { colorScheme: 'dark' });
    await dark.evaluate(() => localStorage.setItem('quindal-theme', JSON.stringify('dark')));
    await dark.reload();
    await dark.waitForSelector('.qd-gate');
    eq(await dark.evaluate(() => document.documentElement.getAttribute('data-theme')), null, 'no theme before the shell');
    eq(await dark.$eval('.qd-gate', (el) => getComputedStyle(el).backgroundColor), lightGate, 'the background of the gate under a light system');
    await check_contrast(dark, '.qd-gate h1, .qd-gate p', 'the gate with the system dark');
    await shot(dark, 'gate-dark');
    await dark.close();
  });

  test('the shell: side bar before the page, settings, and a theme kept across a reload', async () => {
    const { page, problems } = await open_page(appUrl('shell'));
    await page.waitForSelector('.qd-side');
    eq(await page.evaluate(() => document.documentElement.dataset.theme), 'light', 'system light');
    // The side bar comes first in Tab order.
    await page.keyboard.press('Tab');
    eq(await page.evaluate(() => !!document.activeElement?.closest('.qd-side')), true, 'first Tab stop in the side bar');
    // The shell opens on its first page in the side bar; settings sit in its foot.
    await page.click('.qd-iconbtn[aria-label="Настройки"]');
    eq(await page.textContent('.settings-page h1'), 'Как вам удобно', 'settings page');
    const options = await page.$$eval('.theme-options button', (b) => b.map((x) => [x.textContent, x.getAttribute('aria-pressed')]));
    eq(options, [['Светлая', 'false'], ['Тёмная', 'false'], ['Системная', 'true']], 'theme options');
    // Inter draws the text on Linux; the family chain must not fall to DejaVu.
    const session = await page.context().newCDPSession(page);
    await session.send('DOM.enable');
    await session.send('CSS.enable');
    const { root } = await session.send('DOM.getDocument');
    const { nodeId } = await session.send('DOM.querySelector', { nodeId: root.nodeId, selector: '.settings-page h1' });
    const { fonts } = await session.send('CSS.getPlatformFontsForNode', { nodeId });
    check(fonts.some((f) => /^Inter/.test(f.familyName)), `heading font ${JSON.stringify(fonts)}`);
    await shot(page, 'shell-settings-light');

    await page.click('.theme-options button:nth-child(2)');
    // The attribute follows in an effect, after the next frame.
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
    await page.reload();
    await page.waitForSelector('.qd-side');
    await page.click('.qd-iconbtn[aria-label="Настройки"]');
    eq(await page.evaluate(() => [document.documentElement.dataset.theme, localStorage.getItem('quindal-theme')]), ['dark', '"dark"'], 'kept across a reload');
    eq(await page.getAttribute('.theme-options button:nth-child(2)', 'aria-pressed'), 'true', 'dark still pressed');
    await shot(page, 'shell-settings-dark');
    eq(problems, [], 'console errors');
    await page.close();
  });

  test('the shell in a narrow window is one column with the side bar on top', async () => {
    // With a navigation button and a banner (a stand-in transfer works while 1.2.0 is ready).
    const { page } = await open_page(appUrl('busy'), { width: 800, height: 700 });
    await page.waitForSelector('.qd-update');
    await page.click('.qd-iconbtn[aria-label="Настройки"]');
    await page.waitForSelector('.qd-plaque');
    const rows = await page.$$eval('.qd-side > *', (els) => els.map((e) => [e.className, Math.round(e.getBoundingClientRect().top), Math.round(e.getBoundingClientRect().bottom)]));
    // The account area is a full row of its own at the top; the navigation follows right under it.
    const [acc, nav] = ['qd-acc', 'qd-nav'].map((name) => rows.find(([c]) => c === name));
    check(acc[1] < 40 && nav[1] >= acc[2] && nav[1] < acc[2] + 24, `account area, then the navigation at the top ${JSON.stringify(rows)}`);
    eq(await page.evaluate(() => getComputedStyle(document.querySelector('.qd-update')).width), await page.evaluate(() => `${document.querySelector('.qd-side').clientWidth - 32}px`), 'banner takes a full row');
    eq(await page.evaluate(() => getComputedStyle(document.querySelector('.shell')).gridTemplateColumns.split(' ').length), 1, 'one column');
    eq(await page.evaluate(() => getComputedStyle(document.querySelector('.qd-side-ver')).display), 'none', 'version text hidden');
    const side = await page.$eval('.qd-side', (el) => el.getBoundingClientRect().toJSON());
    const main = await page.$eval('.settings-page', (el) => el.getBoundingClientRect().toJSON());
    check(side.bottom <= main.top + 1, 'side bar above the page');
    await shot(page, 'shell-narrow-light');
    // With the choice "system", a switch of the system switches the page at once.
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
    eq(await page.evaluate(() => localStorage.getItem('quindal-theme')), '"system"', 'still "system"');
    await page.waitForTimeout(500); // colours ease over
    await shot(page, 'shell-narrow-dark');
    await page.close();
  });

  // The fault: in a narrow window the navigation scrolls sideways, and its box cut off the top and
  // the bottom of the rings of Перенос, Библиотека and История.
  test('in a narrow window the navigation shows the whole ring of each of its buttons', async () => {
    for (const width of [860, 800]) {
      const { page, problems } = await open_page(appUrl('transfer_none'), { width, height: 620 });
      await page.waitForSelector('.qd-plaque:not([aria-disabled])');
      await page.focus('.qd-plaque');
      const seen = [];
      for (let i = 0; i < 3; i++) {
        await page.keyboard.press('Tab');
        seen.push(
          await page.evaluate(() => {
            const el = document.activeElement;
            const style = getComputedStyle(el);
            const reach = parseFloat(style.outlineOffset) + parseFloat(style.outlineWidth);
            const ring = el.getBoundingClientRect();
            // What the navigation shows of what it holds: its own box, where it clips.
            const nav = el.closest('.qd-nav');
            const box = nav.getBoundingClientRect();
            const cut = [
              box.top - (ring.top - reach),
              ring.bottom + reach - box.bottom,
              box.left - (ring.left - reach),
              ring.right + reach - box.right,
            ].map((px) => Math.max(0, Math.ceil(px)));
            return { name: el.textContent.trim(), ringed: reach > 0 && style.outlineStyle !== 'none', cut, scrolled: nav.scrollLeft };
          }),
        );
      }
      eq(
        seen,
        ['Перенос', 'Библиотека', 'История'].map((name) => ({ name, ringed: true, cut: [0, 0, 0, 0], scrolled: 0 })),
        `${width} px: each button ringed, no pixel of its ring cut off (top, bottom, left, right)`,
      );
      if (width === 800) await shot(page, 'shell-narrow-nav-ring');
      eq(problems, [], 'console errors');
      await page.close();
    }
  });

  test('a shape drawn without text asks for no italic face, on the first screen and among the components', async () => {
    // Guards against the phone and account dots (empty <i>) keeping the browser's italic, which
    // made the web view open and map an italic face that no text of the first screen uses.
    for (const [url, ready] of [[appUrl('shell'), '.qd-side'], [galleryUrl(), '#phones']]) {
      const { page } = await open_page(url);
      await page.waitForSelector(ready);
      const { shapes, italic } = await page.evaluate(() => {
        const own_text = (el) => [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.data.trim() !== '');
        const all = [...document.querySelectorAll('body *')];
        return {
          shapes: all.filter((el) => el.tagName === 'I').length,
          italic: all.filter((el) => getComputedStyle(el).fontStyle !== 'normal' && !own_text(el)).map((el) => `${el.tagName}.${el.className}`),
        };
      });
      check(shapes > 0, `${url}: no drawn <i> shape to look at`);
      eq(italic, [], `${url}: italic without text`);
      await page.close();
    }
  });
}

function banners({ test, eq, check, open_page, appUrl, called, shot, artifacts }) {
  const banner_text = (page) => page.$eval('.qd-update', (el) => [...el.querySelectorAll('b, small, button')].map((x) => x.textContent));
  const emit = (page, events) => page.evaluate((list) => list.forEach(([name, payload]) => window.__fake.emit(name, payload)), events);

  const states = [
    {
      name: 'downloading',
      events: [['app-update-found', '1.2.0'], ['app-update-progress', { version: '1.2.0', downloaded: 50, total: 200 }]],
      text: ['Новая версия 1.2.0', 'Скачиваем, 25\u00a0%'],
    },
    {
      name: 'required',
      before: (fake) => fake.handle('app_update_state', () => ({ version: null, enabled: true, required: true, found: null, downloaded: 0, total: null, failed: false, noRelease: true })),
      events: [['app-update-policy', true]],
      text: ['Нужна новая версия программы', 'Выпуск ещё не готов.', 'Проверьте позже', 'Проверить снова'],
    },
    {
      name: 'failed',
      events: [['app-update-found', '1.2.0'], ['app-update-failed', '1.2.0']],
      text: ['Не удалось скачать новую версию', 'Версия 1.2.0', 'Повторить'],
    },
    {
      name: 'ready-next-failed',
      before: (fake) => fake.handle('app_update_state', () => ({ version: '1.2.0', enabled: true, required: false, found: '1.3.0', downloaded: 0, total: null, failed: true, noRelease: false })),
      events: [['app-update-ready', '1.2.0']],
      text: ['Версия 1.2.0 готова', 'Установится при закрытии', 'Версия 1.3.0 не скачалась', 'Обновить сейчас', 'Повторить скачивание 1.3.0'],
    },
  ];
  for (const theme of ['light', 'dark']) {
    test(`update banner states in the ${theme} theme`, async () => {
      for (const state of states) {
        const { page, problems } = await open_page(appUrl('shell'), { colorScheme: theme });
        await page.waitForSelector('.qd-side');
        await called(page, 'app_update_state');
        if (state.before) await page.evaluate(`(${state.before.toString()})(window.__fake)`);
        await emit(page, state.events);
        await page.waitForSelector('.qd-update');
        await page.waitForTimeout(100);
        eq(await banner_text(page), state.text, `${state.name} text`);
        // "Повторить" on the dark failed banner read at 2.77:1.
        await check_contrast(page, '.qd-update', `${state.name} banner, ${theme}`);
        if (state.name === 'downloading') {
          eq(await page.getAttribute('.qd-update-bar', 'aria-valuenow'), '25', 'bar value');
          const width = await page.$eval('.qd-update-bar', (bar) => [bar.getBoundingClientRect(), bar.firstElementChild.getBoundingClientRect()].map((r) => [r.left, r.right]));
          check(Math.abs(width[1][1] - (width[0][0] + (width[0][1] - width[0][0]) / 4)) < 1.5, `a quarter of the bar ${JSON.stringify(width)}`);
        }
        eq(problems, [], 'console errors');
        await page.screenshot({ path: join(artifacts, `banner-${state.name}-${theme}.png`), clip: await page.$eval('.qd-side', (el) => el.getBoundingClientRect().toJSON()) });
        await page.close();
      }
    });
  }

  test('ready while a transfer works: install waits, the back end is told busy', async () => {
    for (const theme of ['light', 'dark']) {
      const { page } = await open_page(appUrl('busy'), { colorScheme: theme });
      await page.waitForSelector('.qd-update');
      await page.waitForFunction(() => window.__fake.calls.some((c) => c.command === 'app_update_busy' && c.args.busy === true));
      eq(await banner_text(page), ['Версия 1.2.0 готова', 'Обновим после переноса', 'Обновить сейчас'], 'text');
      const button = await page.$('.qd-update button');
      eq([await button.isDisabled(), await button.getAttribute('title')], [true, 'Доступно после переноса'], 'install button');
      eq(await page.$eval('.qd-nav button:nth-child(1)', (b) => b.getAttribute('aria-current')), 'page', 'transfer current');
      await shot(page, `shell-busy-${theme}`);
      await page.close();
    }
  });
}
