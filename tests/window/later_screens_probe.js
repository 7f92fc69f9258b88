// Added after the window probe by the window test of the screens fetched later: once the first
// screen is up, asks the test to click the side bar's «История» and then «Библиотека», then the
// account plaque, which opens the sign-in dialog, and then its «Отмена», each where it stands
// (reported under "click" with its step), as a person does; then reports what each screen drew,
// how its own stylesheet styled it the moment it was inserted (before any frame could show it),
// and any policy violation.
(() => {
  const {report, until, start} = probeKit('later');
  const violations = [];
  document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective + ' ' + e.blockedURI));
  // An element only the screen's own stylesheet lays out, and how it lays it out, read in the
  // mutation callback that follows its insertion: a style missing then would be a frame drawn bare.
  const styled = {};
  const watched = {history: '.h-tools', library: '.qd-libhead', signin: '.apple-auth-dialog'};
  new MutationObserver(() => {
    for (const [screen, selector] of Object.entries(watched)) {
      const element = !(screen in styled) && document.querySelector(selector);
      if (element) styled[screen] = getComputedStyle(element).display;
    }
  }).observe(document.documentElement, {childList: true, subtree: true});
  const centre = (el) => {
    const box = el.getBoundingClientRect();
    return {x: Math.round(box.left + box.width / 2), y: Math.round(box.top + box.height / 2)};
  };
  const click = (step, el) => report({click: step, at: centre(el)});
  const nav = (label) => [...document.querySelectorAll('.qd-nav button')].find((b) => b.textContent.trim() === label);
  const run = async () => {
    await until(() => document.querySelector('.qd-app .qd-transfer-wrap'), 'first screen');
    // The account read puts its warnings above the side bar's buttons: they stand still once it is done.
    await until(() => document.querySelector('.qd-plaque:not([aria-disabled="true"])'), 'account plaque');
    await until(() => document.hasFocus(), 'the keyboard');
    click('history', nav('История'));
    await until(() => document.querySelector('.qd-histpage'), 'history');
    const history = document.querySelector('.qd-histpage .h-title')?.textContent.trim() ?? null;
    click('library', nav('Библиотека'));
    await until(() => document.querySelector('.qd-libpage:not(.qd-histpage)'), 'library');
    const library = document.querySelector('.qd-libhead h1')?.textContent.trim() ?? null;
    click('plaque', document.querySelector('.qd-plaque'));
    await until(() => document.querySelector('.apple-auth-dialog h2'), 'sign-in dialog');
    const signin = document.querySelector('.apple-auth-dialog h2').textContent.trim();
    click('cancel', [...document.querySelectorAll('.apple-auth-dialog button')].find((b) => b.textContent.trim() === 'Отмена'));
    await until(() => !document.querySelector('.apple-auth-dialog'), 'sign-in dialog closed');
    await report({history, library, signin, styled, violations});
  };
  start(run, (e) => report({error: String(e), styled, violations}));
})();
