// Added after the window probe by the window test of the dock: once the list of the stand-in phones
// is drawn, puts the focus on the control before the first card the dock covers and reports the
// card; after the test's Tab, reports where the card that took the focus stands beside the dock.
(() => {
  const {report, until, start, settled} = probeKit('dock');
  const box = (el) => {
    const b = el.getBoundingClientRect();
    return {top: Math.round(b.top), bottom: Math.round(b.bottom)};
  };
  const run = async () => {
    const dock = () => document.querySelector('.qd-dock');
    const under = () => [...document.querySelectorAll('.qd-card .qd-hit')].find((h) => h.getBoundingClientRect().bottom > dock().getBoundingClientRect().top);
    // The list read and sorted: the start button takes the apps.
    await until(() => dock() && !dock().querySelector('.qd-dbtn.primary').disabled && under(), 'the list under the dock');
    await until(() => document.hasFocus(), 'the keyboard');
    window.scrollTo(0, 0);
    const hit = under();
    const controls = [...document.querySelectorAll('button, input, a[href], [tabindex]')].filter((e) => e.tabIndex >= 0 && !e.disabled);
    controls[controls.indexOf(hit) - 1].focus({preventScroll: true});
    const name = (el) => el.closest('.qd-card').querySelector('.qd-nm').textContent;
    document.addEventListener('focusin', async (e) => {
      const el = e.target;
      await settled(el);
      report({focused: el.closest('.qd-card') ? name(el) : el.tagName, card: box(el), dock: box(dock()), height: window.innerHeight});
    });
    report({ready: name(hit), card: box(hit), dock: box(dock())});
  };
  start(run);
})();
