// How the page's endless loops run: smoothly where WebKit chooses how to draw, in coarse steps
// where the shell says every frame is painted on the CPU (the root's data-drawing="cpu", set by
// shell/motion_rest.ts from the shell's flag). Every loop of the welcome screen, in one table.
export default function ({ test, eq, open_page, appUrl }) {
  test('the welcome loops step only where every frame is painted on the CPU', async () => {
    const { page, problems } = await open_page(appUrl('transfer_none'));
    await page.waitForSelector('.qd-hero .qd-pdot.fill');
    const loops = () =>
      page.evaluate(() => {
        const of = (selector, pseudo) => {
          const style = getComputedStyle(document.querySelector(selector), pseudo);
          return `${style.animationName} ${style.animationTimingFunction}`;
        };
        return {
          ring: of('.qd-hero-ring'),
          secondRing: of('.qd-hero-ring.two'),
          cable: of('.qd-hero-cable'),
          dot: of('.qd-pdot.fill', '::after'),
          spinner: of('.qd-wait-spin'),
        };
      });
    eq(
      await loops(),
      {
        ring: 'qd-ring ease-out',
        secondRing: 'qd-ring ease-out',
        cable: 'qd-plug ease-in-out',
        dot: 'qd-fillin ease-in-out',
        spinner: 'spin linear',
      },
      'a page the shell has not marked runs its loops smoothly',
    );
    await page.evaluate(() => {
      document.documentElement.dataset.drawing = 'cpu';
    });
    eq(
      await loops(),
      {
        // The ring's keyframes carry its steps and keep its ease-out curve.
        ring: 'qd-ring-stepped ease-out',
        secondRing: 'qd-ring-stepped ease-out',
        cable: 'qd-plug steps(12)',
        dot: 'qd-fillin steps(45)',
        spinner: 'spin steps(12)',
      },
      'painted on the CPU, every loop steps',
    );
    const ringDelay = await page.$eval('.qd-hero-ring.two', (e) => getComputedStyle(e).animationDelay);
    eq(ringDelay, '1.6s', "the second ring's delay is whole steps of the first's");
    eq(problems, [], 'console errors');
    await page.close();
  });
}
