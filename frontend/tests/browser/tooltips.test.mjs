// Tooltips the page draws itself where the window's own (a control's title, shown by GTK below the
// pointer) would not show whole.
export default function ({ test, eq, check, open_page, appUrl, shot }) {
  // The fault: the Settings button's title tooltip hung below the pointer, out of the window's
  // bottom edge, cut off.
  // And in the narrow window the theme button's tooltip, opened to its left, covered the Settings
  // button beside it.
  test('the side bar\'s foot buttons show their tooltip whole inside the side bar, at the bottom and in the narrow top bar, over no other control', async () => {
    const cases = [
      { what: 'wide, the buttons at the window\'s bottom', width: 1280, height: 900 },
      { what: 'narrow, the buttons in the bar across the top', width: 760, height: 620 },
      { what: 'narrow at 800 px', width: 800, height: 800 },
    ];
    for (const { what, width, height } of cases) {
      const { page, problems } = await open_page(appUrl('shell'), { width, height });
      await page.waitForSelector('.qd-foot-acts .qd-iconbtn');
      eq(await page.$$eval('.qd-foot-acts [title]', (els) => els.map((e) => e.title)), [], `${what}: no title for the window to show`);
      for (const [button, text] of [['Настройки', 'Настройки'], ['Включить тёмную тему', 'Тёмная тема']]) {
        const selector = `.qd-iconbtn[aria-label="${button}"]`;
        await page.hover(selector);
        await page.waitForFunction((s) => {
          const tip = document.querySelector(`${s} .qd-foot-tip`);
          return tip && getComputedStyle(tip).visibility === 'visible' && tip.getAnimations().length === 0;
        }, selector);
        const seen = await page.$eval(selector, (b) => {
          const tip = b.querySelector('.qd-foot-tip').getBoundingClientRect();
          const side = b.closest('.qd-side').getBoundingClientRect();
          const inside = tip.left >= side.left && tip.right <= side.right && tip.top >= side.top && tip.bottom <= side.bottom;
          const covered = [...document.querySelectorAll('button, a, input')]
            .filter((c) => c !== b && c.getClientRects().length > 0)
            .filter((c) => {
              const r = c.getBoundingClientRect();
              return r.left < tip.right && r.right > tip.left && r.top < tip.bottom && r.bottom > tip.top;
            })
            .map((c) => c.getAttribute('aria-label') ?? c.textContent.trim());
          return { text: b.querySelector('.qd-foot-tip').textContent, inside, inWindow: tip.top >= 0 && tip.bottom <= innerHeight, covered };
        });
        eq(seen, { text, inside: true, inWindow: true, covered: [] }, `${what}: ${text} whole inside the side bar`);
        if (text === 'Настройки') await shot(page, `foot-tip-${width}`);
      }
      // Away from the button the tooltip goes.
      await page.mouse.move(width / 2, height / 2);
      await page.waitForFunction(() => [...document.querySelectorAll('.qd-foot-tip')].every((t) => getComputedStyle(t).visibility === 'hidden'));
      check(problems.length === 0, `console errors: ${problems}`);
      await page.close();
    }
  });
}
