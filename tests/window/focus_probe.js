// Added after the window probe by the window test of the keyboard focus: once the first screen is
// up and the window has the keyboard, reports where the account plaque and the page stand, then
// every move of the focus: the ring drawn around the control that took it, where that control and
// the page then stand, and the key that moved it. The test presses the keys and the mouse buttons.
(() => {
  const {report, until, start} = probeKit('focus');
  // The ring as drawn: an outline, or a shadow around the control's own box.
  const ring = (el) => {
    const style = getComputedStyle(el);
    if (style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) > 0) return 'outline ' + style.outlineWidth;
    if (style.boxShadow !== 'none') return 'shadow';
    return null;
  };
  const centre = (el) => {
    const box = el.getBoundingClientRect();
    return {x: Math.round(box.left + box.width / 2), y: Math.round(box.top + box.height / 2)};
  };
  // The last key the page was given, as WebKit names it.
  let key = null;
  window.addEventListener('keydown', (e) => (key = {key: e.key, code: e.code, shift: e.shiftKey}), true);
  // Where the page and its side bar stand, and where a box is, in the window's pixels.
  const place = (el) => {
    const box = el.getBoundingClientRect();
    return {
      scroll: Math.round(window.scrollY),
      side: Math.round(document.querySelector('.qd-side').getBoundingClientRect().top),
      box: {top: Math.round(box.top), bottom: Math.round(box.bottom)},
      view: {width: window.innerWidth, height: window.innerHeight},
    };
  };
  const describe = (el) => {
    const dialog = el.closest('[role="dialog"]');
    const cancel = dialog && [...dialog.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Отмена');
    return {
      where: dialog ? 'dialog' : el.closest('.qd-plaque') ? 'plaque' : el === document.body ? 'body' : 'page',
      control: el.tagName.toLowerCase() + (el.type ? ' ' + el.type : ''),
      name: (el.getAttribute('aria-label') || el.textContent || '').replace(/\s+/g, ' ').trim().slice(0, 40),
      ring: ring(el),
      menu: !!document.querySelector('[role="menu"]'),
      marked: el.matches(':focus-visible'),
      // Where a click would press the control, and the dialog's cancel, in the window's pixels.
      at: centre(el),
      cancel: cancel ? centre(cancel) : null,
      key,
      ...place(el),
    };
  };
  const run = async () => {
    await until(() => document.querySelector('.qd-app .qd-transfer-wrap'), 'first screen');
    await until(() => document.querySelector('.qd-plaque:not([aria-disabled="true"])'), 'account plaque');
    // Read once the handler that moved the focus has finished and the frame after has been drawn,
    // with whatever scrolling the move brought.
    const drawn = () => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
    document.addEventListener('focusin', (e) => {
      const el = e.target;
      setTimeout(() => drawn().then(() => document.activeElement === el && report(describe(el))));
    });
    // A focus that left for nothing, and had not come back by then, is reported as the body's.
    document.addEventListener('focusout', (e) => {
      if (e.relatedTarget) return;
      setTimeout(() => drawn().then(() => document.activeElement === document.body && report(describe(document.body))));
    });
    // The test gives the window the keyboard; the page sends focus events only while it has it.
    await until(() => document.hasFocus(), 'the keyboard');
    const plaque = document.querySelector('.qd-plaque');
    report({where: 'ready', at: centre(plaque), ...place(plaque)});
  };
  start(run);
})();
