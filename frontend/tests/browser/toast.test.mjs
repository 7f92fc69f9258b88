// The toast in the built page, under a clock the test holds (in a file of its own: the clock
// belongs to the whole browser context). On a loaded machine a toast shown at start could be gone
// before the page had been looked at.
export default function ({ test, eq, check, open_page, galleryUrl, shot }) {
  test('the toast sits above the start bar and goes after 2,600 ms, light and dark', async () => {
    const { page } = await open_page(galleryUrl('?theme=light'));
    const start = new Date('2026-03-12T15:00:00Z');
    await page.clock.install({ time: start });
    await page.reload();
    await page.waitForSelector('.qd-bar-act');
    // Far enough ahead for a loaded machine: the clock runs on its own until it is paused.
    await page.clock.pauseAt(new Date(start.getTime() + 3_600_000));
    for (const theme of ['light', 'dark']) {
      await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
      await page.evaluate(() => window.__show_toast('Сохранено в библиотеку'));
      await page.waitForSelector('.qd-toast');
      // It had covered the lines of the dock under it.
      const [toast, bar] = await Promise.all(['.qd-toast', '.qd-dock .qd-bar-act'].map((s) => page.$eval(s, (el) => el.getBoundingClientRect().toJSON())));
      check(toast.bottom <= bar.top, `the toast above the start bar ${JSON.stringify([toast, bar])}`);
      await shot(page, `toast-${theme}`);
      await page.clock.runFor(2599);
      eq(await page.textContent('.qd-toast'), 'Сохранено в библиотеку', `still shown at 2,599 ms (${theme})`);
      await page.clock.runFor(1);
      await page.waitForSelector('.qd-toast', { state: 'detached' });
    }
    await page.close();
  });
}
