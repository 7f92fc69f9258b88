// How the page's endless loops run: smoothly where WebKit chooses how to draw, in coarse steps
// where the shell says every frame is painted on the CPU (the root's data-drawing="cpu", set by
// shell/motion_rest.ts from the shell's flag). Every loop of the welcome screen, in one table,
// measured as drawn: each loop is stopped at many moments of one turn and its look read back, so
// the frames it draws are counted, whatever the stylesheet writes to get them.
export default function ({ test, eq, check, open_page, appUrl, galleryUrl }) {
  const LOOPS = [
    ['ring', '.qd-hero-ring'],
    ['second ring', '.qd-hero-ring.two'],
    ['cable', '.qd-hero-cable'],
    ['dot', '.qd-pdot.fill', '::after'],
    ['spinner', '.qd-wait-spin'],
  ];

  /** Per loop: the frames one turn draws, the turn's length and its delay, in ms. */
  const measure = (page) =>
    page.evaluate((loops) => {
      // Finer than any screen's frame: a loop that changes at every look is smooth.
      const LOOK_MS = 2;
      return Object.fromEntries(
        loops.map(([name, selector, pseudo = null]) => {
          const el = document.querySelector(selector);
          const animation = el.getAnimations({ subtree: true }).find((a) => (a.effect.pseudoElement ?? null) === pseudo);
          const { delay, duration } = animation.effect.getComputedTiming();
          animation.pause();
          const looks = [];
          for (let t = 0; t < duration; t += LOOK_MS) {
            animation.currentTime = delay + t;
            const style = getComputedStyle(el, pseudo);
            looks.push(`${style.transform} ${style.opacity}`);
          }
          animation.play();
          // The turn's last look against its first: the step back to the start is a frame too.
          const frames = looks.filter((look, i) => look !== looks[(i + looks.length - 1) % looks.length]).length;
          return [name, { frames, duration, delay }];
        }),
      );
    }, LOOPS);

  const perSecond = ({ frames, duration }) => frames / (duration / 1000);

  test('the welcome loops step only where every frame is painted on the CPU', async () => {
    const { page, problems } = await open_page(appUrl('transfer_none'));
    await page.waitForSelector('.qd-hero .qd-pdot.fill');
    // A screen draws 60 frames a second: a smooth loop has a new look in each.
    for (const [name, loop] of Object.entries(await measure(page))) {
      check(perSecond(loop) >= 60, `unmarked, the ${name} draws ${perSecond(loop).toFixed(1)} frames a second`);
    }
    await page.evaluate(() => {
      document.documentElement.dataset.drawing = 'cpu';
    });
    const stepped = await measure(page);
    for (const [name, loop] of Object.entries(stepped)) {
      // Still moving to the eye, in at most a quarter of a screen's frames.
      const rate = perSecond(loop);
      check(rate >= 4 && rate <= 16, `painted on the CPU, the ${name} draws ${rate.toFixed(1)} frames a second`);
    }
    // The rings and the dots share their frames: each one's frames and delay are whole frames of
    // the first ring's, so the web view paints them together.
    const grid = stepped.ring.duration / stepped.ring.frames;
    const whole = (ms) => Math.abs(ms / grid - Math.round(ms / grid)) < 0.01;
    for (const name of ['second ring', 'dot']) {
      const { frames, duration, delay } = stepped[name];
      check(whole(duration / frames) && whole(delay), `the ${name}'s frames (${duration / frames} ms, delay ${delay} ms) off the rings' grid of ${grid} ms`);
    }
    check(problems.length === 0, `console errors ${JSON.stringify(problems)}`);
    await page.close();
  });

  // Guards against a card's spinner and its bar of unknown progress changing in the same frame where
  // every frame is painted on the CPU: WebKit then paints and sends the whole page for each look.
  test('painted on the CPU, a spinner and its bar of unknown progress take a few looks a second, never in one frame', async () => {
    const { page, problems } = await open_page(galleryUrl());
    await page.waitForSelector('#grid .qd-card');
    await page.evaluate(() => {
      document.documentElement.dataset.drawing = 'cpu';
    });
    // The installation first tells how far it is: the spinner turns beside a bar that stands. Some
    // frames later it tells no more: the bar becomes one of unknown progress.
    const LIVE = '#grid .qd-card:last-child';
    await page.evaluate(() => window.__fake.emit('installation-progress', { bundleId: 'x', phase: 'install', percent: 62 }));
    await page.waitForFunction((live) => document.querySelector(`${live} .qd-spin`), LIVE);
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => requestAnimationFrame(done)))));
    await page.evaluate(() => window.__fake.emit('installation-progress', { bundleId: 'x', phase: 'install' }));
    await page.waitForFunction((live) => document.querySelector(`${live} .qd-bar.ind`)?.firstElementChild.getAnimations()[0]?.startTime != null, LIVE);

    // Each one's looks over two seconds of the page's timeline: the times at which it changes.
    const { starts, changes } = await page.evaluate((live) => {
      const LOOK_MS = 2;
      const loops = [document.querySelector(`${live} .qd-spin`), document.querySelector(`${live} .qd-bar.ind > i`)].map((el) => ({ el, animation: el.getAnimations()[0] }));
      const starts = loops.map(({ animation }) => animation.startTime);
      const from = Math.max(...starts);
      const changes = loops.map(({ el, animation }, i) => {
        animation.pause();
        const times = [];
        let last = null;
        for (let t = from; t < from + 2000; t += LOOK_MS) {
          animation.currentTime = t - starts[i];
          const look = getComputedStyle(el).transform;
          if (last !== null && look !== last) times.push(t);
          last = look;
        }
        animation.play();
        return times;
      });
      return { starts, changes };
    }, LIVE);
    const [spinner, bar] = changes;
    eq(starts[0], starts[1], 'the spinner starts its turn with the bar');
    // A frame lasts a sixtieth of a second at most; the two keep far more apart than that.
    const closest = Math.min(...spinner.flatMap((s) => bar.map((b) => Math.abs(s - b))));
    check(closest >= 50, `the spinner and the bar change ${closest} ms apart`);
    for (const [name, times] of [['spinner', spinner], ['bar', bar]]) {
      const rate = times.length / 2;
      check(rate >= 2 && rate <= 5, `the ${name} draws ${rate} frames a second`);
    }
    check(problems.length === 0, `console errors ${JSON.stringify(problems)}`);
    await page.close();
  });
}
