// Added after the window probe by the window tests of the page with two stand-in phones: once their
// apps are listed and the window has the keyboard, reports that it is ready; then, for every move of
// the focus, where the page stands and where the ring drawn around the control that took it
// reaches, in the window's pixels, and whatever cuts it off. The test presses the keys.
(() => {
  const {report, until, start, settled, ringBox, ringCuts, watchFall} = probeKit('ring');
  watchFall();
  // How far the ring drawn around a control reaches beyond its box: an outline and its offset.
  const reach = (el) => {
    const style = getComputedStyle(el);
    if (style.outlineStyle === 'none') return null;
    return parseFloat(style.outlineWidth) + parseFloat(style.outlineOffset);
  };
  const run = async () => {
    await until(() => document.querySelectorAll('.qd-phoneblock').length === 2 && document.querySelector('.qd-card .qd-hit'), 'the pair and its apps');
    await until(() => document.querySelector('.qd-plaque:not([aria-disabled="true"])'), 'account plaque');
    await until(() => document.hasFocus(), 'the keyboard');
    document.addEventListener('focusin', async (e) => {
      const el = e.target;
      await settled(el);
      if (document.activeElement !== el) return;
      const box = el.getBoundingClientRect();
      const out = reach(el);
      report({
        name: (el.getAttribute('aria-label') || el.textContent || '').replace(/\s+/g, ' ').trim().slice(0, 40),
        plaque: !!el.closest('.qd-plaque'),
        scroll: Math.round(window.scrollY),
        ring: out === null ? null : {top: Math.floor(box.top - out), bottom: Math.ceil(box.bottom + out)},
        // What cuts the ring off: an ancestor that clips, or the window's edge.
        cuts: out === null ? [] : ringCuts(el, ringBox(el)),
        view: {width: window.innerWidth, height: window.innerHeight},
      });
    });
    report({ready: true, view: {width: window.innerWidth, height: window.innerHeight}});
  };
  start(run);
})();
