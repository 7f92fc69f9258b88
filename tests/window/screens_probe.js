// Added after the window probe by the window test that walks every screen with the keys: opens the
// screens one after another, each when the test presses F9 (a key the page leaves alone), and
// reports each once it is drawn and the window has the keyboard; then, for every move of the
// focus, the control that took it, the ring drawn around it and what cuts that ring off, and
// whether anything covers the control. The test presses the keys and types what a person types.
(() => {
  const {report, until, start, settled, ringBox, ringCuts} = probeKit('screens');
  const $ = (selector) => document.querySelector(selector);
  const named = (selector, text) => [...document.querySelectorAll(selector)].find((el) => el.textContent.trim() === text);
  // As a person's click presses a control: WebKitGTK gives the button clicked the focus before the
  // click lands, so a control that goes with what it opens leaves the page to place the focus, and
  // one that stays keeps it. A click from a script alone would leave the focus wherever it stood.
  const press = (el) => {
    el.focus();
    el.click();
  };
  const nav = (label) => press(named('.qd-nav button', label));
  const dialog = () => $('[role="dialog"][aria-modal="true"]');
  const inDialog = () => dialog() && dialog().contains(document.activeElement);
  // What each screen is opened with, from the one before it in the test's table, and when it is
  // drawn. A dialog is opened from the screen under it, and the test closes it before the next.
  const screens = {
    welcome: {open: () => {}, drawn: () => $('.qd-hero .qd-helplink')},
    // The test has plugged the phones in: the welcome's own «Проверить снова» finds them. The round
    // starts once the App Store has answered for every card: a card that changes section then is
    // drawn anew, and the focus on it would go with it.
    transfer: {
      open: () => press(named('.qd-helpbox button', 'Проверить снова')),
      drawn: () => document.querySelectorAll('.qd-phoneblock').length === 2 && $('.qd-card .qd-hit') &&
        $('.qd-dock .qd-dbtn.primary:not(:disabled)') && $('.qd-plaque:not([aria-disabled="true"])') &&
        !document.body.textContent.includes('Проверяем App Store'),
    },
    signin: {open: () => press($('.qd-plaque')), drawn: () => $('.apple-auth-dialog') && inDialog()},
    save: {
      open: () => press($('.qd-card button[aria-label^="Сохранить в библиотеку: "]')),
      drawn: () => dialog() && dialog().textContent.includes('Сохранить в библиотеку') && inDialog(),
    },
    picker: {
      open: () => press(named('.qd-tools-acts button', 'Добавить из библиотеки')),
      drawn: () => dialog() && dialog().querySelector('.qd-hit') && inDialog(),
    },
    // Every app the phone holds is chosen from the start; the run ends on its own.
    end: {open: () => press($('.qd-dock .qd-dbtn.primary')), drawn: () => $('.qd-dock .qd-bar-act.done')},
    history: {open: () => nav('История'), drawn: () => $('.h-list .h-row')},
    detail: {open: () => press($('.h-list .h-row')), drawn: () => $('.h-tbl button.h-tr')},
    library: {
      open: () => nav('Библиотека'),
      drawn: () => $('.qd-accstrip .qd-acard') && $('.qd-libapps .qd-hit') && $('.qd-libtabs button'),
    },
    details: {open: () => press($('.qd-libapps button.qd-info')), drawn: () => dialog() && inDialog()},
    // The delete question in place of the details' buttons.
    question: {
      open: () => press($('.qd-libapps button.qd-info')),
      drawn: () => dialog() && named('[role="dialog"] .qd-dbtn.danger:not(:disabled)', 'Удалить') && inDialog(),
      then: () => press(named('[role="dialog"] .qd-dbtn.danger', 'Удалить')),
      asked: () => $('.qd-ld-confirm') && inDialog(),
    },
    move: {
      open: () => {
        press($('.qd-libapps .qd-hit'));
        return until(() => named('.qd-dacts button', 'В группу'), 'the selection dock').then(() => press(named('.qd-dacts button', 'В группу')));
      },
      drawn: () => dialog() && dialog().getAttribute('aria-label') === 'Переместить в группу' && inDialog(),
    },
    settings: {open: () => press($('.qd-iconbtn[aria-label="Настройки"]')), drawn: () => $('.qd-main h1') && $('.qd-main h1').textContent === 'Как вам удобно'},
  };
  const order = window.screensProbe.screens;
  let at = 0;
  let screen = order[0];
  // Each control the focus stops on, told apart where two bear the same name.
  const ids = new WeakMap();
  let made = 0;
  const id = (el) => {
    if (!ids.has(el)) ids.set(el, ++made);
    return ids.get(el);
  };
  const covered = (el) => {
    const box = el.getBoundingClientRect();
    const top = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
    return !(top && (top === el || el.contains(top)));
  };
  const describe = (el) => {
    const ring = el === document.body ? null : ringBox(el);
    return {
      screen,
      id: id(el),
      where: el === document.body ? 'body' : el.closest('[role="dialog"]') ? 'dialog' : 'page',
      control: el.tagName.toLowerCase() + (el.type ? ' ' + el.type : ''),
      cls: typeof el.className === 'string' ? el.className : '',
      name: (el.getAttribute('aria-label') || el.textContent || '').replace(/\s+/g, ' ').trim().slice(0, 40),
      ringed: ring !== null,
      cuts: ring ? ringCuts(el, ring) : [],
      covered: el === document.body ? null : covered(el),
    };
  };
  // A focus moved while a screen opens is the screen's own doing, not a stop of a round: reported
  // only when it was moved after the screen was reported ready.
  let opened = 0;
  const show = async (name) => {
    ++opened;
    const step = screens[name];
    await until(() => !dialog(), 'no dialog left open before ' + name);
    await step.open();
    await until(step.drawn, name);
    if (step.then) {
      step.then();
      await until(step.asked, name + ' asked');
    }
    await until(() => document.hasFocus(), 'the keyboard');
    await settled(document.activeElement || document.body);
    ++opened;
    report({ready: name, view: {width: window.innerWidth, height: window.innerHeight}});
  };
  const run = async () => {
    document.addEventListener('focusin', async (e) => {
      const el = e.target;
      const during = opened;
      await settled(el);
      if (document.activeElement === el && during === opened && opened % 2 === 0) report(describe(el));
    });
    // A focus that left for nothing and had not come back a frame later is the body's.
    document.addEventListener('focusout', (e) => {
      if (e.relatedTarget) return;
      const during = opened;
      requestAnimationFrame(() => requestAnimationFrame(() => {
        if (document.activeElement === document.body && during === opened && opened % 2 === 0) report(describe(document.body));
      }));
    });
    window.addEventListener('keydown', (e) => {
      if (e.key !== 'F9') return;
      e.preventDefault();
      screen = order[++at];
      show(screen).catch((error) => report({error: String(error)}));
    }, true);
    await show(screen);
  };
  start(run);
})();
