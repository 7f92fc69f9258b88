// A transfer run in the built page over stand-in phones and a scripted back
// end: the dock and the cards in every phase, the account prompts, a stop and
// the update refusal; light, dark and 800 px.
export default function ({ test, eq, check, open_page, appUrl, shot }) {
  async function start_page(variant, options) {
    const opened = await open_page(appUrl('transfer_run', `&variant=${variant}`), options);
    await opened.page.waitForFunction(() => {
      const b = document.querySelector('.qd-dock .qd-dbtn.primary');
      return b && !b.disabled && b.textContent.includes('2');
    });
    // The start button ignores clicks during its first half second on screen.
    await opened.page.waitForTimeout(600);
    return opened;
  }
  const gate = (page, how, name) => page.evaluate(([h, n]) => (h === 'hold' ? (window.__gates.hold[n] = true) : window.__gates[h](n)), [how, name]);
  const title = (page) => page.textContent('.qd-dock .qd-num');
  const lines = (page) => page.$$eval('.qd-dock .qd-dsay > span', (s) => s.map((x) => x.textContent));
  const tags = (page) => page.$$eval('.qd-run-apps .qd-tag', (t) => t.map((x) => x.textContent));
  const press = async (page, label) => {
    // Buttons whose action just changed ignore clicks for half a second.
    await page.waitForTimeout(600);
    await page.click(`.qd-dock button:has-text("${label}")`);
  };
  const until_title = (page, text) => page.waitForFunction((t) => document.querySelector('.qd-dock .qd-num')?.textContent === t, text);
  const clean = async (page, problems) => {
    eq(await page.evaluate(() => window.__violations), [], 'policy violations');
    eq(problems, [], 'console errors');
    await page.close();
  };

  test('a two-app run: one downloads while the other installs, then all done', async () => {
    const { page, problems } = await start_page('signed');
    await gate(page, 'hold', 'download');
    await gate(page, 'hold', 'install');
    await page.click('.qd-dock .qd-dbtn.primary');
    await page.waitForSelector('.qd-run-apps');
    await page.waitForFunction(() => [...document.querySelectorAll('.qd-run-apps .qd-tag')].some((t) => t.textContent === 'Скачиваем 42%'));
    eq(await title(page), 'Скачиваем и ставим · 1 из 2', 'work title');
    eq(await page.getAttribute('.qd-big', 'aria-label'), 'Общий прогресс переноса', 'overall bar');
    eq(await page.textContent('.qd-top .qd-mut'), 'Заметки · скачиваем 42%', 'what happens now');
    await shot(page, 'run-downloading');
    await gate(page, 'step', 'download');
    await page.waitForFunction(() => {
      const t = [...document.querySelectorAll('.qd-run-apps .qd-tag')].map((x) => x.textContent);
      return t[0] === 'Ставим…' && t[1] === 'Скачиваем 42%';
    });
    eq(await page.$eval('.qd-run-apps .qd-card .qd-bar i', (i) => i.style.transform), 'translateX(-37%)', 'install bar at the event percent');
    eq(await page.textContent('.qd-top .qd-mut'), 'Заметки · ставим', 'installing now');
    await shot(page, 'run-installing');
    await gate(page, 'release', 'download');
    await gate(page, 'release', 'install');
    await until_title(page, 'Всё готово: установлено 2');
    eq(await tags(page), ['Установлено', 'Установлено'], 'cards');
    eq(await lines(page), ['Вы остались в anna.petrova@example.com', 'Скачанные файлы удалены'], 'summary lines');
    eq(await page.textContent('.qd-dock .qd-dbtn.primary'), 'Готово', 'done button');
    await shot(page, 'run-done');
    await clean(page, problems);
  });

  for (const [theme, width] of [['dark', 1280], ['light', 800]]) {
    test(`a finished run, ${theme}, ${width} px`, async () => {
      const { page, problems } = await start_page('signed', { colorScheme: theme, width });
      await page.click('.qd-dock .qd-dbtn.primary');
      await until_title(page, 'Всё готово: установлено 2');
      await shot(page, `run-done-${theme}-${width}`);
      await clean(page, problems);
    });
  }

  test('nobody signed in with saved files: the files prompt, then installs without a sign-in', async () => {
    const { page, problems } = await start_page('files');
    await page.click('.qd-dock .qd-dbtn.primary');
    await until_title(page, 'Сохранённые файлы: 2');
    eq(await lines(page), ['Скачаны под anna.petrova@example.com.', 'Поставим их без входа в Apple ID.', 'На телефоне приложение попросит войти в этот аккаунт.'], 'prompt lines');
    await shot(page, 'run-login-files');
    await press(page, 'Поставить из файлов');
    await until_title(page, 'Всё готово: установлено 2');
    eq(await lines(page), ['Откройте их на iPhone и войдите в anna.petrova@example.com, когда попросит.'], 'where to sign in');
    await clean(page, problems);
  });

  test('another Apple ID signed in: the current-account offer, and skipping it', async () => {
    const { page, problems } = await start_page('offer');
    await page.click('.qd-dock .qd-dbtn.primary');
    // The purchase account as the phones tell it: the new phone's placeholders carry only the masked address.
    await until_title(page, 'Дальше 2 под ann***va@example.com');
    eq(await lines(page), ['Сейчас вход в petr@example.com, а эти приложения скачивали под ann***va@example.com.', 'Под текущим входом Apple может их не выдать.'], 'offer lines');
    await shot(page, 'run-login-offer');
    await press(page, 'Пропустить эти приложения');

    await until_title(page, 'Установлено 0 из 2');
    eq(await tags(page), ['Пропущено', 'Пропущено'], 'skipped cards');
    eq((await lines(page))[0], 'Пропущено 2', 'counts');
    await shot(page, 'run-done-warn');
    await clean(page, problems);
  });

  test('stop while installing: "Останавливаем…", then the stopped summary with the update hint', async () => {
    const { page, problems } = await start_page('stop');
    await gate(page, 'hold', 'install');
    await gate(page, 'hold', 'cancel');
    await page.click('.qd-dock .qd-dbtn.primary');
    await page.waitForFunction(() => document.querySelector('.qd-run-apps .qd-tag')?.textContent === 'Ставим…');
    await press(page, 'Остановить');
    await until_title(page, 'Останавливаем…');
    // Unavailable, yet not disabled, which would drop the focus: a second press stops nothing more.
    const stops = () => page.evaluate(() => window.__fake.commands().filter((c) => c.startsWith('cancel_')).length);
    const asked = await stops();
    eq(await page.$eval('.qd-dock .qd-dacts button:last-child', (b) => [b.disabled, b.getAttribute('aria-disabled')]), [false, 'true'], 'stop unavailable');
    await page.waitForTimeout(600);
    await page.$eval('.qd-dock .qd-dacts button:last-child', (b) => b.click());
    await page.waitForTimeout(100);
    eq(await stops(), asked, 'stop pressed once');
    await shot(page, 'run-stopping');
    await gate(page, 'release', 'cancel');
    await until_title(page, 'Остановлено: установлено 0 из 2');
    eq(await tags(page), ['Ожидание установки остановлено', 'Скачано, но не установлено'], 'cards after the stop');
    check((await lines(page)).includes('Итог не подтверждён 1 — проверьте iPhone'), `the unconfirmed line in ${JSON.stringify(await lines(page))}`);
    await page.waitForSelector('.qd-dock .qd-update-hint');
    check(await page.$('.qd-rico.stop'), 'stop sign');
    await shot(page, 'run-stopped');
    await clean(page, problems);
  });

  test('a newer program required: the run does not start and says so', async () => {
    const { page, problems } = await start_page('update_required');
    await page.click('.qd-dock .qd-dbtn.primary');
    await page.waitForSelector('.qd-dock .qd-derr');
    eq(await page.textContent('.qd-dock .qd-derr'), 'Нужна новая версия программы. Обновите её в левой панели и повторите перенос.', 'refusal');
    eq(await title(page), 'Не удалось подготовить перенос', 'title');
    await shot(page, 'run-update-required');
    await clean(page, problems);
  });
}
