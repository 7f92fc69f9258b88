// The drawn iPhone in the components page: both kinds, small, with a check and a preview.
import { join } from 'node:path';

export default function ({ test, check, eq, open_page, galleryUrl, artifacts }) {
  for (const theme of ['light', 'dark']) {
    test(`phone pictures in the ${theme} theme; reduced motion stops the dots`, async () => {
      const { page } = await open_page(galleryUrl(`?theme=${theme}`), { colorScheme: theme });
      const phones = await page.waitForSelector('#phones');
      // A preview is drawn once its picture is decoded.
      await page.waitForSelector('#phones img.qd-preview');
      eq(await page.$$eval('#phones .qd-mock', (m) => m.map((x) => x.getAttribute('aria-hidden'))), ['true', 'true', 'true', null], 'hidden without a preview');
      eq(await page.getAttribute('#phones img.qd-preview', 'alt'), 'Экран iPhone 16', 'preview alt');
      eq(await page.$eval('#phones .qd-pdot.fill:nth-child(4)', (d) => getComputedStyle(d, '::after').animationDelay), '1.2s', 'staggered by index');
      // The start bar would cover the pictures.
      await page.evaluate(() => document.querySelector('.qd-dock')?.remove());
      await phones.screenshot({ path: join(artifacts, `phones-${theme}.png`) });
      await page.emulateMedia({ reducedMotion: 'reduce' });
      eq(await page.$eval('#phones .qd-pdot.fill', (d) => getComputedStyle(d, '::after').animationName), 'none', 'reduced motion');
      await page.close();
    });
  }

  test('the battery mark of the status bar is drawn from a regular face', async () => {
    // Guards against the mark keeping the status bar's semibold weight: Inter lacks the glyph,
    // and the fallback font's bold face was opened and mapped for this one character.
    const { page } = await open_page(galleryUrl());
    await page.waitForSelector('#phones .qd-mock-status');
    const session = await page.context().newCDPSession(page);
    await session.send('DOM.enable');
    await session.send('CSS.enable');
    const { root } = await session.send('DOM.getDocument');
    const { nodeId } = await session.send('DOM.querySelector', { nodeId: root.nodeId, selector: '#phones .qd-mock-status > span:last-child' });
    const { fonts } = await session.send('CSS.getPlatformFontsForNode', { nodeId });
    eq(await page.$eval('#phones .qd-mock-status > span:last-child', (s) => s.textContent), '▰', 'the battery mark');
    check(fonts.length > 0, 'no font drew the battery mark');
    eq(fonts.filter((f) => /bold/i.test(f.postScriptName ?? f.familyName)), [], `bold faces for the battery mark: ${JSON.stringify(fonts)}`);
    await page.close();
  });

  test('the dots fade their colour in and out, and pause with the rest of the page', async () => {
    const { page } = await open_page(galleryUrl());
    await page.waitForSelector('#phones');
    // The loop changes only the opacity of a coloured layer, which the web view composes
    // without painting the dot again.
    const dot = () =>
      page.$eval('#phones .qd-pdot.fill', (d) => {
        const after = getComputedStyle(d, '::after');
        return { name: after.animationName, play: after.animationPlayState, count: after.animationIterationCount };
      });
    eq(await dot(), { name: 'qd-fillin', play: 'running', count: 'infinite' }, 'running');
    const frames = await page.evaluate(() =>
      [...document.styleSheets].flatMap((sheet) => [...sheet.cssRules])
        .filter((rule) => rule instanceof CSSKeyframesRule && rule.name === 'qd-fillin')
        .flatMap((rule) => [...rule.cssRules].map((frame) => [...frame.style].join(','))));
    eq(frames, ['opacity', 'opacity'], 'qd-fillin animates the opacity only');
    const spinner = () => page.$eval('.qd-spin', (s) => getComputedStyle(s).animationPlayState);
    // The dots are decoration and rest; the spinner says work goes on and stops only out of sight.
    for (const [motion, expected] of [['quiet', ['paused', 'running']], ['away', ['paused', 'running']], ['hidden', ['paused', 'paused']], ['on', ['running', 'running']]]) {
      await page.evaluate((m) => { document.documentElement.dataset.motion = m; }, motion);
      eq([(await dot()).play, await spinner()], expected, `dots and spinner when the page is ${motion}`);
    }
    await page.close();
  });
}
