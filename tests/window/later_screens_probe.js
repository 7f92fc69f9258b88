// Added after the window probe by the window test of the screens fetched later: once the first
// screen is up, opens the history and then the library through the side bar and reports what each
// drew and any policy violation.
(() => {
  const report = (what) => fetch('ipc://localhost/test_report', {
    method: 'POST', body: JSON.stringify({report: {later: what}}), headers: {'Content-Type': 'application/json'}});
  const violations = [];
  document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective + ' ' + e.blockedURI));
  const until = (test, what) => new Promise((resolve, reject) => {
    const started = Date.now();
    const look = () => {
      if (test()) return resolve();
      if (Date.now() - started > 90000) return reject(new Error('no ' + what));
      setTimeout(look, 100);
    };
    look();
  });
  const open = (label) => [...document.querySelectorAll('.qd-nav button')].find((b) => b.textContent.trim() === label).click();
  const run = async () => {
    await until(() => document.querySelector('.qd-app .qd-transfer-wrap'), 'first screen');
    open('История');
    await until(() => document.querySelector('.qd-histpage'), 'history');
    const history = document.querySelector('.qd-histpage .h-title')?.textContent.trim() ?? null;
    open('Библиотека');
    await until(() => document.querySelector('.qd-libpage:not(.qd-histpage)'), 'library');
    const library = document.querySelector('.qd-libhead h1')?.textContent.trim() ?? null;
    await report({history, library, violations});
  };
  const start = () => run().catch((e) => report({error: String(e), violations}));
  if (document.readyState === 'complete') start(); else window.addEventListener('load', start);
})();
