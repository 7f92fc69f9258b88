// The drawn iPhone in the components page: both kinds, small, with a check and a preview.
import { join } from 'node:path';

export default function ({ test, eq, open_page, galleryUrl, artifacts }) {
  for (const theme of ['light', 'dark']) {
    test(`phone pictures in the ${theme} theme; reduced motion stops the dots`, async () => {
      const { page } = await open_page(galleryUrl(`?theme=${theme}`), { colorScheme: theme });
      const phones = await page.waitForSelector('#phones');
      eq(await page.$$eval('#phones .qd-mock', (m) => m.map((x) => x.getAttribute('aria-hidden'))), ['true', 'true', 'true', null], 'hidden without a preview');
      eq(await page.getAttribute('#phones img.qd-preview', 'alt'), 'Экран iPhone 16', 'preview alt');
      eq(await page.$eval('#phones .qd-pdot.fill:nth-child(4)', (d) => getComputedStyle(d).animationDelay), '1.2s', 'staggered by index');
      // The start bar would cover the pictures.
      await page.evaluate(() => document.querySelector('.qd-dock')?.remove());
      await phones.screenshot({ path: join(artifacts, `phones-${theme}.png`) });
      await page.emulateMedia({ reducedMotion: 'reduce' });
      eq(await page.$eval('#phones .qd-pdot.fill', (d) => getComputedStyle(d).animationName), 'none', 'reduced motion');
      await page.close();
    });
  }
}
