// The scenario harness itself: the real page starts over the chosen fake back end.
export default function ({ test, eq, open_page, appUrl }) {
  test('the real page starts over a scenario inside the desktop shell, outside it without one', async () => {
    const { page: plain } = await open_page(appUrl('plain'));
    await plain.waitForSelector('.qd-app');
    eq(await plain.evaluate(() => document.documentElement.dataset.desktop), 'false', 'plain data-desktop');
    await plain.close();
    const { page, problems } = await open_page(appUrl('shell'));
    await page.waitForSelector('.qd-app');
    eq(await page.evaluate(() => window.__violations), [], 'policy violations');
    eq(problems, [], 'console errors');
    eq(await page.evaluate(() => document.documentElement.dataset.desktop), 'true', 'data-desktop');
    await page.close();
  });
}
