// The production build, the development policy and the shared components.
import { readFile, readdir } from 'node:fs/promises';
import { extname, join } from 'node:path';
import { check_contrast, luminance } from './contrast.mjs';

export default function ({ test, check, eq, open_page, galleryUrl, artifacts, root, dist, config, DEV_CSP, createServer, prod }) {
  // ---------- production build ----------
  test('the build is index.html with one module script and one stylesheet, and the later screens\' files', async () => {
    const top = (await readdir(dist)).sort();
    eq(top, ['assets', 'index.html'], 'top of dist');
    const assets = (await readdir(join(dist, 'assets'))).sort();
    eq([...new Set(assets.map((f) => extname(f)))].sort(), ['.css', '.js'], 'assets');
    const html = await readFile(join(dist, 'index.html'), 'utf8');
    check(!/<script(?![^>]*\bsrc=)[^>]*>/i.test(html), 'an inline script in index.html');
    check(!/<style/i.test(html) && !/\sstyle=/i.test(html), 'an inline style in index.html');
    check(!/modulepreload/i.test(html), 'a module preload in index.html');
    check(html.includes('<html lang="ru">'), 'language');
    check(html.includes('<title>Tezmar — ваши приложения, новый iPhone</title>'), 'title');
    check(html.includes('name="theme-color" content="#f5f5f7"'), 'theme colour');
    check(/<div id="root"><\/div>/.test(html), 'root element');
    eq((html.match(/<script\b/g) ?? []).length, 1, 'scripts in index.html');
    check(/<script type="module"[^>]*src="\/assets\/[^"]+\.js"/.test(html), 'module script');
    check(/<link rel="stylesheet"[^>]*href="\/assets\/[^"]+\.css"/.test(html), 'stylesheet');
    eq((html.match(/<link\b/g) ?? []).length, 1, 'links in index.html');
  });

  test('the first script leaves the history, the library, the run, the sign-in dialog and the transfer page\'s app list to scripts fetched when first shown', async () => {
    const html = await readFile(join(dist, 'index.html'), 'utf8');
    const entry = html.match(/<script type="module"[^>]*src="\/assets\/([^"]+\.js)"/)[1];
    const scripts = (await readdir(join(dist, 'assets'))).filter((f) => extname(f) === '.js');
    const text = async (f) => readFile(join(dist, 'assets', f), 'utf8');
    const first = await text(entry);
    const later = await Promise.all(scripts.filter((f) => f !== entry).map(text));
    // One text of each screen, drawn only there.
    for (const [screen, words] of [['history', 'Переносов пока не было'], ['library', 'Есть в покупках'], ['run', 'Уже на телефоне'], ['sign-in dialog', 'Показать пароль'], ['app list', 'Добавить из библиотеки']]) {
      check(!first.includes(words), `the first script holds the ${screen}`);
      eq(later.filter((t) => t.includes(words)).length, 1, `later scripts holding the ${screen}`);
    }
    // Fetched by a path of the app's own origin, which the policy's 'self' admits.
    for (const f of scripts.filter((f) => f !== entry)) check(first.includes(`assets/${f}`) || later.some((t) => t.includes(`./${f}`)), `${f} is fetched`);
    // preact/compat, which rewrites every element's props page-wide, is in no script: a later screen
    // bringing it would change how the whole page handles its events from then on.
    for (const [f, t] of [[entry, first], ...scripts.filter((f) => f !== entry).map((f, i) => [f, later[i]])]) check(!t.includes('react.element'), `${f} carries preact/compat`);
  });

  test('the first stylesheet leaves each later screen\'s rules to a stylesheet loaded with its script', async () => {
    const html = await readFile(join(dist, 'index.html'), 'utf8');
    const entry = html.match(/<script type="module"[^>]*src="\/assets\/([^"]+\.js)"/)[1];
    const first_css = html.match(/<link rel="stylesheet"[^>]*href="\/assets\/([^"]+\.css)"/)[1];
    const assets = await readdir(join(dist, 'assets'));
    const text = async (f) => readFile(join(dist, 'assets', f), 'utf8');
    const first_script = await text(entry);
    const first = await text(first_css);
    const later = await Promise.all(assets.filter((f) => extname(f) === '.css' && f !== first_css).map(async (f) => ({ f, css: await text(f) })));
    // A class each screen's own elements carry and only its rules name.
    const owned = [
      ['history', /\.qd-histpage\b/],
      ['library', /\.qd-libtabs\b/],
      ['run', /\.qd-prog\b/],
      ['sign-in dialog', /\.apple-auth-dialog\b/],
      ['app list and its cards', /\.qd-tipw\b/],
      ['library dialogs', /\.library-dialog-head\b/],
    ];
    for (const [screen, rule] of owned) {
      check(!rule.test(first), `the first stylesheet holds the ${screen}'s rules`);
      const holders = later.filter(({ css }) => rule.test(css));
      eq(holders.length, 1, `later stylesheets holding the ${screen}'s rules`);
    }
    eq(later.length, owned.length, 'later stylesheets');
    // The loader in the first script links each before its screen's script runs; the policy's 'self' admits it.
    for (const { f } of later) check(first_script.includes(`"assets/${f}"`), `${f} is loaded with its screen`);
    // What the start draws stays in the first: the side bar's account plaque, the welcome, the phone
    // panel a phone brings at once, and the start bar; the buttons' disabled look is every screen's.
    for (const rule of [/\.qd-plaque\b/, /\.qd-hero\b/, /\.qd-pairblock\b/, /\.qd-dsay\b/, /button\.primary:disabled/]) check(rule.test(first), `the first stylesheet lacks ${rule}`);
  });

  test('the built page starts under the production policy in a plain browser', async () => {
    const { page, problems } = await open_page(prod.base + '/');
    await page.waitForSelector('.qd-app');
    eq(await page.evaluate(() => window.__violations), [], 'policy violations');
    eq(problems, [], 'console errors');
    eq(await page.evaluate(() => document.documentElement.dataset.desktop), 'false', 'data-desktop');
    await page.screenshot({ path: join(artifacts, 'index.png') });
    await page.close();
  });

  test('the development server sends the development policy', async () => {
    check(DEV_CSP && DEV_CSP.includes("script-src 'self' 'unsafe-inline'") && !DEV_CSP.includes('base-uri'), 'development policy text');
    eq(config.server.port, 5174, 'port');
    eq(config.server.strictPort, true, 'strict port');
    eq(config.server.host, '127.0.0.1', 'host');
    // Another port here, so a developer's running server does not fail the test.
    const server = await createServer({ root, configFile: join(root, 'vite.config.ts'), logLevel: 'silent', server: { port: 5199, strictPort: false, hmr: false } });
    await server.listen();
    try {
      const url = server.resolvedUrls.local[0];
      const res = await fetch(url);
      eq(res.headers.get('content-security-policy'), DEV_CSP, 'header');
    } finally {
      await server.close();
    }
  });

  // ---------- shared components against the fake back end ----------
  for (const theme of ['light', 'dark']) {
    test(`the components draw in the ${theme} theme`, async () => {
      const { page, problems } = await open_page(galleryUrl(`?theme=${theme}`), { colorScheme: theme });
      await page.waitForSelector('#grid .qd-card');
      await page.waitForFunction(() => document.querySelector('#devices').textContent.includes('iPhone 16'));
      eq(await page.textContent('#devices'), 'iPhone Анны · iPhone 13; Новый · iPhone 16', 'devices through invoke');
      eq(await page.textContent('#account-error'), 'Вход в аккаунт недоступен: программа не найдена.', 'refusal through error_text');
      eq(await page.textContent('#plural'), '1 приложение, 3 приложения, 11 приложений, 21 приложение · 1,5\u00a0ГБ', 'labels');
      eq(await page.evaluate(() => window.__violations), [], 'policy violations');
      eq(problems, [], 'console errors');
      // The broken icon address falls back to the letter tile; the picture stays a picture.
      await page.waitForFunction(() => !document.querySelector('.qd-card:nth-child(4) .qd-ic img'));
      eq(await page.textContent('.qd-card:nth-child(4) .qd-ic'), 'И', 'letter tile after a failed picture');
      check(await page.$('.qd-card:nth-child(1) .qd-ic.img img'), 'picture tile');
      // The cards follow the theme: a dark surface in the dark one, a light one in the light, and
      // their names readable on it (an app that cannot be moved is faded on purpose).
      const surface = await luminance(page, '.qd-card:not(.sel)');
      check(theme === 'dark' ? surface < 0.1 : surface > 0.8, `card surface luminance ${surface} in the ${theme} theme`);
      await check_contrast(page, '.qd-card:not(.sel, .na) .qd-nm', `card names, ${theme}`);
      await page.screenshot({ path: join(artifacts, `components-${theme}.png`), fullPage: false });
      await page.close();
    });
}

  test('events from the back end reach a subscribed component', async () => {
    const { page } = await open_page(galleryUrl());
    await page.waitForSelector('#grid .qd-card');
    await page.evaluate(() => window.__fake.emit('installation-progress', { bundleId: 'x', phase: 'install', percent: 62 }));
    await page.waitForFunction(() => document.querySelector('#grid').textContent.includes('Ставим 62%'));
    const shift = await page.evaluate(() => document.querySelector('#grid .qd-card:last-child .qd-bar > i').style.transform);
    eq(shift, 'translateX(-38%)', 'bar shift');
    await page.close();
  });

  test('the theme layers: components follow the system until the shell chooses, the page frame waits', async () => {
    const { page } = await open_page(galleryUrl(), { colorScheme: 'dark' });
    await page.waitForSelector('.qd-card');
    const read = () =>
      page.evaluate(() => ({
        body: getComputedStyle(document.body).backgroundColor,
        // The token, not the card: the card eases between colours.
        card: getComputedStyle(document.querySelector('.qd-card')).getPropertyValue('--qd-panel').trim(),
      }));
    const unchosen = await read();
    await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'light'));
    const light = await read();
    await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'dark'));
    const dark = await read();
    check(light.card !== dark.card && light.body !== dark.body, `the themes differ ${JSON.stringify({ light, dark })}`);
    eq(unchosen, { body: light.body, card: dark.card }, 'no choice yet, system dark: dark components on the light page frame');
    await page.close();
  });

  test('a mouse tilts a card; under reduced motion nothing tilts or turns', async () => {
    for (const reducedMotion of ['no-preference', 'reduce']) {
      const { page } = await open_page(galleryUrl(), { reducedMotion });
      const card = await page.waitForSelector('#grid .qd-card:nth-child(2)');
      const box = await card.boundingBox();
      await page.mouse.move(box.x + box.width * 0.2, box.y + box.height * 0.2);
      await page.mouse.move(box.x + box.width * 0.25, box.y + box.height * 0.25);
      const state = await card.evaluate((el) => ({ tilt: el.classList.contains('tilt'), rx: el.style.getPropertyValue('--rx') }));
      const spin = await page.evaluate(() => getComputedStyle(document.querySelector('.qd-spin')).animationName);
      if (reducedMotion === 'reduce') {
        eq(state, { tilt: false, rx: '' }, 'reduced motion tilt');
        eq(spin, 'none', 'reduced motion spinner');
      } else {
        // The card is already leaning and scaled when the second move is measured: near 2.25°, not exactly.
        check(state.tilt && /^\d\.\d\ddeg$/.test(state.rx) && Math.abs(parseFloat(state.rx) - 2.25) < 0.3, `tilt ${JSON.stringify(state)}`);
        eq(spin, 'qd-spin', 'spinner');
        // Laid over plainly, the light glow washed the card's name out; screened, white stays white.
        eq(await card.evaluate((el) => getComputedStyle(el, '::after').mixBlendMode), 'screen', 'the glow is screened');
        await page.screenshot({ path: join(artifacts, 'card-tilt.png'), clip: { x: box.x - 20, y: box.y - 20, width: box.width * 3, height: box.height + 40 } });
      }
      await page.close();
    }
  });

  test('a card tooltip near the right edge keeps 12 px inside and points at its chip', async () => {
    // Reduced motion keeps the hovered card flat, so its tooltip can be measured as drawn.
    const { page } = await open_page(galleryUrl(), { width: 900, reducedMotion: 'reduce' });
    await page.waitForSelector('#grid .qd-card');
    // The rightmost card that holds a tip.
    const chip = await page.evaluateHandle(() => {
      const chips = [...document.querySelectorAll('.qd-tipw')];
      return chips.sort((a, b) => b.getBoundingClientRect().right - a.getBoundingClientRect().right)[0];
    });
    await chip.hover();
    // Measured once the tip is placed, shown and done moving.
    await page.waitForFunction((chip) => {
      const tip = chip.querySelector('.qd-tip');
      return tip.style.getPropertyValue('--dx') !== '' && getComputedStyle(tip).opacity === '1' && tip.getAnimations().every((a) => a.playState === 'finished');
    }, chip);
    const g = await page.evaluate((chip) => {
      const tip = chip.querySelector('.qd-tip');
      const area = chip.closest('.unified-workspace').getBoundingClientRect();
      const t = tip.getBoundingClientRect();
      const c = chip.getBoundingClientRect();
      const arrow = getComputedStyle(tip, '::after');
      const arrowCentre = t.left + parseFloat(arrow.left);
      return { tipRight: t.right, areaRight: area.right, chipCentre: c.left + c.width / 2, arrowCentre, opacity: getComputedStyle(tip).opacity, dx: tip.style.getPropertyValue('--dx') };
    }, chip);
    check(g.dx !== '' , 'the tooltip was placed');
    check(g.tipRight <= g.areaRight - 12 + 1, `tooltip right ${g.tipRight} past ${g.areaRight - 12}`);
    check(Math.abs(g.arrowCentre - g.chipCentre) < 2, `arrow at ${g.arrowCentre}, chip centre ${g.chipCentre}`);
    eq(g.opacity, '1', 'tooltip shown');
    await page.screenshot({ path: join(artifacts, 'tooltip-edge.png') });
    await page.close();
  });

  test('a card tooltip opened by the keyboard leaves the card\'s icon and name in view', async () => {
    // It opened over them: a keyboard user could not see which card had the focus.
    const { page } = await open_page(galleryUrl(), { reducedMotion: 'reduce' });
    await page.waitForSelector('#grid .qd-card');
    await page.focus('#grid .qd-card:has(.qd-tipw) .qd-hit');
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Tab');
    await page.waitForFunction(() => getComputedStyle(document.activeElement.querySelector('.qd-tip')).opacity === '1');
    const g = await page.evaluate(() => {
      const hit = document.activeElement;
      const rect = (el) => el.getBoundingClientRect().toJSON();
      return { tip: rect(hit.querySelector('.qd-tip')), icon: rect(hit.querySelector('.qd-ic')), name: rect(hit.querySelector('.qd-nm')), chip: rect(hit.querySelector('.qd-tipw')) };
    });
    const apart = (a, b) => a.bottom <= b.top || b.bottom <= a.top || a.right <= b.left || b.right <= a.left;
    check(apart(g.tip, g.icon) && apart(g.tip, g.name), `the tooltip over the card ${JSON.stringify(g)}`);
    check(g.tip.top >= g.chip.bottom, `the tooltip below its chip ${JSON.stringify(g)}`);
    await page.screenshot({ path: join(artifacts, 'tooltip-keyboard.png') });
    await page.close();
  });

  test('the start bar ignores a click in its first 500 ms, its cue hides near the end of the page', async () => {
    const { page } = await open_page(galleryUrl());
    await page.waitForSelector('.qd-dbtn.primary');
    // The bar's age is read off Date.now, held still here on this page alone (a faked clock would
    // hold the whole file's pages), so each click below comes at the age it names however slowly a
    // loaded machine draws the bar.
    await page.evaluate(() => {
      const born = Date.now();
      window.__age = (ms) => { window.__now = born + ms; };
      window.__age(0);
      window.__realNow = Date.now;
      Date.now = () => window.__now;
      window.__oldBar = document.querySelector('.qd-dbtn.primary');
      document.querySelector('#remount-bar').click();
    });
    await page.waitForFunction(() => document.querySelector('.qd-dbtn.primary') !== window.__oldBar);
    // A fresh bar clicked at once and just before 500 ms swallows both; at 500 ms it takes the click.
    await page.evaluate(() => {
      for (const age of [0, 499, 500]) {
        window.__age(age);
        document.querySelector('.qd-dbtn.primary').click();
      }
      Date.now = window.__realNow;
    });
    await page.waitForFunction(() => document.querySelector('#started').textContent !== '0');
    eq(await page.textContent('#started'), '1', 'clicks taken at 0, 499 and 500 ms');
    // The new bar's cue shows once the page has been laid out and measured.
    await page.waitForFunction(() => document.querySelector('.qd-cue').className === 'qd-cue on');
    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    await page.waitForFunction(() => document.querySelector('.qd-cue').className === 'qd-cue');
    eq(await page.getAttribute('.qd-cue', 'aria-hidden'), 'true', 'cue hidden from assistive tools');
    eq(await page.getAttribute('.qd-cue', 'tabindex'), '-1', 'cue not focusable');
    await page.close();
  });

  test('the modal dialog keeps focus inside and closes on Escape', async () => {
    const { page } = await open_page(galleryUrl('?theme=light'));
    await page.waitForSelector('#open-modal');
    await page.focus('#open-modal');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.qd-lmodal');
    const focused = () => page.evaluate(() => document.activeElement?.textContent);
    // The dialog moves the focus in an effect, after the next frame.
    await page.waitForFunction(() => document.activeElement?.textContent === 'Отмена');
    await page.keyboard.press('Tab');
    eq(await focused(), 'Переместить', 'tab');
    await page.keyboard.press('Tab');
    eq(await focused(), 'Отмена', 'tab wraps');
    await page.keyboard.press('Shift+Tab');
    eq(await focused(), 'Переместить', 'shift+tab wraps');
    await page.screenshot({ path: join(artifacts, 'modal-light.png') });
    await page.keyboard.press('Escape');
    await page.waitForSelector('.qd-lmodal', { state: 'detached' });
    eq(await page.evaluate(() => document.activeElement?.id), 'open-modal', 'focus given back');
    await page.close();
  });

  test('the modal dialog in the dark theme', async () => {
    const { page } = await open_page(galleryUrl('?theme=dark&modal=1'), { colorScheme: 'dark' });
    await page.waitForSelector('.qd-lmodal');
    const drawn = await page.evaluate(() => {
      const dialog = document.querySelector('.qd-lmodal');
      const box = dialog.getBoundingClientRect();
      return {
        scrim: getComputedStyle(document.querySelector('.qd-lscrim')).backgroundColor,
        centre: [box.left + box.width / 2 - innerWidth / 2, box.top + box.height / 2 - innerHeight / 2],
        focusInside: dialog.contains(document.activeElement),
      };
    });
    const panel = await luminance(page, '.qd-lmodal');
    check(panel < 0.1, `the dark panel's luminance ${panel}`);
    // The scrim dims the page behind: a dark colour, neither hiding the page nor leaving it as it was.
    const scrim = await luminance(page, '.qd-lscrim');
    const scrimAlpha = Number(drawn.scrim.match(/rgba\([^)]*,\s*([\d.]+)\)/)?.[1] ?? 1);
    check(scrim < 0.1 && scrimAlpha >= 0.3 && scrimAlpha <= 0.9, `the scrim ${drawn.scrim}`);
    check(drawn.centre.every((off) => Math.abs(off) <= 1), `the dialog off the window's centre by ${JSON.stringify(drawn.centre)}`);
    eq(drawn.focusInside, true, 'the keyboard is inside the dialog');
    // Heading, text and the plain button readable on the dark panel (the filled button has the
    // palette's accent, measured where the banner is).
    const texts = await check_contrast(page, '.qd-lmodal h2, .qd-lmodal p, .qd-lmodal .sec', 'the dark dialog');
    eq(texts.map((t) => t.text), ['Переместить в группу', 'Отмечено приложений: 3', 'Отмена'], 'texts measured');
    await page.screenshot({ path: join(artifacts, 'modal-dark.png') });
    await page.close();
  });

  test('narrow window: the start bar stacks; a narrow app list shows two cards a row', async () => {
    const { page } = await open_page(galleryUrl('?theme=light'), { width: 700, height: 900 });
    await page.waitForSelector('.qd-bar-act');
    eq(await page.evaluate(() => getComputedStyle(document.querySelector('.qd-bar-act')).flexDirection), 'column', 'stacked');
    const columns = () => page.evaluate(() => getComputedStyle(document.querySelector('.qd-grid')).gridTemplateColumns.split(' ').length);
    eq(await columns(), 3, 'a 650 px list');
    await page.setViewportSize({ width: 500, height: 900 });
    eq(await columns(), 2, 'a list narrower than 520 px');
    await page.screenshot({ path: join(artifacts, 'components-narrow.png') });
    await page.close();
  });

}
