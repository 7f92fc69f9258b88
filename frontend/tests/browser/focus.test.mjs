// Where the keyboard focus goes when a dialog closes or a view replaces another: back to the
// control that opened the dialog, or to the new view's heading; never to the page's body, from
// where a keyboard user would start again at the top.
export default function ({ test, eq, open_page, appUrl }) {
  const focused = (page) =>
    page.evaluate(() => {
      const el = document.activeElement;
      return el === document.body || !el ? 'body' : `${el.tagName.toLowerCase()} ${el.textContent.replace(/\s+/g, ' ').trim()}`;
    });

  test('Escape in the sign-in dialog gives the focus back to the control that opened it', async () => {
    const { page } = await open_page(appUrl('signin'));
    await page.waitForSelector('.qd-plaque.empty:not([aria-disabled])');
    const cases = [
      { opener: '.qd-plaque', what: 'the plaque' },
      // A button of the page, disabled while a sign-in runs: the focus had fallen to the body.
      { opener: '#ask-login', what: 'the page button' },
      // With a session running, the cancel goes through the back end first.
      { opener: '#ask-login', what: 'the page button after a cancelled session', email: 'anna@example.com' },
    ];
    for (const { opener, what, email } of cases) {
      await page.focus(opener);
      await page.keyboard.press('Enter');
      await page.waitForSelector('.apple-auth-dialog .auth-field input:focus');
      if (email) {
        await page.keyboard.type(email);
        await page.keyboard.press('Enter');
        await page.waitForSelector('.apple-auth-dialog input[type="password"]:focus');
      }
      await page.keyboard.press('Escape');
      await page.waitForSelector('.apple-auth-dialog', { state: 'detached' });
      await page.waitForFunction(() => document.activeElement !== document.body);
      eq(await page.evaluate((s) => document.activeElement?.matches(s), opener), true, `${what} has the focus again`);
    }
    await page.close();
  });

  test('opening a journal entry moves the focus to its heading, and back to the list\'s', async () => {
    const { page } = await open_page(appUrl('journal'));
    await page.click('.qd-nav button:has-text("История")');
    await page.waitForSelector('.h-row');
    await page.focus('.h-row');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.h-herotext h1');
    await page.waitForFunction(() => document.activeElement?.matches('.h-herotext h1'));
    eq(await focused(page), `h1 ${await page.textContent('.h-herotext h1')}`, 'the entry heading has the focus');
    await page.keyboard.press('Tab');
    eq(await page.evaluate(() => document.activeElement?.closest('.h-listview') === null && document.activeElement !== document.body), true, 'Tab goes on inside the entry');
    await page.click('.h-back');
    await page.waitForFunction(() => document.activeElement?.matches('.h-title h1'));
    eq(await focused(page), 'h1 История', 'the list heading has the focus');
    await page.close();
  });

  test('switching to the catalog tab moves the focus to its heading; arrows keep it on the tabs', async () => {
    const { page } = await open_page(appUrl('library'));
    await page.click('.qd-nav button:has-text("Библиотека")');
    await page.waitForSelector('.qd-lcard');
    await page.focus('[role="tab"]:has-text("Каталог")');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.qd-ccard');
    await page.waitForFunction(() => document.activeElement?.tagName === 'H1');
    eq(await focused(page), 'h1 Библиотека', 'the catalog heading has the focus');
    eq(await page.evaluate(() => !!document.activeElement.closest('.qd-libhead') && !!document.querySelector('.qd-ccard')), true, 'in the catalog view');
    await page.click('[role="tab"]:has-text("Мои приложения")');
    await page.waitForSelector('.qd-lcard');
    await page.waitForFunction(() => document.activeElement?.tagName === 'H1');
    eq(await focused(page), 'h1 Библиотека', 'back in the library, its heading has the focus');
    // The tab list's own keys: the chosen tab takes the focus.
    await page.focus('[role="tab"][aria-selected="true"]');
    await page.keyboard.press('ArrowRight');
    await page.waitForSelector('.qd-ccard');
    await page.waitForFunction(() => document.activeElement?.getAttribute('role') === 'tab');
    eq(await focused(page), 'button Каталог' + (await page.textContent('[role="tab"][aria-selected="true"] .qd-vcount').catch(() => '')), 'the catalog tab has the focus');
    await page.close();
  });
}
