// The pages that rest while nothing happens: the welcome, the app list, a run standing still or
// finished, and the journal with a live transfer. Under a clock the test holds (in a file of its
// own: the clock belongs to the whole browser context), the page must reach data-motion="quiet"
// after the quiet time with no input, its polls still running; its decorative loops must then be
// paused, while the spinners of work under way keep turning.
import { join } from 'node:path';

export default function ({ test, eq, check, open_page, appUrl, shot, createServer, root }) {
  /** The page's own quiet time, read from its source through Vite as the page's build reads it. */
  let quietAfterMs = null;
  async function quiet_after_ms() {
    if (quietAfterMs === null) {
      const server = await createServer({ root, configFile: join(root, 'vite.config.ts'), logLevel: 'silent', appType: 'custom', server: { middlewareMode: true, hmr: false } });
      try {
        quietAfterMs = (await server.ssrLoadModule('/src/shell/motion_rest.ts')).QUIET_AFTER_MS;
      } finally {
        await server.close();
      }
    }
    return quietAfterMs;
  }
  const motion = (page) => page.evaluate(() => document.documentElement.dataset.motion);
  const asked = (page, command) => page.evaluate((c) => window.__fake.commands().filter((x) => x === c).length, command);

  /** Opens the page under a held clock; `ready` brings it to the screen while the clock runs on its own. */
  async function held(url, ready) {
    const opened = await open_page(url);
    const { page } = opened;
    await page.clock.install({ time: new Date('2026-03-12T15:00:00Z') });
    // The clock is the context's: the test before may have left it paused.
    await page.clock.resume();
    await page.reload();
    await ready(page);
    // Far enough ahead for a loaded machine: from here on time moves only when the test says.
    const now = await page.evaluate(() => Date.now());
    await page.clock.pauseAt(new Date(now + 60_000));
    return opened;
  }

  /** From a person's last move, the page runs its loops for the quiet time, then rests; polls go on. */
  async function rests(page, poll, what) {
    await page.mouse.move(40, 40);
    await page.mouse.move(60, 60);
    eq(await motion(page), 'on', `${what}: on after a move`);
    const before = poll ? await asked(page, poll) : 0;
    const quiet = await quiet_after_ms();
    await page.clock.runFor(quiet - 500);
    eq(await motion(page), 'on', `${what}: still on within the quiet time`);
    await page.clock.runFor(1000);
    eq(await motion(page), 'quiet', `${what}: quiet after the quiet time`);
    if (poll) check((await asked(page, poll)) > before, `${what}: ${poll} was asked while the page went quiet`);
  }

  const paused = (page, selector) => page.$$eval(selector, (els) => els.map((e) => getComputedStyle(e).animationPlayState));

  /** Where each loop of `selector` is in its turn (the time of its animation), in ms. */
  const loop_times = (page, selector) => page.$$eval(selector, (els) => els.map((e) => e.getAnimations()[0]?.currentTime ?? null));
  /**
   * Whether every loop of `selector` moves on: each one's time, looked at again and again, leaves
   * where it was. The page's clock is held, but its animations run on the browser's own.
   */
  async function turning(page, selector) {
    const first = await loop_times(page, selector);
    check(first.length > 0 && first.every((t) => t !== null), `${selector}: no loop to look at ${JSON.stringify(first)}`);
    // Only a guard against a hang: a turning loop moves on within a frame or two.
    for (const guard = Date.now() + 60_000; Date.now() < guard; ) {
      const now = await loop_times(page, selector);
      if (now.every((t, i) => t !== first[i])) return true;
      await page.waitForTimeout(50);
    }
    return false;
  }
  /** Whether every loop of `selector` stands: paused, and its time the same a while later. */
  async function standing(page, selector) {
    // The page applies a new motion state on its next render: wait for the pause to reach the
    // loops (only a guard against a hang), then see that their time stands. A pause still pending
    // already reads "paused" while the loop's time moves on to the frame that applies it, which a
    // loaded machine draws late.
    const states = () =>
      page.$$eval(selector, (els) =>
        els.map((e) => {
          const a = e.getAnimations()[0];
          return a?.pending ? 'pending' : a?.playState;
        }),
      );
    for (const guard = Date.now() + 60_000; Date.now() < guard; await page.waitForTimeout(50))
      if ((await states()).every((s) => s === 'paused')) break;
    const first = await loop_times(page, selector);
    await page.waitForTimeout(300);
    const later = await loop_times(page, selector);
    return first.length > 0 && (await states()).every((s) => s === 'paused') && JSON.stringify(first) === JSON.stringify(later);
  }
  // Another window takes the keyboard, or the window leaves the screen, as the browser tells a page.
  const blur = (page) => page.evaluate(() => window.dispatchEvent(new Event('blur')));
  const focus = (page) => page.evaluate(() => window.dispatchEvent(new Event('focus')));
  const hide = (page, hidden) =>
    page.evaluate((h) => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (h ? 'hidden' : 'visible') });
      document.dispatchEvent(new Event('visibilitychange'));
    }, hidden);

  test('the app list of a pair rests with its arrow paused', async () => {
    const { page, problems } = await held(appUrl('transfer_pair'), async (p) => {
      await p.waitForSelector('.qd-sec');
      await p.waitForFunction(() => document.querySelector('.qd-dock .qd-dbtn.primary:not([disabled])'));
    });
    await rests(page, null, 'app list');
    eq(await paused(page, '.qd-phones .qd-arr'), ['paused'], 'the arrow between the phones');
    await page.clock.runFor(30_000);
    eq(await motion(page), 'quiet', 'app list: still quiet over the phone polls');
    await shot(page, 'rest-applist');
    eq(problems, [], 'console errors');
    await page.close();
  });

  // Guards against the welcome's «Ждём iPhone» spinner turning for as long as nobody comes, with or
  // without the phone service: waiting for a phone is no work, and each turn costs a frame.
  for (const [what, scenario, ready] of [
    ['the welcome', 'transfer_none', '.qd-hero .qd-wait-spin'],
    ['the welcome under the notice of no phone service', 'transfer_no_service', '.qd-pnotice.err'],
  ]) {
    test(`${what} rests with its spinner, which turns again as soon as the person is back`, async () => {
      const { page, problems } = await held(appUrl(scenario), async (p) => {
        await p.waitForSelector(ready);
        await p.waitForSelector('.qd-hero .qd-wait-spin');
      });
      await rests(page, null, what);
      const LOOPS = '.qd-hero .qd-wait-spin, .qd-hero-ring, .qd-hero-cable';
      check(await standing(page, LOOPS), `${what}: the spinner and the rings rest`);
      await page.mouse.move(80, 80);
      eq(await motion(page), 'on', `${what}: on at the person's move`);
      check(await turning(page, LOOPS), `${what}: the spinner and the rings turn again`);
      await shot(page, `rest-${scenario}`);
      eq(problems, [], 'console errors');
      await page.close();
    });
  }

  // Starts the run of two apps and holds its first download at 42 %.
  const start_held_download = async (p) => {
    await p.waitForFunction(() => {
      const b = document.querySelector('.qd-dock .qd-dbtn.primary');
      return b && !b.disabled && b.textContent.includes('2');
    });
    await p.evaluate(() => { window.__gates.hold.download = true; });
    // The start button ignores clicks during its first half second on screen.
    await p.clock.runFor(600);
    await p.click('.qd-dock .qd-dbtn.primary');
    await p.waitForFunction(() => [...document.querySelectorAll('.qd-run-apps .qd-tag')].some((t) => t.textContent === 'Скачиваем 42%'));
  };

  for (const [state, finish] of [
    ['waiting on a download that stands still', null],
    ['finished', async (page) => {
      await page.evaluate(() => window.__gates.release('download'));
      await page.waitForFunction(() => document.querySelector('.qd-dock .qd-num')?.textContent?.startsWith('Всё готово'));
    }],
  ]) {
    test(`a run ${state} rests`, async () => {
      const { page, problems } = await held(appUrl('transfer_run', '&variant=signed'), async (p) => {
        await start_held_download(p);
        if (finish) await finish(p);
      });
      if (!finish) {
        await rests(page, 'download_progress', 'a run waiting');
        const SPINNERS = '.qd-run-apps .qd-spin';
        const ARROW = '.qd-phones .qd-arr';
        // Guards against the spinners of a download under way freezing once nothing changed for a
        // while, or beside another window: a frozen spinner reads as a hang.
        check(await turning(page, SPINNERS), 'the spinners of the run turn on a quiet page');
        check(await standing(page, ARROW), 'the arrow between the phones rests on a quiet page');
        await blur(page);
        eq(await motion(page), 'away', 'another window has the keyboard');
        check(await turning(page, SPINNERS), 'the spinners turn beside another window');
        check(await standing(page, ARROW), 'the arrow rests beside another window');
        await hide(page, true);
        eq(await motion(page), 'hidden', 'the window is hidden');
        check(await standing(page, `${SPINNERS}, ${ARROW}`), 'nothing turns in a hidden window');
        await hide(page, false);
        await focus(page);
        eq(await motion(page), 'on', 'shown again with the keyboard');
        check(await turning(page, `${SPINNERS}, ${ARROW}`), 'everything turns again');
        // A download standing still is asked ever less often: 16 beats of 700 ms, far fewer questions.
        const before = await asked(page, 'download_progress');
        await page.clock.runFor(16 * 700);
        const polls = (await asked(page, 'download_progress')) - before;
        check(polls >= 1 && polls <= 4, `a still download asked ${polls} times in 16 beats`);
        eq(await page.textContent('.qd-top .qd-mut'), 'Заметки · скачиваем 42%', 'what happens now');
        await shot(page, 'rest-run-waiting');
      } else {
        await rests(page, null, 'a finished run');
        await shot(page, 'rest-run-finished');
      }
      eq(problems, [], 'console errors');
      await page.close();
    });
  }

  // Guards against a run left behind another page asking for a progress nobody sees.
  test('a run behind another page asks for no progress until its page is shown again', async () => {
    const { page, problems } = await held(appUrl('transfer_run', '&variant=signed'), start_held_download);
    await page.click('.qd-nav button:has-text("История")');
    await page.waitForSelector('.qd-histpage');
    const before = await asked(page, 'download_progress');
    await page.clock.runFor(60_000);
    eq((await asked(page, 'download_progress')) - before, 0, 'progress asked behind the journal in 60 s');
    await page.click('.qd-nav button:has-text("Перенос")');
    await page.clock.runFor(100);
    await page.waitForFunction((n) => window.__fake.commands().filter((x) => x === 'download_progress').length > n, before);
    eq(await page.textContent('.qd-top .qd-mut'), 'Заметки · скачиваем 42%', 'the run as it was');
    eq(problems, [], 'console errors');
    await page.close();
  });

  test('the journal with a live transfer rests, and its refresh with it', async () => {
    const { page, problems } = await held(appUrl('journal'), async (p) => {
      await p.click('.qd-nav button:has-text("История")');
      await p.waitForSelector('.h-row:has(.h-pill.live)');
    });
    await rests(page, 'history_transfers', 'journal');
    check(await turning(page, '.h-row:has(.h-pill.live) .qd-spin'), 'the live spinner turns on a quiet page');
    // A live transfer with no news is asked once in four beats of 3 s once its poll rests: after
    // the rest has set in, two questions in eight beats.
    await page.clock.runFor(8 * 3000);
    const before = await asked(page, 'history_transfers');
    await page.clock.runFor(8 * 3000);
    eq((await asked(page, 'history_transfers')) - before, 2, 'questions of a still journal in 8 beats');
    eq(await motion(page), 'quiet', 'journal: still quiet');
    await shot(page, 'rest-journal');
    eq(problems, [], 'console errors');
    await page.close();
  });
}
