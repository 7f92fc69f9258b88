// The sign-in dialog and the account picker in the built page over the
// sign-in stand-in: each phase, the errors, the picker, light, dark, narrow.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

export default function ({ test, eq, check, open_page, appUrl, called, shot, root }) {
  const dialogText = (page) => page.$eval('.apple-auth-dialog', (d) => ({ title: d.querySelector('h2').textContent, lead: d.querySelector('#apple-auth-lead').innerText }));
  const field = '.apple-auth-dialog .auth-field input';

  async function start(opts = {}, query = '') {
    const { page, problems } = await open_page(appUrl('signin', query), opts);
    await page.waitForSelector('.qd-plaque.empty:not([aria-disabled])');
    return { page, problems };
  }
  async function open(page) {
    await page.click('.qd-plaque');
    await page.waitForSelector('.apple-auth-dialog');
  }
  async function enter(page, value, next) {
    await page.fill(field, value);
    await page.keyboard.press('Enter');
    if (next) await page.waitForSelector(next);
  }
  const steer = (page, fields) => page.evaluate((f) => Object.assign(window.__signin, f), fields);

  for (const [theme, width, height] of [['light', 1280, 900], ['dark', 1280, 900], ['light', 800, 700]]) {
    const tag = `${theme}${width < 1000 ? '-narrow' : ''}`;
    test(`the sign-in dialog step by step (${tag})`, async () => {
      const { page, problems } = await start({ colorScheme: theme, width, height });
      await shot(page, `signin-plaque-${tag}`);
      await open(page);
      // The dialog gives its field the focus in an effect, after the frame that drew it.
      await page.waitForFunction(() => document.activeElement?.matches('.auth-field input'));
      eq(await page.evaluate(() => document.activeElement?.matches('.auth-field input')), true, 'the field has the focus');
      eq(await dialogText(page), { title: 'Вход в Apple ID', lead: 'Войдите в аккаунт, под которым были куплены приложения.' }, 'e-mail step');
      eq(await page.getAttribute('.apple-auth-dialog', 'aria-labelledby'), 'apple-auth-title', 'labelled by its title');
      eq(await page.$$eval('.apple-auth-dialog .auth-actions :is(.auth-privacy, button)', (els) => els.map((e) => e.textContent)), ['Пароль не сохраняется', 'Отмена', 'Далее'], 'actions');
      await page.waitForSelector('.auth-layout');
      await shot(page, `signin-email-${tag}`);
      await enter(page, 'anna@example.com', '.apple-auth-dialog input[type="password"]');
      eq((await dialogText(page)).lead, 'anna@example.com Изменить', 'password lead');
      await page.fill(field, 'пароль');
      await page.waitForSelector('.auth-input-wrap.bad');
      eq(await page.textContent('.auth-layout'), 'EN', 'layout indicator');
      check(await page.isDisabled('.auth-actions .primary'), 'Cyrillic blocks the button');
      await shot(page, `signin-password-layout-${tag}`);
      await enter(page, 'wrong', '.auth-note.bad >> text=Apple не приняла Apple ID или пароль.');
      await shot(page, `signin-password-refused-${tag}`);
      await enter(page, 'secret', '.apple-auth-dialog .auth-code');
      eq(await dialogText(page), { title: 'Подтвердите вход', lead: 'Если пароль верный, на iPhone придёт запрос входа.\nНажмите «Разрешить», и появится код.' }, 'code step');
      await page.click('text=Код не пришёл');
      await page.fill(field, '12345');
      check(await page.isDisabled('.auth-actions .primary'), 'five digits keep "Войти" disabled');
      await shot(page, `signin-code-${tag}`);
      await enter(page, '123456');
      await page.waitForSelector('.apple-auth-dialog', { state: 'detached' });
      await page.waitForSelector('.qd-plaque:not(.empty)');
      eq(await page.textContent('.qd-plaque .qd-meta b'), 'anna@example.com', 'signed in');
      const typed = await page.evaluate(() => window.__signin.typed.map((t) => `${t.sessionId} ${t.phase}`));
      eq(typed, ['1 email', '1 password', '2 email', '2 password', '2 code'], 'the e-mail replayed into the second session');
      eq(await page.evaluate(() => Object.values(localStorage).filter((v) => /secret|123456|wrong/.test(v))), [], 'no typed value in local storage');
      eq(problems, [], 'console errors');
      eq(await page.evaluate(() => window.__violations), [], 'policy violations');

      // The picker and its logout question.
      await page.click('.qd-plaque');
      await page.waitForSelector('.qd-pop');
      // The menu takes the focus once it has been drawn.
      await page.waitForFunction(() => document.activeElement?.className === 'qd-accpick');
      await page.keyboard.press('ArrowDown');
      eq(await page.evaluate(() => document.activeElement?.textContent), 'Выйти после установки', 'Down moves on');
      await page.waitForFunction(() => document.querySelector('.qd-pop').getAnimations().length === 0);
      await shot(page, `picker-menu-${tag}`);
      await page.hover('.qd-accrow');
      await page.click('.qd-exit');
      await page.waitForSelector('.qd-box');
      eq(await page.textContent('.qd-box small'), '2 приложения · 268\u00a0МБ', 'saved files');
      eq(await page.evaluate(() => document.activeElement?.textContent), 'Выйти', 'the danger button has the focus');
      await shot(page, `picker-logout-${tag}`);
      await page.keyboard.press('Enter');
      await page.waitForSelector('.qd-plaque.empty');
      await page.waitForSelector('.qd-toast');
      eq(await page.textContent('.qd-toast'), 'Вышли из аккаунта, файлы удалены', 'toast');
      await page.close();
    });
  }

  test('an address takes one line where it fits and two at most in the plaque and in the menu: its name, then its "@domain", each cut in its middle', async () => {
    // A 58-character address wrapped over three lines in the plaque and four in the menu, breaking inside the name and the domain;
    // a short one that fits went on two lines in the menu all the same.
    const long = 'ekaterina.konstantinopolskaya.19@corporate-mail.example.ru';
    const short = 'anna@example.com';
    // The side bar's narrow plaque cuts both parts of the long one; across the top of a narrow window it fits one line.
    for (const [email, width, height, rows, cut] of [[long, 1280, 900, 2, true], [long, 760, 620, 1, false], [short, 1280, 900, 1, false]]) {
      const { page } = await start({ width, height });
      await page.evaluate((email) => window.__signin.identities.push({ email, password: 'secret', dsid: '10000077', emailHash: 'hash-long' }), email);
      await open(page);
      await enter(page, email, '.apple-auth-dialog input[type="password"]');
      await enter(page, 'secret', '.apple-auth-dialog .auth-code');
      await enter(page, '123456');
      await page.waitForSelector('.qd-plaque:not(.empty)');
      await page.click('.qd-plaque');
      await page.waitForSelector('.qd-pop');
      for (const where of ['.qd-plaque', '.qd-accpick']) {
        const g = await page.$eval(`${where} .qd-addr`, (address) => {
          const lineHeight = parseFloat(getComputedStyle(address).lineHeight);
          const lines = [...address.querySelectorAll('.qd-addr-line')].map((line) => {
            const [head, tail] = line.children;
            const l = line.getBoundingClientRect();
            const t = tail.getBoundingClientRect();
            return { text: line.textContent, cut: head.scrollWidth > head.clientWidth, tailShown: t.left >= l.left && t.right <= l.right + 0.5, fits: line.scrollWidth <= line.clientWidth };
          });
          return { lines, rows: Math.round(address.getBoundingClientRect().height / lineHeight), title: address.title };
        });
        const tag = `${email} in ${where} at ${width} px`;
        eq(g.rows, rows, `${tag}: lines`);
        const at = email.lastIndexOf('@');
        eq(g.lines.map((l) => l.text), [email.slice(0, at), email.slice(at)], `${tag}: the name, then the domain`);
        // The open menu takes the plaque's tooltip away.
        eq(g.title, where === '.qd-plaque' ? '' : email, `${tag}: the whole address in the tooltip`);
        for (const line of g.lines) {
          check(line.fits && line.tailShown, `${tag}: "${line.text}" keeps inside its box with its end shown`);
          eq(line.cut, cut, `${tag}: "${line.text}" cut in its middle`);
        }
      }
      // The exit button shows over the row in the tick's place, clear of the address.
      await page.hover('.qd-accrow');
      const clear = await page.$eval('.qd-accrow', (row) => row.querySelector('.qd-exit').getBoundingClientRect().left >= row.querySelector('.qd-addr').getBoundingClientRect().right);
      check(clear, `${email} at ${width} px: the exit button leaves the address whole`);
      await shot(page, `picker-${email === short ? 'short' : 'long'}-address-${width}`);
      await page.close();
    }
  });

  test('without the App Store tool the side bar\'s notice stays through a sign-in given up, and the navigation keeps its place', async () => {
    // Giving up a sign-in took the missing-tool notice away for good, and the navigation moved up under the pointer.
    const notice = 'Скачивание недоступно: не найдена программа ipatool. Установите её в папку из PATH или в папку tools рядом с программой и перезапустите программу.';
    const side = (page) =>
      page.evaluate(() => ({
        notice: document.querySelector('.qd-side .connection-warning.error')?.textContent ?? null,
        library: Math.round(document.querySelector('.qd-nav button:nth-child(2)').getBoundingClientRect().top),
      }));
    const ways = [
      ['Escape on the e-mail step', async (page) => page.keyboard.press('Escape')],
      ['"Отмена" after the refused start', async (page) => {
        await enter(page, 'anna@example.com', '.apple-auth-dialog >> text=Вход в аккаунт недоступен: не найдена программа ipatool.');
        await page.click('.apple-auth-dialog button:has-text("Отмена")');
      }],
    ];
    const { page, problems } = await start({}, '&tool=missing');
    await page.waitForSelector('.qd-side .connection-warning.error');
    const before = await side(page);
    eq(before.notice, notice, 'the notice from the start');
    for (const [way, give_up] of ways) {
      await open(page);
      // The dialog's keys are its own once it has given its field the focus.
      await page.waitForFunction(() => document.activeElement?.matches('.apple-auth-dialog .auth-field input'));
      eq(await side(page), before, `${way}: the side bar while the dialog is open`);
      await give_up(page);
      await page.waitForSelector('.apple-auth-dialog', { state: 'detached' });
      eq(await side(page), before, `${way}: the side bar after the dialog`);
    }
    await shot(page, 'signin-no-tool');
    eq(problems, [], 'console errors');
    await page.close();
  });

  test('the e-mail step for an expected account, and its notes', async () => {
    for (const [name, expected] of [
      ['known', { dsid: '10000042', emailHash: 'hash-anna', emailMasked: null, email: 'anna@example.com' }],
      ['masked', { dsid: '10000042', emailHash: null, emailMasked: 'a***@example.com', email: null, emailAliases: ['anna@old.example'] }],
    ]) {
      const { page } = await start();
      await page.evaluate((e) => (window.__expected = e), expected);
      await page.click('#ask-login');
      await page.waitForSelector('.apple-auth-dialog');
      if (name === 'known') {
        eq(await page.inputValue(field), 'anna@example.com', 'the expected e-mail filled in');
        await page.fill(field, 'boris@example.com');
        await page.waitForSelector('text=Это другой адрес, нужен anna@example.com.');
      } else {
        eq(await page.getAttribute(field, 'placeholder'), 'a***@example.com', 'the masked e-mail as placeholder');
        await page.waitForSelector('text=Номер аккаунта: …0042.');
      }
      await shot(page, `signin-email-expected-${name}`);
      await page.close();
    }
  });

  test('a sign-in under another Apple ID asks for the right one', async () => {
    const { page } = await start();
    await page.evaluate(() => (window.__expected = { dsid: '10000042', emailHash: 'hash-anna', emailMasked: null, email: 'anna@example.com' }));
    await page.click('#ask-login');
    await page.waitForSelector('.apple-auth-dialog');
    await enter(page, 'boris@example.com', '.apple-auth-dialog input[type="password"]');
    await enter(page, 'boris-pass', '.apple-auth-dialog .auth-code');
    await enter(page, '123456', 'h2 >> text=Нужен другой вход');
    eq((await dialogText(page)).lead, 'Вы вошли в boris@example.com.\nНужен Apple ID anna@example.com.\nВозможно, у владельца два Apple ID или почта менялась.', 'lead');
    await shot(page, 'signin-wrong-account');
    await page.click('text=Войти заново');
    await page.waitForSelector('h2 >> text=Вход в Apple ID');
    eq(await page.inputValue(field), 'anna@example.com', 'back at the e-mail step');
    await page.close();
  });

  test('each error has its title, and a retry only where one helps', async () => {
    const { page } = await start();
    const cases = [
      ['apple_limit', 'Apple временно ограничила попытки', false],
      ['account_locked', 'Этот Apple ID заблокирован', false],
      ['apple_no_answer', 'Apple не отвечает', true],
      ['keychain_failed', 'Вход не сохранился', true],
      ['code_wrong', 'Код не подошёл', true],
      ['unknown', 'Вход в Apple ID', true],
    ];
    for (const [reason, title, retry] of cases) {
      await steer(page, { failAfterPassword: reason });
      await open(page);
      await enter(page, 'anna@example.com', '.apple-auth-dialog input[type="password"]');
      await enter(page, 'secret');
      await page.waitForSelector('.apple-auth-dialog .auth-actions');
      await page.waitForSelector('.apple-auth-dialog .auth-field, .apple-auth-dialog .auth-steps', { state: 'detached' });
      eq((await dialogText(page)).title, title, `${reason}: title`);
      eq(!!(await page.$('text=Попробовать снова')), retry, `${reason}: retry button`);
      await shot(page, `signin-error-${reason}`);
      await page.click('.apple-auth-dialog .secondary');
      await page.waitForSelector('.apple-auth-dialog', { state: 'detached' });
    }
    // A refused start.
    await steer(page, { failAfterPassword: null });
    await page.evaluate(() => (window.__signin.beginRefusal = new window.__Refusal({ code: 'auth_busy', message: 'Вход уже выполняется.' })));
    await open(page);
    await enter(page, 'anna@example.com', 'text=Вход уже выполняется.');
    eq(await dialogText(page), { title: 'Вход в Apple ID', lead: 'Вход уже выполняется.' }, 'refused start');
    check(!!(await page.$('text=Попробовать снова')), 'retry offered');
    // Nine clicks on the lead do nothing; the tenth opens the diagnostics.
    for (let i = 0; i < 9; i++) await page.click('#apple-auth-lead');
    check(!(await page.$('#apple-auth-diag-text')), 'nine clicks');
    await page.click('#apple-auth-lead');
    await page.waitForSelector('#apple-auth-diag-text');
    eq(await page.evaluate(() => getComputedStyle(document.querySelector('#apple-auth-diag-text')).fontSize), '12px', 'diagnostics in 12 px');
    await shot(page, 'signin-diagnostics');
    await page.click('text=Скопировать');
    await page.waitForFunction(() => window.getSelection()?.toString().startsWith('Окно: шаг error') || document.querySelector('.apple-auth-diag .primary')?.textContent === 'Скопировано');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#apple-auth-diag-text', { state: 'detached' });
    check(!!(await page.$('.apple-auth-dialog')), 'Escape closed only the diagnostics');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.apple-auth-dialog', { state: 'detached' });
    await page.close();
  });

  test('an error\'s «Отмена» and «Попробовать снова» share one row, at the window\'s smallest size too', async () => {
    // At the smallest window «Отмена» sat beside the note and «Попробовать снова» wrapped under it.
    const { minWidth, minHeight } = JSON.parse(readFileSync(join(root, '../config/app.json'), 'utf8')).window;
    for (const [width, height] of [[minWidth, minHeight], [1280, 900]]) {
      for (const reason of ['apple_no_answer', 'code_wrong']) {
        const { page } = await start({ width, height });
        await steer(page, { failAfterPassword: reason });
        await open(page);
        await enter(page, 'anna@example.com', '.apple-auth-dialog input[type="password"]');
        await enter(page, 'secret', 'text=Попробовать снова');
        const g = await page.evaluate(() => {
          const rect = (el) => el.getBoundingClientRect();
          const [cancel, retry] = [...document.querySelectorAll('.apple-auth-dialog .auth-actions button')].map(rect);
          const box = rect(document.querySelector('.apple-auth-dialog'));
          return { sameRow: Math.abs(cancel.top - retry.top) < 1 && cancel.right <= retry.left, inside: box.left <= cancel.left && retry.right <= box.right };
        });
        eq(g, { sameRow: true, inside: true }, `${width}×${height}, ${reason}: the buttons`);
        if (reason === 'apple_no_answer') await shot(page, `signin-error-buttons-${width}`);
        await page.close();
      }
    }
  });

  test('a password held for the preparation, sent by itself once it is ready', async () => {
    const { page } = await open_page(appUrl('signin', '&prepare=running'));
    await page.waitForSelector('.qd-prepare');
    eq(await page.$$eval('.qd-prepare-text > *', (e) => e.map((x) => x.textContent)), ['Готовим первый вход', '29%'], 'preparation line');
    await shot(page, 'signin-preparation-line');
    await open(page);
    await enter(page, 'anna@example.com', '.apple-auth-dialog input[type="password"]');
    await enter(page, 'secret', '.auth-steps');
    eq(await page.$$eval('.auth-step', (s) => s.map((x) => [x.className, x.querySelector('b').textContent])), [
      ['auth-step now', 'Подготовка к первому входу'],
      ['auth-step todo', 'Проверка пароля у Apple'],
      ['auth-step todo', 'Код подтверждения'],
    ], 'steps');
    await page.evaluate(() => (window.__signin.prepare = { ...window.__signin.prepare, done: 41_000_000 }));
    // The estimate follows the measured speed, so it may read either way on a loaded machine.
    await page.waitForSelector('text=/осталось (около|меньше)/');
    await shot(page, 'signin-preparation');
    await page.evaluate(() => (window.__signin.prepare = { ...window.__signin.prepare, state: 'failed', reason: 'network' }));
    await page.waitForSelector('text=Повторить');
    await shot(page, 'signin-preparation-failed');
    await page.evaluate(() => (window.__signin.prepare = { ...window.__signin.prepare, state: 'ready', reason: null, done: 80_400_000 }));
    await page.waitForSelector('.apple-auth-dialog .auth-code');
    eq(await page.evaluate(() => window.__signin.typed.map((t) => t.phase)), ['email', 'password'], 'the held password sent');
    await page.waitForSelector('.qd-prepare', { state: 'detached' });
    await page.close();
  });

  test('a click or Enter on the plaque opens the sign-in while the account read a focus of the window began waits', async () => {
    // The fault: each focus of the window read the account again, and until the tool answered the
    // plaque refused presses and remembered none.
    const { page, problems } = await start();
    for (const press of ['click', 'Enter']) {
      const reads = await page.evaluate(() => {
        window.__signin.holdAccount = new Promise((resolve) => (window.__releaseAccount = resolve));
        const before = window.__fake.commands().filter((c) => c === 'apple_account').length;
        // The keyboard back, told twice, as WebKitGTK tells the page of it.
        window.dispatchEvent(new Event('blur'));
        window.dispatchEvent(new Event('focus'));
        window.dispatchEvent(new Event('focus'));
        return before;
      });
      await called(page, 'apple_account', reads + 1);
      eq(await page.getAttribute('.qd-plaque', 'aria-disabled'), null, `${press}: the plaque takes presses while the read waits`);
      if (press === 'click') await page.click('.qd-plaque');
      else {
        await page.focus('.qd-plaque');
        await page.keyboard.press('Enter');
      }
      await page.waitForSelector('.apple-auth-dialog', { timeout: 5000 });
      await page.waitForFunction(() => document.activeElement?.matches('.apple-auth-dialog .auth-field input'));
      eq(await page.evaluate(() => window.__fake.commands().filter((c) => c === 'apple_account').length), reads + 1, `${press}: one read for the focus`);
      await page.evaluate(() => {
        window.__signin.holdAccount = null;
        window.__releaseAccount();
      });
      await page.keyboard.press('Escape');
      await page.waitForSelector('.apple-auth-dialog', { state: 'detached' });
    }
    eq(problems, [], 'console errors');
    await page.close();
  });

  test('waiting, and slower than usual after 15 s', async () => {
    const { page } = await start();
    await page.clock.install();
    await page.reload();
    await page.waitForSelector('.qd-plaque.empty:not([aria-disabled])');
    await open(page);
    await enter(page, 'anna@example.com', '.apple-auth-dialog input[type="password"]');
    await steer(page, { holdWaiting: true });
    await enter(page, 'secret', '.auth-steps');
    eq(await page.textContent('.auth-step.now small'), 'Обычно несколько секунд.', 'waiting');
    await shot(page, 'signin-waiting');
    await page.clock.fastForward(15_000);
    await page.waitForSelector('text=Ждём ещё до 2 минут.');
    await shot(page, 'signin-waiting-slow');
    await page.close();
  });
}
