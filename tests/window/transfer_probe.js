// Added after the window probe by the transfer page's window test: waits for the app list of two
// stand-in phones and reports what the page shows.
(() => {
  const report = (what) => fetch('ipc://localhost/test_report', {
    method: 'POST', body: JSON.stringify({report: {transfer: what}}), headers: {'Content-Type': 'application/json'}});
  const texts = (selector) => [...document.querySelectorAll(selector)].map((e) => e.textContent.trim());
  const started = Date.now();
  const look = () => {
    const ready = document.querySelector('.qd-sec') && document.querySelectorAll('.qd-phoneblock').length === 2;
    if (!ready && Date.now() - started < 90000) return setTimeout(look, 250);
    report({
      ready: !!ready,
      gate: !!document.querySelector('.qd-gate'),
      pills: texts('.qd-phoneblock .qd-pill'),
      models: texts('.qd-phoneblock h2'),
      names: texts('.qd-phoneblock .qd-pname'),
      sections: texts('.qd-sec h3'),
      cards: texts('.qd-card .qd-nm'),
      dock: texts('.qd-dock .qd-dsay b'),
      errors: texts('[role="alert"]'),
    });
  };
  if (document.readyState === 'complete') look(); else window.addEventListener('load', look);
})();
