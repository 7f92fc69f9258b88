// The save-to-library dialog in the built page: keyboard, a new group, saving.
export default function ({ test, eq, check, open_page, appUrl, called, shot }) {
  test('the save dialog: focus, Tab cycle, a new group, the account, saving; light, dark and narrow', async () => {
    for (const [theme, width, height] of [['light', 1280, 900], ['dark', 1280, 900], ['light', 800, 700]]) {
      const { page, problems } = await open_page(appUrl('save'), { colorScheme: theme, width, height });
      await page.waitForSelector('.library-group-choice');
      await page.waitForSelector('.library-account');
      await page.waitForFunction(() => document.activeElement?.getAttribute('aria-label') === 'Закрыть');
      eq(await page.textContent('.library-account'), 'Сохранить аккаунт anna.petrova@example.comТолько адрес, без пароля и данных входа.', 'account offer');
      if (width === 1280 && theme === 'light') {
        // Tab stays inside the dialog.
        for (let i = 0; i < 12; i++) await page.keyboard.press('Tab');
        eq(await page.evaluate(() => !!document.activeElement?.closest('.library-dialog')), true, 'focus kept inside');
        await page.click('.library-group-new');
        await page.waitForFunction(() => document.activeElement?.matches('.library-group-form input'));
        await page.keyboard.type('Для клиентов');
        await page.keyboard.press('Enter');
        await page.waitForSelector('.library-group-choice.chosen >> text=Для клиентов');
        eq(await page.$$eval('.library-group-choice[aria-pressed="true"]', (b) => b.map((x) => x.textContent)), ['Для клиентов'], 'one choice pressed');
        eq(await page.evaluate(() => document.activeElement?.textContent), 'Создать новую группу', 'focus back on the form button');
      }
      await shot(page, `save-dialog-${theme}${width < 1000 ? '-narrow' : ''}`);
      if (width === 1280 && theme === 'light') {
        await page.click('.library-actions .primary');
        await called(page, 'library_save_apps');
        await page.waitForSelector('.library-dialog', { state: 'detached' });
        const sent = await page.evaluate(() => window.__fake.calls.find((c) => c.command === 'library_save_apps').args.apps);
        eq(sent.length, 8, 'apps saved');
        eq([sent[0].groupId, sent[0].accounts], ['g-new', ['anna.petrova@example.com']], 'group and account');
        check(sent[0].icon.startsWith('data:image/png;base64,'), 'icon kept');
      }
      eq(await page.evaluate(() => window.__violations), [], 'policy violations');
      eq(problems, [], 'console errors');
      await page.close();
    }
  });
}
