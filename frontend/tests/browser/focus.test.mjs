// Where the keyboard focus goes when a dialog closes or a view replaces another: back to the
// control that opened the dialog, or to the new view's heading; never to the page's body, from
// where a keyboard user would start again at the top.
export default function ({ test, eq, check, open_page, appUrl, called }) {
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
      // Told below, where it fails: the wait only gives the page's effects their turn.
      await page.waitForFunction(() => document.activeElement !== document.body, null, { timeout: 5000 }).catch(() => {});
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

  // The fault: Enter on History's «К переносу» took the control away with its page, and the focus
  // fell to the page's body.
  test('a control that opens the transfer page from another page leaves the focus on the transfer page', async () => {
    const cases = [
      { page: 'История', control: '.h-firstrun button.primary', what: '«К переносу» of an empty journal' },
      { page: 'Библиотека', control: '.qd-gridempty button.primary', what: '«Выбрать приложения» of an empty library' },
    ];
    for (const { page: label, control, what } of cases) {
      const { page, problems } = await open_page(appUrl('nothing_yet'));
      await page.waitForSelector('.qd-phones.pair');
      await page.click(`.qd-nav button:has-text("${label}")`);
      await page.waitForSelector(control);
      await page.focus(control);
      await page.keyboard.press('Enter');
      await page.waitForSelector('.qd-transfer-wrap:not([hidden])');
      // Told below, where it fails: the wait only gives the page's effects their turn.
      await page.waitForFunction(() => document.activeElement !== document.body, null, { timeout: 5000 }).catch(() => {});
      eq(
        await page.evaluate(() => document.activeElement.closest('.qd-transfer') !== null),
        true,
        `${what}: the focus on the transfer page (${await focused(page)})`,
      );
      eq(problems, [], 'console errors');
      await page.close();
    }
  });

  // Makes a command of the fake back end refuse (on) until it is told to answer again (off) what it
  // answered before the refusal, with the same arguments.
  const refusing = (page, command, args, on) =>
    page.evaluate(
      async ([command, args, on]) => {
        window.__kept ??= {};
        if (on) {
          window.__kept[command] = await (await fetch(`ipc://localhost/${command}`, { method: 'POST', body: JSON.stringify(args) })).json();
          window.__fake.handle(command, undefined);
        } else {
          const kept = window.__kept[command];
          window.__fake.handle(command, () => kept);
        }
      },
      [command, args, on],
    );
  const JOURNAL_ARGS = { query: { before: null, q: '' } };
  const to_page = async (page, label, ready) => {
    await page.click(`.qd-nav button:has-text("${label}")`);
    await page.waitForSelector(ready);
  };

  // Shows the update banner of the shell's scenario: the fake's answers changed, then its events.
  const update_banner = async (page, change, events) => {
    await page.waitForSelector('.qd-side');
    await called(page, 'app_update_state');
    await page.evaluate(`(${change.toString()})(window.__fake)`);
    await page.evaluate((list) => list.forEach(([name, payload]) => window.__fake.emit(name, payload)), events);
  };

  // A run of the transfer_run scenario under way from its dock's start button, pressed with Enter
  // once the button takes presses (it ignores them for its first half second).
  const start_run = async (page) => {
    await page.waitForFunction(() => {
      const b = document.querySelector('.qd-dock .qd-dbtn.primary');
      return b && !b.disabled && b.textContent.includes('2');
    });
    await page.waitForTimeout(600);
    await page.focus('.qd-dock .qd-dbtn.primary');
    await page.keyboard.press('Enter');
  };
  // The offer to go on under the Apple ID signed in, shown long enough to take presses.
  const run_offer = async (page) => {
    await start_run(page);
    await page.waitForSelector('.qd-dock button:text-is("Пропустить эти приложения")');
    await page.waitForTimeout(600);
  };
  // An installation of the transfer_run scenario's stop variant under way, whose stop the back end
  // answers only when told; the dock's «Остановить» shown long enough to take presses.
  const run_installing = async (page) => {
    await page.evaluate(() => Object.assign(window.__gates.hold, { install: true, cancel: true }));
    await start_run(page);
    await page.waitForFunction(() => document.querySelector('.qd-run-apps .qd-tag')?.textContent === 'Ставим…');
    await page.waitForTimeout(600);
  };
  // The end of a run whose apps were skipped, with its «Выйти из аккаунта».
  const run_end_signed_in = async (page) => {
    await run_offer(page);
    await page.click('.qd-dock button:text-is("Пропустить эти приложения")');
    await page.waitForSelector('.qd-dock .qd-bar-act.done .qd-dbtn.danger');
  };
  // The dock's main button, last of its buttons: «Остановить» while the run works, «Закрыть» or
  // «Готово» at its end.
  const DOCK_MAIN = '.qd-dock .qd-dacts > button:last-child';

  // Makes a command of the fake back end answer what it answers now, with the same arguments, but
  // 300 ms late.
  const slowed = (page, command, args) =>
    page.evaluate(
      async ([command, args]) => {
        const kept = await (await fetch(`ipc://localhost/${command}`, { method: 'POST', body: JSON.stringify(args) })).json();
        window.__fake.handle(command, () => new Promise((done) => setTimeout(() => done(kept), 300)));
      },
      [command, args],
    );
  // Once what `busy` names has gone: whether `control` has the focus.
  const kept_after = async (page, control, busy) => {
    await page.waitForSelector(busy, { state: 'detached' });
    return page.evaluate((s) => document.activeElement === document.querySelector(s), control);
  };
  // Makes a command of the fake back end refuse, `ms` late, so the page draws it under way first.
  const refused_late = (page, command, ms = 300) =>
    page.evaluate(
      ([command, ms]) => window.__fake.handle(command, () => new Promise((_, refuse) => setTimeout(() => refuse(new TypeError('Failed to fetch')), ms))),
      [command, ms],
    );
  // A version downloaded and ready, whose install the back end refuses once the page has drawn it
  // under way.
  const ready_refused = (fake) => {
    fake.handle('app_update_state', () => ({ version: '1.2.0', enabled: true, required: false, found: '1.2.0', downloaded: 200, total: 200, failed: false, noRelease: false }));
    fake.handle('app_update_now', () => new Promise((_, refuse) => setTimeout(() => refuse(new TypeError('Failed to fetch')), 300)));
  };
  // Once the refusal has come: whether the update hint's button under `where` has the focus.
  const hint_button_again = async (page, where) => {
    await page.waitForSelector(`${where} .qd-update-hint button:text-is("Обновить сейчас")`);
    return page.evaluate((s) => document.activeElement === document.querySelector(s), `${where} .qd-update-hint button`);
  };
  // The sign-in dialog refusing for the missing App Store tool, the update hint under its refusal.
  const refused_sign_in = async (page) => {
    await page.waitForSelector('.qd-plaque.empty:not([aria-disabled])');
    await page.click('.qd-plaque');
    await page.fill('.apple-auth-dialog .auth-field input', 'anna@example.com');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.apple-auth-dialog .qd-update-hint button');
  };

  // The fault: a control whose box goes with what it does (a retry, a filter's clear, the dock's
  // «Снять выбор», the card of a deleted app) left the focus to the page's body.
  test('a control that goes with its own box hands the focus to the next place in the page', async () => {
    const cases = [
      {
        what: 'History\'s «Повторить» after the list failed',
        scenario: 'journal',
        before: async (page) => {
          await page.waitForSelector('.qd-nav');
          await refusing(page, 'history_transfers', JOURNAL_ARGS, true);
          await to_page(page, 'История', '.qd-hstate[role="alert"] button');
          await refusing(page, 'history_transfers', JOURNAL_ARGS, false);
        },
        control: '.qd-hstate[role="alert"] button',
        after: '.h-row',
        next: '.h-title h1',
      },
      {
        what: 'History\'s «Показать всё время» of a period without transfers',
        scenario: 'journal',
        before: async (page) => {
          await page.waitForSelector('.qd-nav');
          // Nothing in a chosen period; the whole time's page as before.
          await page.evaluate(async (args) => {
            const all = await (await fetch('ipc://localhost/history_transfers', { method: 'POST', body: JSON.stringify(args) })).json();
            const none = { transfers: [], days: {}, total: 0, next: null, unreadable: 0, any: true };
            window.__fake.handle('history_transfers', ({ query }) => (query.from ? none : all));
          }, JOURNAL_ARGS);
          await to_page(page, 'История', '.h-row');
          await page.click('.h-datebtn');
          await page.click('.h-presets button:text-is("Сегодня")');
        },
        control: '.h-emptybox button',
        after: '.h-row',
        next: '.h-title h1',
      },
      {
        what: 'History\'s «Показать ещё» that brings the last page',
        scenario: 'journal',
        before: async (page) => {
          await to_page(page, 'История', '.h-morerow .qd-hbtn');
          await page.evaluate(() => (window.__rowsBefore = document.querySelectorAll('.h-row').length));
        },
        control: '.h-morerow .qd-hbtn',
        // The first transfer the press brought.
        next: async (page) => page.evaluate(() => [...document.querySelectorAll('.h-row')].indexOf(document.activeElement) === window.__rowsBefore),
      },
      {
        what: 'History\'s search clear',
        scenario: 'journal',
        before: async (page) => {
          await to_page(page, 'История', '.h-row');
          await page.fill('#hq', 'zz');
        },
        control: '.h-clear',
        next: '#hq',
      },
      {
        what: 'the library\'s search clear',
        scenario: 'library',
        before: async (page) => {
          await to_page(page, 'Библиотека', '.qd-lcard');
          await page.fill('.qd-libapps .qd-search input', 'zz');
        },
        control: '.qd-sclear',
        next: '.qd-libapps .qd-search input',
      },
      {
        what: 'the transfer page\'s search clear',
        scenario: 'transfer_pair',
        before: async (page) => {
          await page.waitForSelector('.qd-tools .qd-search input:not(:disabled)');
          await page.fill('.qd-tools .qd-search input', 'zz');
        },
        control: '.qd-search-clear',
        next: '.qd-tools .qd-search input',
      },
      {
        what: 'the restart notice\'s «Закрыть»',
        scenario: 'transfer_pair',
        query: '&stopped',
        before: (page) => page.waitForSelector('.qd-phones.pair'),
        control: '.qd-restartnote button',
        next: '.qd-phones-head h2',
      },
      {
        what: 'the catalog\'s «Повторить» after the catalog failed',
        scenario: 'library',
        before: async (page) => {
          await to_page(page, 'Библиотека', '.qd-lcard');
          await refusing(page, 'catalog_list', {}, true);
          await page.click('[role="tab"]:has-text("Каталог")');
          await page.waitForSelector('.qd-gridempty[role="alert"] button');
          await refusing(page, 'catalog_list', {}, false);
        },
        control: '.qd-gridempty[role="alert"] button',
        after: '.qd-ccard',
        next: '.qd-libhead h1',
      },
      {
        what: 'the catalog\'s «Проверить доступность», whose run takes its place',
        scenario: 'library',
        before: async (page) => {
          await to_page(page, 'Библиотека', '.qd-lcard');
          await page.click('[role="tab"]:has-text("Каталог")');
        },
        control: 'button.qd-cchk',
        after: '.qd-checkrun',
        next: '.qd-checkrun button',
      },
      {
        what: 'the catalog check\'s «Остановить»',
        scenario: 'library',
        before: async (page) => {
          await to_page(page, 'Библиотека', '.qd-lcard');
          await page.click('[role="tab"]:has-text("Каталог")');
          await page.click('button.qd-cchk');
          await page.waitForSelector('.qd-checkrun');
        },
        control: '.qd-checkrun button',
        after: 'button.qd-cchk',
        next: 'button.qd-cchk',
      },
      {
        what: 'the update banner\'s «Повторить» after a failed download',
        scenario: 'shell',
        before: (page) => update_banner(page, () => undefined, [['app-update-found', '1.2.0'], ['app-update-failed', '1.2.0']]),
        control: '.qd-update button:text-is("Повторить")',
        // The download that follows has no button: the banner, which tells of it.
        next: '.qd-update',
      },
      {
        what: 'the update banner\'s «Проверить снова» of a required version not yet released',
        scenario: 'shell',
        before: (page) =>
          update_banner(
            page,
            (fake) => fake.handle('app_update_state', () => ({ version: null, enabled: true, required: true, found: null, downloaded: 0, total: null, failed: false, noRelease: true })),
            [['app-update-policy', true]],
          ),
        control: '.qd-update button:text-is("Проверить снова")',
        next: '.qd-update',
      },
      {
        what: 'the update banner\'s «Повторить скачивание» of a newer version beside one ready',
        scenario: 'shell',
        before: (page) =>
          update_banner(
            page,
            (fake) => fake.handle('app_update_state', () => ({ version: '1.2.0', enabled: true, required: false, found: '1.3.0', downloaded: 0, total: null, failed: true, noRelease: false })),
            [['app-update-ready', '1.2.0']],
          ),
        control: '.qd-update button.qd-update-alt',
        // The download that follows has no button: the banner, which tells of it.
        next: '.qd-update',
      },
      {
        what: 'the update banner\'s «Обновить сейчас», refused',
        scenario: 'shell',
        before: (page) =>
          update_banner(
            page,
            (fake) => {
              fake.handle('app_update_state', () => ({ version: '1.2.0', enabled: true, required: false, found: '1.2.0', downloaded: 200, total: 200, failed: false, noRelease: false }));
              // The refusal comes after the page has drawn the install under way.
              fake.handle('app_update_now', () => new Promise((_, refuse) => setTimeout(() => refuse(new TypeError('Failed to fetch')), 300)));
            },
            [['app-update-ready', '1.2.0']],
          ),
        control: '.qd-update button:text-is("Обновить сейчас")',
        // Unavailable while the program installs, yet never disabled: a disabled button drops its
        // focus to the page's body, and the refusal gives it back as «Повторить».
        after: '.qd-update button:text-is("Повторить")',
        next: '.qd-update button:text-is("Повторить")',
      },
      {
        what: 'the transfer page\'s start button, whose bar the run\'s dock replaces',
        scenario: 'transfer_run',
        query: '&variant=signed',
        before: async (page) => {
          await page.waitForFunction(() => !document.querySelector('.qd-dock .qd-dbtn.kept')?.disabled);
          await page.waitForTimeout(600);
        },
        control: '.qd-dock .qd-dbtn.kept',
        after: '.qd-run-apps',
        next: DOCK_MAIN,
      },
      {
        what: 'the run\'s «Пропустить эти приложения» of the offer to go on under the Apple ID signed in',
        scenario: 'transfer_run',
        query: '&variant=offer',
        before: run_offer,
        control: '.qd-dock button:text-is("Пропустить эти приложения")',
        // The dock's main button, which goes on with the run or closes it.
        next: DOCK_MAIN,
      },
      {
        what: 'the run\'s «Попробовать под текущим» of the same offer',
        scenario: 'transfer_run',
        query: '&variant=offer',
        before: run_offer,
        control: '.qd-dock button:text-is("Попробовать под текущим")',
        next: DOCK_MAIN,
      },
      {
        what: 'the run\'s «Выйти из аккаунта» at its end',
        scenario: 'transfer_run',
        query: '&variant=offer',
        before: async (page) => {
          // Signed out for good: the account read after the sign-out finds nobody.
          await page.evaluate(() =>
            window.__fake.handle('apple_logout', () => {
              window.__fake.handle('apple_account', () => ({ available: false, email: null, dsid: null, emailHash: null }));
              return null;
            }),
          );
          await run_end_signed_in(page);
        },
        control: '.qd-dock .qd-dbtn.danger',
        // Gone with the account: the end's «Закрыть».
        after: '.qd-dock .qd-dbtn.danger >> detached',
        next: DOCK_MAIN,
      },
      {
        what: 'the run\'s «Выйти из аккаунта» at its end, refused',
        scenario: 'transfer_run',
        query: '&variant=offer',
        before: run_end_signed_in,
        // Unavailable while it signs out, yet never disabled: a disabled button drops its focus to
        // the page's body, and the refusal leaves the button in place for another try.
        control: '.qd-dock .qd-dbtn.danger',
        after: '.qd-dock .qd-derr',
        next: '.qd-dock .qd-dbtn.danger',
      },
      {
        what: 'Escape in the sign-in dialog a run opened, which ends the run',
        scenario: 'transfer_run',
        query: '&variant=nobody',
        before: async (page) => {
          await start_run(page);
          await page.waitForSelector('.apple-auth-dialog .auth-field input:focus');
        },
        control: '.apple-auth-dialog .auth-field input',
        key: 'Escape',
        after: '.qd-dock .qd-bar-act.done',
        next: DOCK_MAIN,
      },
      {
        what: 'the run\'s «Остановить», which stands as «Останавливаем…» until the run ends',
        scenario: 'transfer_run',
        query: '&variant=stop',
        before: run_installing,
        control: DOCK_MAIN,
        after: '.qd-dock .qd-num:text-is("Останавливаем…")',
        // Unavailable while the run stops, yet never disabled, which dropped the focus to the
        // page's body until the run ended; then it closes the run.
        next: async (page) => {
          const stopping = await page.evaluate((s) => document.activeElement === document.querySelector(s), DOCK_MAIN);
          await page.evaluate(() => window.__gates.release('cancel'));
          await page.waitForSelector('.qd-dock .qd-bar-act.done');
          const ended = await page.evaluate((s) => document.activeElement === document.querySelector(s), DOCK_MAIN);
          return stopping && ended;
        },
      },
      {
        what: 'the run\'s «Остановить» beside the choice of saved files, which goes with the choice',
        scenario: 'transfer_run',
        query: '&variant=files',
        before: async (page) => {
          await start_run(page);
          await page.waitForSelector('.qd-dock .qd-dacts button:text-is("Остановить")');
          await page.waitForTimeout(600);
        },
        control: '.qd-dock .qd-dacts button:text-is("Остановить")',
        after: '.qd-dock .qd-bar-act.done',
        next: DOCK_MAIN,
      },
      {
        what: 'the update hint\'s «Обновить сейчас» at a run\'s end, refused',
        scenario: 'transfer_run',
        query: '&variant=offer',
        before: async (page) => {
          await run_end_signed_in(page);
          await update_banner(page, ready_refused, [['app-update-ready', '1.2.0']]);
        },
        control: '.qd-dock .qd-update-hint button',
        // Unavailable while the program installs, yet never disabled: the refusal gives it back.
        after: '.qd-dock .qd-update-hint button:text-is("Обновляем…")',
        next: (page) => hint_button_again(page, '.qd-dock'),
      },
      {
        what: 'the update hint\'s «Повторить скачивание» at a run\'s end',
        scenario: 'transfer_run',
        query: '&variant=offer',
        before: async (page) => {
          await run_end_signed_in(page);
          await update_banner(page, (fake) => fake.handle('app_update_retry', () => null), [['app-update-found', '1.2.0'], ['app-update-failed', '1.2.0']]);
        },
        control: '.qd-dock .qd-update-hint button',
        // The download that follows has no button: the hint, which tells of it.
        after: '.qd-dock .qd-update-wait',
        next: '.qd-dock .qd-update-hint',
      },
      {
        what: 'the update hint\'s «Обновить сейчас» in the sign-in dialog, refused',
        scenario: 'signin',
        query: '&tool=missing',
        before: async (page) => {
          await update_banner(page, ready_refused, [['app-update-ready', '1.2.0']]);
          await refused_sign_in(page);
        },
        control: '.apple-auth-dialog .qd-update-hint button',
        after: '.apple-auth-dialog .qd-update-hint button:text-is("Обновляем…")',
        next: (page) => hint_button_again(page, '.apple-auth-dialog'),
      },
      {
        what: 'the update hint\'s «Повторить скачивание» in the sign-in dialog',
        scenario: 'signin',
        query: '&tool=missing',
        before: async (page) => {
          await update_banner(page, (fake) => fake.handle('app_update_retry', () => null), [['app-update-found', '1.2.0'], ['app-update-failed', '1.2.0']]);
          await refused_sign_in(page);
        },
        control: '.apple-auth-dialog .qd-update-hint button',
        after: '.apple-auth-dialog .qd-update-wait',
        next: '.apple-auth-dialog .qd-update-hint',
      },
      {
        what: 'the transfer page\'s «Перечитать телефоны»',
        scenario: 'transfer_pair',
        before: async (page) => {
          await page.waitForSelector('.qd-phones.pair .qd-refresh:not(.spinning)');
          await slowed(page, 'connected_device_ids', {});
        },
        control: '.qd-phones .qd-refresh',
        // Unavailable while it reads, yet never disabled: the focus stays for the read's end.
        after: '.qd-phones .qd-refresh.spinning',
        next: (page) => kept_after(page, '.qd-phones .qd-refresh', '.qd-phones .qd-refresh.spinning'),
      },
      {
        what: 'the help\'s «Проверить снова» while no phone is connected',
        scenario: 'transfer_none',
        before: async (page) => {
          await page.click('.qd-helplink');
          await page.waitForSelector('.qd-helpbox:not(.shut) button');
          await slowed(page, 'connected_device_ids', {});
        },
        control: '.qd-helpbox button',
        after: '.qd-helpbox button.spinning-text',
        next: (page) => kept_after(page, '.qd-helpbox button', '.qd-helpbox button.spinning-text'),
      },
      {
        what: 'the transfer page\'s «Снять отметки», which nothing marked then disables',
        // A lone source phone, whose list is not grouped: the toolbar's own buttons mark.
        scenario: 'transfer_chooser',
        before: async (page) => {
          await page.click('.qd-choice:has-text("Это источник")');
          await page.click('.qd-tools-acts button:text-is("Отметить все")');
          await page.waitForSelector('.qd-tools-acts button:text-is("Снять отметки"):not(:disabled)');
        },
        control: '.qd-tools-acts button:text-is("Снять отметки")',
        after: '.qd-tools-acts button:text-is("Снять отметки"):disabled',
        // The button that marks again.
        next: '.qd-tools-acts button:text-is("Отметить все")',
      },
      {
        what: 'the sign-in dialog\'s «Выйти после установки», saved as it changes',
        scenario: 'signin',
        before: async (page) => {
          await page.evaluate(() => window.__fake.handle('set_logout_preference', () => new Promise((done) => setTimeout(() => done(null), 300))));
          await page.waitForSelector('.qd-plaque.empty:not([aria-disabled])');
          await page.click('.qd-plaque');
          await page.waitForSelector('.apple-auth-dialog .auth-check input');
        },
        control: '.apple-auth-dialog .auth-check input',
        key: 'Space',
        after: '.apple-auth-dialog .auth-check input:not(:checked)',
        // Unavailable while it is saved, yet never disabled: the focus stays for the next change.
        next: async (page) => {
          await page.waitForFunction(() => window.__fake.commands().includes('set_logout_preference'));
          await page.waitForTimeout(600);
          return page.evaluate(() => document.activeElement === document.querySelector('.apple-auth-dialog .auth-check input'));
        },
      },
      {
        what: 'the save dialog\'s «Сохранить», refused',
        scenario: 'save',
        before: async (page) => {
          await page.waitForSelector('.library-account');
          // The refusal comes after the page has drawn the save under way.
          await page.evaluate(() => window.__fake.handle('library_save_apps', () => new Promise((_, refuse) => setTimeout(() => refuse(new TypeError('Failed to fetch')), 300))));
        },
        control: '.library-actions .primary',
        // Unavailable while it saves, yet never disabled: the refusal leaves it for another try.
        after: '.library-dialog .library-error',
        next: '.library-actions .primary',
      },
      // Each of these is unavailable while its command runs, yet never disabled: a disabled button
      // drops its focus to the page's body, and the refusal leaves it in place for another try.
      {
        what: 'the save dialog\'s «Создать» of a new group, refused',
        scenario: 'save',
        before: async (page) => {
          await page.waitForSelector('.library-account');
          await page.click('.library-group-new');
          await page.fill('.library-group-form input', 'Поездки');
          await refused_late(page, 'library_create_group');
        },
        control: '.library-group-form .primary',
        after: '.library-groups .library-error',
        next: '.library-group-form .primary',
      },
      {
        what: 'the catalog dock\'s «Установить», shown as «Готовим…», refused',
        scenario: 'library',
        before: async (page) => {
          await to_page(page, 'Библиотека', '.qd-lcard');
          await page.click('[role="tab"]:has-text("Каталог")');
          await page.click('.qd-ccard .qd-hit:not([disabled])');
          await page.waitForSelector('.qd-dock');
          await refused_late(page, 'catalog_take');
        },
        control: '.qd-dock .qd-dbtn.primary',
        after: '.qd-catnote',
        next: '.qd-dock .qd-dbtn.primary',
      },
      {
        what: 'the details\' «Удалить» of the delete question, refused',
        scenario: 'library',
        before: async (page) => {
          await to_page(page, 'Библиотека', '.qd-lcard');
          await page.click('button[aria-label="Подробнее о приложении Карты"]');
          await page.click('.qd-lmodal .qd-ld-acts button:text-is("Удалить")');
          await refused_late(page, 'library_remove_apps');
        },
        control: '.qd-ld-confirm .qd-dbtn.danger',
        after: '.qd-ld-confirm .qd-lerr',
        next: '.qd-ld-confirm .qd-dbtn.danger',
      },
      {
        what: 'the move dialog\'s «Переместить», refused',
        scenario: 'library',
        before: async (page) => {
          await to_page(page, 'Библиотека', '.qd-lcard');
          await page.click('button[aria-label="Подробнее о приложении Карты"]');
          await page.click('.qd-lmodal .qd-link:text-is("Изменить")');
          await page.waitForSelector('.qd-mv-list');
          await refused_late(page, 'library_move_apps');
        },
        control: '.qd-lmodal .qd-dbtn.primary:text-is("Переместить")',
        after: '.qd-lmodal .qd-lerr',
        next: '.qd-lmodal .qd-dbtn.primary:text-is("Переместить")',
      },
      ...[
        ['the group menu\'s name field', '.qd-ddnew input'],
        ['the group menu\'s «Создать»', '.qd-ddnew button'],
      ].map(([what, control]) => ({
        what: `${what} of a new group, refused`,
        scenario: 'library',
        before: async (page) => {
          await to_page(page, 'Библиотека', '.qd-lcard');
          await page.click('.qd-libapps .qd-ddbtn');
          await page.click('.qd-ddadd');
          await page.fill('.qd-ddnew input', 'Поездки');
          await refused_late(page, 'library_create_group');
        },
        control,
        after: '.qd-lerrline',
        next: control,
      })),
      {
        what: 'the sign-out question\'s «Выйти», refused',
        scenario: 'signin',
        before: async (page) => {
          await sign_in(page);
          await page.click('.qd-plaque');
          await page.click('.qd-pop .qd-exit');
          await page.waitForSelector('.qd-confirm');
          await refused_late(page, 'apple_logout');
        },
        control: '.qd-confirm .qd-mbtn.danger',
        after: '.connection-warning.error',
        next: '.qd-confirm .qd-mbtn.danger',
      },
      {
        what: 'the transfer page\'s «Повторить» of the icons that did not come',
        scenario: 'transfer_pair',
        query: '&icons=failed',
        before: async (page) => {
          await page.waitForSelector('.qd-iconnote button');
          await page.evaluate(() => window.__icons_back());
        },
        control: '.qd-iconnote button',
        next: '.qd-apps .qd-card .qd-hit:not([disabled]) >> nth=0',
      },
      {
        what: 'the transfer page\'s «Сделать этот телефон источником» of a phone without placeholders',
        scenario: 'transfer_chooser',
        before: async (page) => {
          await page.click('.qd-choice:has-text("Это получатель")');
          await page.waitForSelector('.qd-gridempty button:not(:disabled)');
        },
        control: '.qd-gridempty button',
        next: '.qd-phones .qd-seg button:text-is("Источник")',
      },
      {
        what: 'the role chooser of a phone without placeholders',
        scenario: 'transfer_chooser',
        before: (page) => page.waitForSelector('.qd-chooser'),
        control: '.qd-choice:has-text("Это источник")',
        after: '.qd-grid',
        next: '.qd-seg button:text-is("Источник")',
      },
      {
        what: 'the library dock\'s «Снять выбор»',
        scenario: 'library',
        before: async (page) => {
          await to_page(page, 'Библиотека', '.qd-lcard');
          await page.click('.qd-lcard .qd-hit');
          await page.waitForSelector('.qd-dock');
        },
        control: '.qd-dock button:text-is("Снять выбор")',
        next: '.qd-lcard .qd-hit >> nth=0',
      },
      {
        what: 'the catalog dock\'s «Снять выбор»',
        scenario: 'library',
        before: async (page) => {
          await to_page(page, 'Библиотека', '.qd-lcard');
          await page.click('[role="tab"]:has-text("Каталог")');
          await page.click('.qd-ccard .qd-hit:not([disabled])');
          await page.waitForSelector('.qd-dock');
        },
        control: '.qd-dock button:text-is("Снять выбор")',
        next: '.qd-ccard .qd-hit:not([disabled]) >> nth=0',
      },
      {
        what: 'the library\'s «Повторить» after the library failed',
        scenario: 'library',
        before: async (page) => {
          await page.waitForSelector('.qd-nav');
          await refusing(page, 'library_read', {}, true);
          await to_page(page, 'Библиотека', '.qd-lerrline button');
          await refusing(page, 'library_read', {}, false);
        },
        control: '.qd-lerrline button',
        after: '.qd-lcard',
        next: '.qd-libhead h1',
      },
      {
        what: 'a group created in the group menu, which closes',
        scenario: 'library',
        before: async (page) => {
          await to_page(page, 'Библиотека', '.qd-lcard');
          await page.click('.qd-libapps .qd-ddbtn');
          await page.click('.qd-ddadd');
          await page.fill('.qd-ddnew input', 'Поездки');
        },
        control: '.qd-ddnew input',
        after: '.qd-ddmenu >> detached',
        next: '.qd-libapps .qd-ddbtn',
      },
      {
        what: 'an app deleted from its details',
        scenario: 'library',
        before: async (page) => {
          await to_page(page, 'Библиотека', '.qd-lcard');
          await page.click('button[aria-label="Подробнее о приложении Карты"]');
          await page.click('.qd-lmodal .qd-ld-acts button:text-is("Удалить")');
          await page.evaluate(() => {
            window.__deletedAt = [...document.querySelectorAll('.qd-libapps .qd-info')].findIndex(
              (b) => b.getAttribute('aria-label') === 'Подробнее о приложении Карты',
            );
          });
        },
        control: '.qd-ld-confirm .qd-dbtn.danger',
        after: '.qd-lmodal >> detached',
        // The card after the deleted one, in the place it had.
        next: async (page) =>
          page.evaluate(() => {
            const left = [...document.querySelectorAll('.qd-libapps .qd-info')];
            return left.indexOf(document.activeElement) === window.__deletedAt;
          }),
      },
    ];
    for (const { what, scenario, query, before, control, key = 'Enter', after, next } of cases) {
      const { page, problems } = await open_page(appUrl(scenario, query));
      await before(page);
      await page.waitForSelector(control);
      await page.focus(control);
      await page.keyboard.press(key);
      if (after) {
        const [selector, state] = after.split(' >> ');
        await page.waitForSelector(selector, state ? { state } : {});
      } else {
        await page.waitForSelector(control, { state: 'detached' });
      }
      // Told below, where it fails: the wait only gives the page's effects their turn.
      await page.waitForFunction(() => document.activeElement !== document.body, null, { timeout: 5000 }).catch(() => {});
      const there = typeof next === 'function' ? await next(page) : await page.evaluate((el) => el === document.activeElement, await page.$(next));
      eq(there, true, `${what}: the focus on the next place (${await focused(page)})`);
      eq(problems, [], `${what}: console errors`);
      await page.close();
    }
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

  // Signs Anna in through the plaque's dialog, for the tests of the account menu.
  const sign_in = async (page) => {
    await page.waitForSelector('.qd-plaque.empty:not([aria-disabled])');
    await page.click('.qd-plaque');
    for (const [value, next] of [['anna@example.com', 'input[type="password"]'], ['secret', '.auth-code'], ['123456', null]]) {
      await page.fill('.apple-auth-dialog .auth-field input', value);
      await page.keyboard.press('Enter');
      if (next) await page.waitForSelector(`.apple-auth-dialog ${next}`);
    }
    await page.waitForSelector('.qd-plaque:not(.empty):not([aria-disabled])');
  };

  // The fault: Tab past the menu's last item went on to the side bar's buttons under the menu,
  // still open, where nothing visible had the focus.
  test('Tab out of the account menu closes it, the focus going on to the next control', async () => {
    const { page, problems } = await open_page(appUrl('signin'));
    await sign_in(page);
    await page.focus('.qd-plaque');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.activeElement?.className === 'qd-accpick');
    const items = await page.$$eval('.qd-pop button', (b) => b.length);
    for (let i = 0; i < items; i++) await page.keyboard.press('Tab');
    await page.waitForSelector('.qd-pop', { state: 'detached' });
    eq(await focused(page), 'button Перенос', 'the first control after the menu has the focus');
    eq(await page.getAttribute('.qd-plaque', 'aria-expanded'), 'false', 'the plaque tells the menu is closed');
    eq(problems, [], 'console errors');
    await page.close();
  });

  // The fault: the menu's row that opened the dialog was gone with the menu, so Escape left the
  // focus on the page's body.
  test('the sign-in dialog opened from the account menu gives the focus back to the plaque', async () => {
    const { page, problems } = await open_page(appUrl('signin'));
    await sign_in(page);
    await page.focus('.qd-plaque');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.qd-addrow');
    await page.focus('.qd-addrow');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.apple-auth-dialog .auth-field input:focus');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.apple-auth-dialog', { state: 'detached' });
    await page.waitForFunction(() => document.activeElement !== document.body);
    eq(await page.evaluate(() => document.activeElement?.matches('.qd-plaque:not(.empty)')), true, 'the plaque has the focus');
    eq(problems, [], 'console errors');
    await page.close();
  });

  // The fault: the sign-out question's «Отмена» and «Выйти» went with the question, and the focus
  // fell to the page's body.
  test('the sign-out question gives the focus to the exit button on «Отмена», to the plaque on «Выйти»', async () => {
    const { page, problems } = await open_page(appUrl('signin'));
    await sign_in(page);
    const exit = '.qd-pop .qd-exit';
    const cases = [
      { choice: 'Отмена', next: exit, what: 'the exit button that asked' },
      { choice: 'Выйти', next: '.qd-plaque', what: 'the plaque' },
    ];
    for (const { choice, next, what } of cases) {
      // The menu stays open after «Отмена».
      if (!(await page.$('.qd-pop'))) {
        await page.focus('.qd-plaque');
        await page.keyboard.press('Enter');
      }
      await page.waitForSelector(exit);
      await page.focus(exit);
      await page.keyboard.press('Enter');
      await page.waitForSelector('.qd-confirm');
      await page.focus(`.qd-confirm .qd-mbtn:text-is("${choice}")`);
      await page.keyboard.press('Enter');
      await page.waitForSelector('.qd-confirm', { state: 'detached' });
      // Told below, where it fails: the wait only gives the page's effects their turn.
      await page.waitForFunction(() => document.activeElement !== document.body, null, { timeout: 5000 }).catch(() => {});
      eq(await page.evaluate((s) => document.activeElement?.matches(s), next), true, `«${choice}»: ${what} has the focus (${await focused(page)})`);
    }
    eq(problems, [], 'console errors');
    await page.close();
  });

  // The fault: the question replaced the row of its button, the focus falling to the page's body
  // when it opened and again when it was cancelled.
  test('the delete question in the details takes the focus on its safe choice and gives it back to its button', async () => {
    const { page, problems } = await open_page(appUrl('library'));
    await page.click('.qd-nav button:has-text("Библиотека")');
    await page.click('button[aria-label="Подробнее о приложении Карты"]');
    await page.waitForSelector('.qd-lmodal .qd-ld-acts');
    for (const asker of ['Удалить', 'Удалить файлы']) {
      await page.focus(`.qd-lmodal .qd-ld-acts button:text-is("${asker}")`);
      await page.keyboard.press('Enter');
      await page.waitForSelector('.qd-ld-confirm');
      // Told below, where it fails: the wait only gives the page's effects their turn.
      await page.waitForFunction(() => document.activeElement !== document.body, null, { timeout: 5000 }).catch(() => {});
      eq(await focused(page), 'button Отмена', `${asker}: the question's safe choice has the focus`);
      await page.keyboard.press('Enter');
      await page.waitForSelector('.qd-ld-confirm', { state: 'detached' });
      // Told below, where it fails: the wait only gives the page's effects their turn.
      await page.waitForFunction(() => document.activeElement !== document.body, null, { timeout: 5000 }).catch(() => {});
      eq(await focused(page), `button ${asker}`, `${asker}: the button that asked has the focus again`);
    }
    eq(problems, [], 'console errors');
    await page.close();
  });

  // The fault: the details opened again after «Переместить в группу» put the focus on «Закрыть»,
  // not on «Изменить», the control that had opened the move.
  test('the details opened again after a move focus «Изменить», and Escape then gives the focus to the card', async () => {
    const { page, problems } = await open_page(appUrl('library'));
    await page.click('.qd-nav button:has-text("Библиотека")');
    const opener = 'button[aria-label="Подробнее о приложении Карты"]';
    await page.focus(opener);
    await page.keyboard.press('Enter');
    await page.waitForSelector('.qd-lmodal .qd-ld-acts');
    await page.focus('.qd-lmodal .qd-mrow button:text-is("Изменить")');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.qd-mv-title');
    await page.waitForFunction(() => document.activeElement?.closest('.qd-lmodal'));
    await page.keyboard.press('Escape');
    await page.waitForSelector('.qd-mv-title', { state: 'detached' });
    await page.waitForSelector('.qd-lmodal .qd-ld-acts');
    // The frame and the details give the focus in the same round of effects after the drawing.
    await page.waitForFunction(() => document.activeElement?.closest('.qd-lmodal')?.querySelector('.qd-ld-acts'));
    eq(await focused(page), 'button Изменить', 'the control that opened the move has the focus again');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.qd-lmodal', { state: 'detached' });
    await page.waitForFunction(() => document.activeElement !== document.body);
    eq(await page.evaluate((s) => document.activeElement?.matches(s), opener), true, 'the card\'s details button has the focus');
    eq(problems, [], 'console errors');
    await page.close();
  });

  // At the top of the list, the first card something at the bottom covers (a dock, a toast) is
  // reached with Tab from the control before it: where the card's control that took the focus then
  // stands, and what still covers it, in pixels.
  const tab_to_covered_card = async (page, { covering = '.qd-dock, .qd-toast', scroller = null } = {}) => {
    const target = await page.evaluate(([covering, scroller]) => {
      (scroller ? document.querySelector(scroller) : window).scrollTo(0, 0);
      const covers = [...document.querySelectorAll(covering)].map((e) => e.getBoundingClientRect());
      const meets = (a) => covers.some((b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom);
      const hits = [...document.querySelectorAll('.qd-card .qd-hit')];
      const hit = hits.find((h) => meets(h.getBoundingClientRect()));
      const controls = [...document.querySelectorAll('button, input, a[href], [tabindex]')].filter((e) => e.tabIndex >= 0 && !e.disabled);
      controls[controls.indexOf(hit) - 1].focus({ preventScroll: true });
      return hit.closest('.qd-card').querySelector('.qd-nm').textContent;
    }, [covering, scroller]);
    await page.keyboard.press('Tab');
    const seen = await page.evaluate((covering) => {
      // The control that took the focus: a catalog card's own second control below it is scrolled
      // into view when Tab reaches it.
      const card = document.activeElement.closest('.qd-card');
      const box = document.activeElement.getBoundingClientRect();
      const covers = [...document.querySelectorAll(covering)].map((e) => e.getBoundingClientRect());
      const hidden = covers.filter((b) => box.left < b.right && b.left < box.right && box.top < b.bottom && b.top < box.bottom);
      return { name: card.querySelector('.qd-nm').textContent, inView: box.top >= 0, hidden: hidden.map((b) => Math.round(box.bottom - b.top)) };
    }, covering);
    return { target, seen };
  };

  // The fault: «Проверить» of a catalog card and of the library details gave way to a status text on
  // its own press, and the focus fell to the page's body; in the details, Tab then started again at
  // the dialog's close button.
  test('«Проверить» keeps the focus while it checks, and hands it on when Apple\'s answer takes its place', async () => {
    const catalog = async (page) => {
      await to_page(page, 'Библиотека', '.qd-lcard');
      await page.click('[role="tab"]:has-text("Каталог")');
      await page.waitForSelector('.qd-ccard');
    };
    const CARD_CHECK = '.qd-ccard:has(button.qd-hit[aria-label="Фонарик"]) .qd-ccheck button';
    // Apple's answer for the card of Фонарик, then the end of its check.
    const answer = (status) => async (page) =>
      page.evaluate((status) => {
        if (status) window.__fake.emit('catalog-check', { key: 'k-misc1', status });
        window.__release('catalog_check', { stop: null });
      }, status);
    const cases = [
      {
        what: 'the library details\' «Проверить»',
        before: async (page) => {
          await to_page(page, 'Библиотека', '.qd-lcard');
          await page.click('button[aria-label="Подробнее о приложении Карты"]');
        },
        control: '.qd-lmodal .qd-mrow:has(dt:text("Покупка")) button',
        command: 'purchase_check',
        answer: (page) => page.evaluate(() => window.__release('purchase_check', { status: 'available', stop: null })),
        settled: '.qd-mrow .qd-tag.ok',
        next: '.qd-lmodal .qd-mrow:has(dt:text("Покупка")) button:text-is("Проверить снова")',
      },
      {
        what: 'a catalog card\'s «Проверить», the app available',
        before: catalog,
        control: CARD_CHECK,
        command: 'catalog_check',
        answer: answer('available'),
        settled: '.qd-ccard:has(button[aria-label="Фонарик"]) .qd-tag.ok',
        // The card, which now takes presses, in place of its check.
        next: 'button.qd-hit[aria-label="Фонарик"]',
      },
      {
        what: 'a catalog card\'s «Проверить», the app not among the purchases',
        before: catalog,
        control: CARD_CHECK,
        command: 'catalog_check',
        answer: answer('unavailable'),
        settled: '.qd-ccard.nobuy:has(button[aria-label="Фонарик"])',
        // The card takes no press: the control after it, where Tab would have gone.
        next: async (page) =>
          page.evaluate(() => {
            const card = document.querySelector('button.qd-hit[aria-label="Фонарик"]').closest('.qd-ccard');
            const now = document.activeElement;
            return now !== document.body && !card.contains(now) && !!(card.compareDocumentPosition(now) & Node.DOCUMENT_POSITION_FOLLOWING);
          }),
      },
      {
        what: 'a catalog card\'s «Проверить», Apple\'s answer unclear',
        before: catalog,
        control: CARD_CHECK,
        command: 'catalog_check',
        answer: answer('unknown'),
        settled: `${CARD_CHECK}:text-is("Проверить снова")`,
        next: CARD_CHECK,
      },
    ];
    for (const { what, before, control, command, answer, settled, next } of cases) {
      const { page, problems } = await open_page(appUrl('library'));
      await before(page);
      await page.waitForSelector(control);
      await page.focus(control);
      await page.keyboard.press('Enter');
      // The spinner in the row or the card, with the control or in its place.
      await page.waitForSelector(`${control.replace(/ button$/, '')} .qd-spin`);
      eq(
        await page.evaluate((el) => el === document.activeElement && el.getAttribute('aria-disabled') === 'true', await page.$(control)),
        true,
        `${what}: the focus on it, unavailable, while it checks (${await focused(page)})`,
      );
      // A press meanwhile asks nothing more.
      await page.keyboard.press('Enter');
      await page.waitForTimeout(100);
      eq(await page.evaluate((c) => window.__fake.commands().filter((x) => x === c).length, command), 1, `${what}: one question for two presses`);
      await answer(page);
      await page.waitForSelector(settled);
      // Told below, where it fails: the wait only gives the page's effects their turn.
      await page.waitForFunction(() => document.activeElement !== document.body, null, { timeout: 2000 }).catch(() => {});
      const there = typeof next === 'function' ? await next(page) : await page.evaluate((el) => el === document.activeElement, await page.$(next));
      eq(there, true, `${what}: the focus on the next place once answered (${await focused(page)})`);
      eq(problems, [], `${what}: console errors`);
      await page.close();
    }
  });

  // The fault: a catalog card reached with Tab while «Проверить доступность» ran took no more
  // presses once Apple said no, disabled with the focus on it, and the focus fell to the page's body.
  test('a catalog card holding the focus as Apple says no to its app hands it to the control after it', async () => {
    const { page, problems } = await open_page(appUrl('library'));
    await to_page(page, 'Библиотека', '.qd-lcard');
    await page.click('[role="tab"]:has-text("Каталог")');
    await page.waitForSelector('.qd-ccard');
    await page.click('button.qd-cchk');
    await page.waitForSelector('button:text-is("Остановить")');
    const CARD = 'button.qd-hit[aria-label="Фонарик"]';
    await page.focus(CARD);
    await page.evaluate(() => window.__fake.emit('catalog-check', { key: 'k-misc1', status: 'unavailable' }));
    await page.waitForSelector(`.qd-ccard.nobuy:has(${CARD})`);
    // Told below, where it fails: the wait only gives the page's effects their turn.
    await page.waitForFunction((card) => document.activeElement !== document.querySelector(card) && document.activeElement !== document.body, CARD, { timeout: 2000 }).catch(() => {});
    const there = await page.evaluate((selector) => {
      const card = document.querySelector(selector).closest('.qd-ccard');
      const now = document.activeElement;
      return now !== document.body && !card.contains(now) && !!(card.compareDocumentPosition(now) & Node.DOCUMENT_POSITION_FOLLOWING);
    }, CARD);
    eq(there, true, `the focus on the control after the card (${await focused(page)})`);
    await page.evaluate(() => window.__release('catalog_check', { stop: null }));
    eq(problems, [], 'console errors');
    await page.close();
  });

  test('a library or catalog card reached with Tab shows whole above the selection\'s dock or the picker\'s bar', async () => {
    const cases = [
      { what: 'the library', card: '.qd-lcard' },
      { what: 'the catalog', tab: 'Каталог', card: '.qd-ccard' },
      // The library over the transfer page, in a dialog of its own that scrolls under its bar.
      { what: 'the picker', picker: true, card: '.library-dialog .qd-lcard', covering: '.qd-pickbar', scroller: '.library-dialog' },
    ];
    for (const { what, tab, picker, card, covering, scroller } of cases) {
      // Low enough that the first rows of cards run on under the dock.
      const { page, problems } = await open_page(appUrl('library'), { height: 560 });
      if (picker) {
        await page.waitForSelector('#library-transfer');
        await page.click('button:has-text("Добавить из библиотеки")');
        await page.waitForSelector(card);
      } else {
        await page.click('.qd-nav button:has-text("Библиотека")');
        await page.waitForSelector('.qd-lcard');
        if (tab) await page.click(`[role="tab"]:has-text("${tab}")`);
        await page.click(`${card} .qd-hit:not([disabled])`);
        await page.waitForSelector('.qd-dock');
      }
      const { target, seen } = await tab_to_covered_card(page, { covering, scroller });
      eq(seen, { name: target, inView: true, hidden: [] }, `${what}: the card in view, no pixel of it covered`);
      eq(problems, [], 'console errors');
      await page.close();
    }
  });

  // The fault: Tab past the last control left the page (the body had the focus, nothing ringed)
  // for one press of each round; Shift+Tab before the first the same.
  test('every Tab stop of a round, forward and back, is a control the person sees', async () => {
    const { page, problems } = await open_page(appUrl('transfer_none'), { width: 1280, height: 800 });
    await page.waitForSelector('.qd-helplink');
    const stop = () =>
      page.evaluate(() => {
        const el = document.activeElement;
        if (!el || el === document.body) return 'body';
        const box = el.getBoundingClientRect();
        const seen = box.width > 0 && box.height > 0 && el.checkVisibility({ visibilityProperty: true, opacityProperty: true });
        return (seen ? '' : 'unseen ') + `${el.tagName.toLowerCase()} ${(el.getAttribute('aria-label') || el.textContent).replace(/\s+/g, ' ').trim()}`;
      });
    for (const [key, way] of [['Tab', 'forward'], ['Shift+Tab', 'back']]) {
      await page.focus('.qd-helplink');
      const first = await stop();
      const stops = [];
      // One whole round: back to where it started.
      for (let presses = 0; presses < 40; presses++) {
        await page.keyboard.press(key);
        const now = await stop();
        if (now === first) break;
        stops.push(now);
      }
      check(stops.length > 2 && stops.length < 40, `${way}: a round of ${stops.length} stops`);
      eq(stops.filter((s) => s === 'body' || s.startsWith('unseen ')), [], `${way}: stops where nothing seen has the focus`);
    }
    eq(problems, [], 'console errors');
    await page.close();
  });

  // The fault: sending emptied the field, which disabled «Далее» and «Войти» for as long as they
  // sent, and the focus that pressed them fell to the page's body.
  test('the sign-in dialog\'s «Далее» and «Войти» keep the focus while they send', async () => {
    const cases = [
      { step: 'the e-mail', values: [], value: 'anna@example.com', held: 'apple_login_begin', name: 'Далее' },
      { step: 'the password', values: [['anna@example.com', 'input[type="password"]']], value: 'secret', held: 'apple_login_input', name: 'Далее' },
      {
        step: 'the code',
        values: [['anna@example.com', 'input[type="password"]'], ['secret', '.auth-code']],
        value: '123456',
        held: 'apple_login_input',
        name: 'Войти',
      },
    ];
    for (const { step, values, value, held, name } of cases) {
      const { page, problems } = await open_page(appUrl('signin'));
      await page.waitForSelector('.qd-plaque.empty:not([aria-disabled])');
      await page.click('.qd-plaque');
      for (const [earlier, next] of values) {
        await page.fill('.apple-auth-dialog .auth-field input', earlier);
        await page.keyboard.press('Enter');
        await page.waitForSelector(`.apple-auth-dialog ${next}`);
      }
      await page.fill('.apple-auth-dialog .auth-field input', value);
      // The back end never answers: the button sends for as long as the test looks at it.
      await page.evaluate((command) => window.__fake.handle(command, () => new Promise(() => {})), held);
      await page.focus('.apple-auth-dialog .auth-buttons .primary');
      await page.keyboard.press('Enter');
      await page.waitForSelector('.apple-auth-dialog .auth-buttons .primary .qd-spin');
      // A few frames for the browser to move a focus whose control was disabled.
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 100)))));
      const there = await page.evaluate(() => {
        const el = document.activeElement;
        if (!el || el === document.body) return 'the page\'s body';
        return {
          spinning: !!el?.querySelector('.qd-spin'),
          name: el?.textContent.trim(),
          unavailable: el?.getAttribute('aria-disabled'),
          disabled: el?.disabled,
        };
      });
      eq(there, { spinning: true, name, unavailable: 'true', disabled: false }, `${step}: «${name}» keeps the focus while it sends`);
      // A second press while it sends sends nothing more.
      const before = await page.evaluate((command) => window.__fake.commands().filter((c) => c === command).length, held);
      await page.keyboard.press('Enter');
      await page.waitForTimeout(100);
      eq(await page.evaluate((command) => window.__fake.commands().filter((c) => c === command).length, held), before, `${step}: a second Enter sends nothing`);
      eq(problems, [], `${step}: console errors`);
      await page.close();
    }
  });

  // The fault: a control kept focused while it works took the disabled look's opacity, which faded
  // its focus ring with its label and fill, down to a pale trace.
  test('a control that works keeps its whole ring, its label and fill dimmed as a disabled one\'s', async () => {
    // Holds `command` of the fake back end unanswered for as long as the test looks.
    const hold = (page, command) => page.evaluate((c) => window.__fake.handle(c, () => new Promise(() => {})), command);
    const cases = [
      {
        what: 'the sign-in dialog\'s «Далее» while it sends',
        scenario: 'signin',
        before: async (page) => {
          await page.waitForSelector('.qd-plaque.empty:not([aria-disabled])');
          await page.click('.qd-plaque');
          await page.fill('.apple-auth-dialog .auth-field input', 'anna@example.com');
          await hold(page, 'apple_login_begin');
        },
        control: '.apple-auth-dialog .auth-buttons .primary',
      },
      {
        what: 'the sign-out question\'s «Выходим…» in the account menu',
        scenario: 'signin',
        before: async (page) => {
          await sign_in(page);
          await page.click('.qd-plaque');
          await page.click('.qd-pop .qd-exit');
          await page.waitForSelector('.qd-confirm');
          await hold(page, 'apple_logout');
        },
        control: '.qd-confirm .qd-mbtn.danger',
      },
      {
        what: 'the account menu\'s «Выйти после установки» while it is saved',
        scenario: 'signin',
        before: async (page) => {
          await sign_in(page);
          await page.click('.qd-plaque');
          await page.waitForSelector('.qd-pop .qd-popcheck');
          await hold(page, 'set_logout_preference');
        },
        control: '.qd-pop .qd-popcheck >> nth=0',
      },
      {
        what: 'the run\'s «Выходим…» at its end',
        scenario: 'transfer_run',
        query: '&variant=offer',
        before: async (page) => {
          await run_end_signed_in(page);
          await hold(page, 'apple_logout');
        },
        control: '.qd-dock .qd-dbtn.danger',
      },
      {
        what: 'the details\' «Удалить» of the delete question',
        scenario: 'library',
        before: async (page) => {
          await to_page(page, 'Библиотека', '.qd-lcard');
          await page.click('button[aria-label="Подробнее о приложении Карты"]');
          await page.click('.qd-lmodal .qd-ld-acts button:text-is("Удалить")');
          await hold(page, 'library_remove_apps');
        },
        control: '.qd-ld-confirm .qd-dbtn.danger',
      },
      {
        what: 'the update banner\'s «Обновляем…»',
        scenario: 'shell',
        before: (page) =>
          update_banner(
            page,
            (fake) => {
              fake.handle('app_update_state', () => ({ version: '1.2.0', enabled: true, required: false, found: '1.2.0', downloaded: 200, total: 200, failed: false, noRelease: false }));
              fake.handle('app_update_now', () => new Promise(() => {}));
            },
            [['app-update-ready', '1.2.0']],
          ),
        control: '.qd-update button:text-is("Обновить сейчас")',
      },
      // Here the box itself took the disabled look's opacity: its ring read (167,205,254) where it
      // is drawn in (104,170,255).
      {
        what: 'the sign-in dialog\'s «Выйти после установки» while it is saved',
        scenario: 'signin',
        before: async (page) => {
          await page.waitForSelector('.qd-plaque.empty:not([aria-disabled])');
          await page.click('.qd-plaque');
          await page.waitForSelector('.apple-auth-dialog .auth-check input');
          await hold(page, 'set_logout_preference');
        },
        control: '.apple-auth-dialog .auth-check input',
        key: 'Space',
        // A box has no fill to dim beside its ring: its words are dimmed instead.
        words: '.apple-auth-dialog .auth-check b',
      },
    ];
    // The colours of the page's pixels at `points`, read from a screenshot.
    const pixels = async (page, points) => {
      const png = (await page.screenshot()).toString('base64');
      const reader = await page.context().newPage();
      try {
        return await reader.evaluate(
          async ([png, points]) => {
            const image = new Image();
            image.src = `data:image/png;base64,${png}`;
            await image.decode();
            const canvas = document.createElement('canvas');
            canvas.width = image.width;
            canvas.height = image.height;
            const pen = canvas.getContext('2d', { willReadFrequently: true });
            pen.drawImage(image, 0, 0);
            return points.map(({ x, y }) => [...pen.getImageData(x, y, 1, 1).data.slice(0, 3)]);
          },
          [png, points],
        );
      } finally {
        await reader.close();
      }
    };
    const near = (a, b, by) => a.every((v, i) => Math.abs(v - b[i]) <= by);
    // The darkest of some pixels: the one a dimming lightens most.
    const darkest = (list) => list.reduce((a, b) => (a[0] + a[1] + a[2] <= b[0] + b[1] + b[2] ? a : b));
    for (const { what, scenario, query, before, control, key = 'Enter', words } of cases) {
      const { page, problems } = await open_page(appUrl(scenario, query));
      await before(page);
      await page.waitForSelector(control);
      await page.focus(control);
      await page.keyboard.press(key);
      await page.waitForFunction(() => document.activeElement?.getAttribute('aria-disabled') === 'true');
      // A menu still easing in moves the control between the reading of its place and the
      // screenshot: wait for every animation that ends (a spinner never does).
      await page.evaluate(() =>
        Promise.all(
          document
            .getAnimations()
            .filter((a) => a.effect?.getComputedTiming().iterations !== Infinity)
            .map((a) => a.finished.catch(() => {})),
        ),
      );
      // Where the ring is drawn, in its own colour, what the unavailable look dims (a point of the
      // control's fill beside its edge, or every point of the words named), and the colour of the
      // surface it stands on.
      const at = await page.evaluate((words) => {
        const el = document.activeElement;
        el.scrollIntoView({ block: 'center' });
        const style = getComputedStyle(el);
        const box = el.getBoundingClientRect();
        const canvas = document.createElement('canvas');
        canvas.width = canvas.height = 1;
        const pen = canvas.getContext('2d', { willReadFrequently: true });
        pen.fillStyle = style.outlineColor;
        pen.fillRect(0, 0, 1, 1);
        const ring = [...pen.getImageData(0, 0, 1, 1).data.slice(0, 3)];
        // The middle of the band the outline draws, on each side.
        const out = parseFloat(style.outlineOffset) + parseFloat(style.outlineWidth) / 2;
        const midX = Math.floor(box.left + box.width / 2);
        const midY = Math.floor(box.top + box.height / 2);
        const sides = {
          top: { x: midX, y: Math.floor(box.top - out) },
          bottom: { x: midX, y: Math.floor(box.bottom + out) },
          left: { x: Math.floor(box.left - out), y: midY },
          right: { x: Math.floor(box.right + out), y: midY },
        };
        return {
          name: el.textContent.replace(/\s+/g, ' ').trim(),
          outline: style.outlineStyle,
          ring,
          sides,
          dims: (() => {
            if (!words) return [{ x: Math.floor(box.left + 3), y: midY }];
            const area = document.querySelector(words).getBoundingClientRect();
            const points = [];
            for (let y = Math.ceil(area.top); y < Math.floor(area.bottom); ++y)
              for (let x = Math.ceil(area.left); x < Math.floor(area.right); ++x) points.push({ x, y });
            return points;
          })(),
          // The colour of the first box behind the control that paints a background.
          surface: (() => {
            let under = el.parentElement;
            while (under && getComputedStyle(under).backgroundColor === 'rgba(0, 0, 0, 0)') under = under.parentElement;
            pen.clearRect(0, 0, 1, 1);
            pen.fillStyle = getComputedStyle(under ?? document.body).backgroundColor;
            pen.fillRect(0, 0, 1, 1);
            return [...pen.getImageData(0, 0, 1, 1).data.slice(0, 3)];
          })(),
        };
      }, words);
      eq(at.outline, 'solid', `${what}: a ring is drawn`);
      const names = Object.keys(at.sides);
      const seen = await pixels(page, [...names.map((n) => at.sides[n]), ...at.dims]);
      const ring = seen.slice(0, names.length);
      const dimmed = darkest(seen.slice(names.length));
      const surface = at.surface;
      // A little for the rounding of a ring drawn at a fraction of a pixel; a ring faded by the
      // disabled look's opacity is off by more than 60.
      const faded = names.filter((_, i) => !near(ring[i], at.ring, 24)).map((n, i) => `${n} ${ring[names.indexOf(n)]}`);
      eq(faded, [], `${what} («${at.name}»): the ring ${at.ring} drawn whole on every side`);
      // The same control as it is when available: its fill seen through a disabled look's opacity.
      const plain = await page.evaluate(() => {
        const el = document.activeElement;
        el.removeAttribute('aria-disabled');
        return new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
      }).then(async () => darkest(await pixels(page, at.dims)));
      const expected = plain.map((v, i) => Math.round(v * 0.55 + surface[i] * 0.45));
      check(near(dimmed, expected, 10), `${what}: its ${words ? 'words' : 'fill'} ${dimmed} dimmed as a disabled one's, ${expected} (available ${plain}, surface ${surface})`);
      eq(problems, [], `${what}: console errors`);
      await page.close();
    }
  });

  // The fault: the veil that dims a control while it works took the panels' white wherever the
  // surface under it named no colour of its own: on the page's grey it lightened the control.
  test('a control unavailable while it works is veiled in the colour of the surface it stands on, in either theme', async () => {
    // The fault: a veil whose control was not its containing block was drawn over that block
    // instead, the whole side bar dimmed for one unavailable entry, and its colour still read right.
    // Each control tagged data-veil-probe is made unavailable, the page's motion held, and its veil
    // is measured where the browser draws it (the protocol sees pseudo-elements, scripts do not):
    // over the control's padding box, at most 1px past its border box. Returns those that are not.
    const veils_off_their_controls = async (page, names) => {
      await page.evaluate(() => {
        const paused = document.getAnimations().filter((a) => a.playState === 'running');
        for (const a of paused) a.pause();
        const had = [...document.querySelectorAll('[data-veil-probe]')].map((el) => [el, el.getAttribute('aria-disabled')]);
        for (const [el] of had) el.setAttribute('aria-disabled', 'true');
        for (const [el] of had) getComputedStyle(el, '::after').content;
        window.__veilProbe = { paused, had };
        // Drawn once, so that the veils exist as the protocol reads the page.
        return new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
      });
      const session = await page.context().newCDPSession(page);
      const { root } = await session.send('DOM.getDocument', { depth: -1, pierce: true });
      const probes = [];
      const walk = (node) => {
        const attributes = node.attributes ?? [];
        for (let i = 0; i < attributes.length; i += 2) {
          if (attributes[i] === 'data-veil-probe') probes.push({ node, probe: Number(attributes[i + 1]) });
        }
        for (const next of [...(node.children ?? []), ...(node.shadowRoots ?? []), ...(node.contentDocument ? [node.contentDocument] : [])]) walk(next);
      };
      walk(root);
      const box = (quad) => {
        const xs = [quad[0], quad[2], quad[4], quad[6]];
        const ys = [quad[1], quad[3], quad[5], quad[7]];
        return { left: Math.min(...xs), top: Math.min(...ys), right: Math.max(...xs), bottom: Math.max(...ys) };
      };
      const shown = (b) => [b.left, b.top, b.right, b.bottom].map((v) => Math.round(v * 10) / 10).join(',');
      const off = [];
      for (const { node, probe } of probes) {
        const after = (node.pseudoElements ?? []).find((p) => p.pseudoType === 'after');
        if (!after) {
          off.push(`«${names[probe]}» drew no veil`);
          continue;
        }
        const { model: control } = await session.send('DOM.getBoxModel', { nodeId: node.nodeId });
        const { model: veil } = await session.send('DOM.getBoxModel', { nodeId: after.nodeId });
        const [inner, outer, drawn] = [box(control.padding), box(control.border), box(veil.border)];
        const e = 0.02;
        const covers = drawn.left <= inner.left + e && drawn.top <= inner.top + e && drawn.right >= inner.right - e && drawn.bottom >= inner.bottom - e;
        const within =
          drawn.left >= outer.left - 1 - e && drawn.top >= outer.top - 1 - e && drawn.right <= outer.right + 1 + e && drawn.bottom <= outer.bottom + 1 + e;
        if (!covers || !within) off.push(`«${names[probe]}» veiled over ${shown(drawn)}, its box ${shown(outer)}`);
      }
      await session.detach();
      await page.evaluate(() => {
        const { paused, had } = window.__veilProbe;
        for (const [el, was] of had) {
          if (was === null) el.removeAttribute('aria-disabled');
          else el.setAttribute('aria-disabled', was);
          el.removeAttribute('data-veil-probe');
        }
        for (const a of paused) a.play();
        delete window.__veilProbe;
      });
      eq(probes.length, names.length, 'every veiled control found by the protocol');
      return off;
    };
    const menu = async (page) => {
      await sign_in(page);
      await page.click('.qd-plaque');
      await page.waitForSelector('.qd-pop .qd-popcheck');
    };
    const screens = [
      // The page's own grey under the toolbar's buttons.
      {
        what: 'the transfer page\'s toolbar',
        scenario: 'transfer_chooser',
        show: async (page) => {
          await page.click('.qd-choice:has-text("Это источник")');
          await page.waitForSelector('.qd-tools-acts button');
        },
      },
      { what: 'the transfer page\'s help box', scenario: 'transfer_none', show: (page) => page.click('.qd-helplink').then(() => page.waitForSelector('.qd-helpbox:not(.shut) button')) },
      // «Проверить доступность» on the page's grey, the cards' buttons on their panels.
      {
        what: 'the catalog',
        scenario: 'library',
        show: async (page) => {
          await to_page(page, 'Библиотека', '.qd-lcard');
          await page.click('[role="tab"]:has-text("Каталог")');
          await page.waitForSelector('.qd-cchk');
        },
      },
      { what: 'the empty library', scenario: 'nothing_yet', show: (page) => to_page(page, 'Библиотека', '.qd-gridempty button.primary') },
      { what: 'the empty journal', scenario: 'nothing_yet', show: (page) => to_page(page, 'История', '.h-firstrun button.primary') },
      {
        what: 'the sign-in dialog',
        scenario: 'signin',
        show: async (page) => {
          await page.waitForSelector('.qd-plaque.empty:not([aria-disabled])');
          await page.click('.qd-plaque');
          await page.waitForSelector('.apple-auth-dialog .auth-buttons .primary');
        },
      },
      { what: 'the account menu', scenario: 'signin', show: menu },
      {
        what: 'the account menu\'s sign-out question',
        scenario: 'signin',
        show: async (page) => {
          await menu(page);
          await page.click('.qd-pop .qd-exit');
          await page.waitForSelector('.qd-confirm .qd-mbtn');
        },
      },
      {
        what: 'the details\' delete question',
        scenario: 'library',
        show: async (page) => {
          await to_page(page, 'Библиотека', '.qd-lcard');
          await page.click('button[aria-label="Подробнее о приложении Карты"]');
          await page.click('.qd-lmodal .qd-ld-acts button:text-is("Удалить")');
          await page.waitForSelector('.qd-ld-confirm .qd-dbtn');
        },
      },
      { what: 'the dock at a run\'s end', scenario: 'transfer_run', query: '&variant=offer', show: run_end_signed_in },
      // What the page itself marks unavailable while a transfer works: the side bar's «Библиотека»
      // and its banner's «Обновить сейчас» on the side bar's grey, the dock's stop on the dock.
      {
        what: 'a run that stops',
        scenario: 'transfer_run',
        query: '&variant=stop',
        show: async (page) => {
          await run_installing(page);
          await page.focus(DOCK_MAIN);
          await page.keyboard.press('Enter');
          await page.waitForSelector('.qd-dock .qd-num:text-is("Останавливаем…")');
        },
        unavailable: ['Библиотека', 'Обновить сейчас', 'Останавливаем…'],
      },
      {
        what: 'the update banner',
        scenario: 'shell',
        show: async (page) => {
          await update_banner(
            page,
            (fake) => fake.handle('app_update_state', () => ({ version: '1.2.0', enabled: true, required: false, found: '1.2.0', downloaded: 200, total: 200, failed: false, noRelease: false })),
            [['app-update-ready', '1.2.0']],
          );
          await page.waitForSelector('.qd-update button');
        },
      },
    ];
    for (const colorScheme of ['light', 'dark']) {
      for (const { what, scenario, query, show, unavailable } of screens) {
        const { page, problems } = await open_page(appUrl(scenario, query), { colorScheme });
        await show(page);
        // Every control shown that grows a veil once it is unavailable at work, as the page marks it,
        // and every control the page marks so, veil or none.
        const controls = await page.evaluate(() => {
          // A modal's scrim dims the whole page behind it, marked or not.
          const modal = document.querySelector('[aria-modal="true"]');
          let probes = 0;
          return [...document.querySelectorAll('button, [role="menuitemcheckbox"], input')]
            .filter((el) => el.checkVisibility({ visibilityProperty: true }))
            .flatMap((el) => {
              const had = el.getAttribute('aria-disabled');
              el.setAttribute('aria-disabled', 'true');
              const veil = getComputedStyle(el, '::after');
              const drawn = veil.content !== 'none' && veil.display !== 'none' && Number(veil.opacity) > 0;
              const colour = drawn ? veil.backgroundColor : null;
              if (had === null) el.removeAttribute('aria-disabled');
              else el.setAttribute('aria-disabled', had);
              const marked = had === 'true' && (!modal || modal.contains(el));
              if (colour === null && !marked) return [];
              let under = el.parentElement;
              while (under && getComputedStyle(under).backgroundColor === 'rgba(0, 0, 0, 0)') under = under.parentElement;
              const surface = getComputedStyle(under ?? document.documentElement).backgroundColor;
              const probe = colour === null ? null : probes++;
              if (probe !== null) el.setAttribute('data-veil-probe', String(probe));
              return [{ name: el.textContent.replace(/\s+/g, ' ').trim() || el.getAttribute('aria-label'), veil: colour, surface, marked }];
            });
        });
        const veiled = controls.filter((v) => v.veil !== null);
        check(veiled.length > 0, `${what} (${colorScheme}): a control that can be veiled is shown`);
        const wrong = veiled.filter((v) => v.veil !== v.surface).map((v) => `«${v.name}» veiled in ${v.veil} on ${v.surface}`);
        eq(wrong, [], `${what} (${colorScheme}): every veil in the colour under it`);
        const off = await veils_off_their_controls(page, veiled.map((v) => v.name));
        eq(off, [], `${what} (${colorScheme}): every veil over its own control and nothing beside it`);
        // The fault: the side bar's «Библиотека», unavailable while a transfer works, lost its
        // disabled look with its disabled attribute and drew no veil instead: it looked available.
        if (unavailable) eq(controls.filter((v) => v.marked).map((v) => v.name), unavailable, `${what} (${colorScheme}): the controls marked unavailable`);
        const plain = controls.filter((v) => v.marked && v.veil === null).map((v) => `«${v.name}»`);
        eq(plain, [], `${what} (${colorScheme}): every control marked unavailable veiled, not looking available`);
        eq(problems, [], `${what} (${colorScheme}): console errors`);
        await page.close();
      }
    }
  });

  // The fault: «Далее» without the App Store tool replaced the form by the refusal, the field that
  // had the focus went with it and nothing in the dialog had it; the first Tab went to «Отмена».
  test('the sign-in step that refuses for the missing tool gives the focus to its own control', async () => {
    const { page, problems } = await open_page(appUrl('signin', '&tool=missing'));
    await page.waitForSelector('.qd-plaque.empty:not([aria-disabled])');
    await page.focus('.qd-plaque');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.apple-auth-dialog .auth-field input:focus');
    await page.keyboard.type('anna@example.com');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.apple-auth-dialog >> text=Вход в аккаунт недоступен: не найдена программа ipatool.');
    // The dialog gives the focus in an effect after the frame that drew the step.
    await page.waitForFunction(() => document.activeElement !== document.body);
    eq(
      await page.evaluate(() => {
        const el = document.activeElement;
        return { inside: !!el.closest('.apple-auth-dialog'), name: el.textContent.trim(), seen: el.checkVisibility({ visibilityProperty: true }) };
      }),
      { inside: true, name: 'Попробовать снова', seen: true },
      'the step\'s own action, where «Далее» stood, has the focus',
    );
    eq(problems, [], 'console errors');
    await page.close();
  });

  // Last in the file: it holds the page's clock, which belongs to the whole browser.
  // The fault: a card reached with Tab was scrolled only as far as the window's edge, its name and
  // status left under the dock, or under a toast over the dock.
  test('a card reached with Tab shows whole above the dock and the toast', async () => {
    const { page, problems } = await open_page(appUrl('transfer_forty'));
    await page.waitForSelector('.qd-sec.ent .qd-hit');
    await page.waitForFunction(() => !document.querySelector('.qd-dock .qd-dbtn.primary')?.disabled);
    const cases = [
      { what: 'the dock alone', toast: false },
      // The certificate card answers the keyboard with a toast; the clock held keeps it shown.
      { what: 'a toast over the dock', toast: true },
    ];
    for (const { what, toast } of cases) {
      if (toast) {
        await page.clock.install();
        await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
        await page.focus('.qd-sec.ent .qd-hit');
        await page.keyboard.press('Enter');
        await page.waitForSelector('.qd-toast');
      }
      const { target, seen } = await tab_to_covered_card(page);
      eq(seen, { name: target, inView: true, hidden: [] }, `${what}: the card in view, no pixel of it covered`);
    }
    eq(problems, [], 'console errors');
    await page.close();
  });
}
