// Added after the window probe by the window test of the keyboard focus: once the first screen is
// up (and what window.focusProbe.wait names, when a line before sets it) and the window has the
// keyboard, reports where the account plaque, the side bar's buttons and the page stand, then
// every move of the focus: the ring drawn around the control that took it and what cuts it off,
// where that control and the page then stand, whether anything covers it, the key that moved it
// and the frames drawn with the focus on the body so far. The test presses the keys and the mouse
// buttons.
(() => {
  const {report, until, start, accent, ringBox, ringCuts, ringPixels, watchFall} = probeKit('focus');
  watchFall();
  const settings = window.focusProbe || {};
  // The answers to the commands settings.hold names reach the page only when the test presses F9
  // (a key the page leaves alone): a moment the page passes in a few milliseconds, such as a
  // cancel under way, stays for the test to read. The back end has done its part by then. Each
  // answer held is reported under a key of its own with its command, so that the test knows the
  // page waits on it.
  const holds = settings.hold || [];
  if (holds.length > 0) {
    const fetched = window.fetch;
    const told = probeKit('focusHeld').report;
    let held = [];
    window.fetch = (input, init) => {
      const answer = fetched(input, init);
      const command = String(input).replace('ipc://localhost/', '');
      if (!holds.includes(command)) return answer;
      return answer.then((response) => new Promise((pass) => {
        held.push(() => pass(response));
        told({command});
      }));
    };
    window.addEventListener('keydown', (e) => {
      if (e.key !== 'F9') return;
      e.preventDefault();
      const go = held;
      held = [];
      go.forEach((release) => release());
    }, true);
  }
  // F4, a key the page leaves alone, tells the page that a phone came or went, as the device watch
  // does: the stand-in device library tells of none once it has started.
  window.addEventListener('keydown', (e) => {
    if (e.key !== 'F4') return;
    e.preventDefault();
    window.__TEZMAR__.deliver('device-connection-changed', null);
  }, true);
  // The ring as drawn: an outline, or a shadow around the control's own box; a text field shows
  // its focus on its frame instead, the frame's border in the accent colour.
  const ring = (el) => {
    const style = getComputedStyle(el);
    if (style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) > 0) return 'outline ' + style.outlineWidth;
    if (style.boxShadow !== 'none') return 'shadow';
    const frame = el.tagName === 'INPUT' && el.parentElement;
    if (frame && frame.matches(':focus-within') && parseFloat(getComputedStyle(frame).borderTopWidth) > 0 &&
        getComputedStyle(frame).borderTopColor === accent()) return 'frame';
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
      // The page's own width: less than the window's by a scroll bar that takes room.
      client: document.documentElement.clientWidth,
    };
  };
  // Whether something drawn over the control would take a click at its middle: a dock, a pop-up,
  // a dim, or the window's edge when the control lies outside it.
  const covered = (el) => {
    const {x, y} = centre(el);
    const top = document.elementFromPoint(x, y);
    return !(top && (top === el || el.contains(top)));
  };
  // A place on the dim beside a modal dialog, halfway between the window's left edge and the
  // dialog's, in the window's pixels.
  const dim = (dialog) => {
    if (!dialog || dialog.getAttribute('aria-modal') !== 'true') return null;
    const box = dialog.getBoundingClientRect();
    return box.left >= 20 ? {x: Math.round(box.left / 2), y: Math.round(box.top + box.height / 2)} : null;
  };
  const describe = (el) => {
    const dialog = el.closest('[role="dialog"]');
    const cancel = dialog && [...dialog.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Отмена');
    return {
      where: dialog ? 'dialog' : el.closest('.qd-plaque') ? 'plaque' : el === document.body ? 'body' : 'page',
      // Which dialog: its name as a screen reader tells it.
      dialog: dialog ? dialog.getAttribute('aria-label') : null,
      control: el.tagName.toLowerCase() + (el.type ? ' ' + el.type : ''),
      name: (el.getAttribute('aria-label') || el.textContent || '').replace(/\s+/g, ' ').trim().slice(0, 40),
      ring: ring(el),
      // What cuts its ring off: an ancestor that clips, or the window's edge.
      cuts: ringBox(el) ? ringCuts(el, ringBox(el)) : [],
      // Where its outline is drawn, for the test to read in the window's pixels.
      pixels: ringPixels(el),
      unavailable: el.getAttribute('aria-disabled') === 'true',
      menu: !!document.querySelector('[role="menu"]'),
      marked: el.matches(':focus-visible'),
      covered: el === document.body ? null : covered(el),
      card: !!el.closest('.qd-card'),
      // The run dock's main button, last of its buttons: «Остановить», «Закрыть»…
      dockMain: el === document.querySelector('.qd-dock .qd-dacts > button:last-child'),
      cls: typeof el.className === 'string' ? el.className : '',
      // The period picker, a pop-up that is no modal dialog: open or not, and whether it holds the focus.
      picker: !!document.querySelector('.h-cal'),
      inPicker: !!el.closest('.h-period'),
      // Where a click would press the control, the dialog's cancel and the dim beside the dialog, in
      // the window's pixels.
      at: centre(el),
      cancel: cancel ? centre(cancel) : null,
      dim: dim(dialog),
      key,
      // Frames drawn with the focus on the body so far, from the test's first key or click.
      bodyFrames: probeKit.bodyFrames(),
      ...place(el),
    };
  };
  const run = async () => {
    await until(() => document.querySelector('.qd-app .qd-transfer-wrap'), 'first screen');
    await until(() => document.querySelector('.qd-plaque:not([aria-disabled="true"])'), 'account plaque');
    const wait = settings.wait;
    if (wait) await until(() => document.querySelector(wait), wait);
    // Read once the handler that moved the focus has finished and the frame after has been drawn,
    // with whatever scrolling the move brought.
    const drawn = () => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
    // WebKit may scroll a focus into view at a later drawing: a control is read once it has stood
    // still for a few frames (or after a second of moving, as a bobbing one never stands still).
    const settled = (el) => new Promise((done) => {
      let last = null;
      let still = 0;
      let frames = 0;
      const look = () => {
        const box = el.getBoundingClientRect();
        const at = box.top + ',' + box.left;
        still = at === last ? still + 1 : 0;
        last = at;
        if (still >= 5 || ++frames > 60) done();
        else requestAnimationFrame(look);
      };
      requestAnimationFrame(look);
    });
    // Every control the focus stood on since the last report, however briefly: a stop the frames
    // passed over, which no report of its own tells.
    const stops = [];
    document.addEventListener('focusin', (e) => {
      const el = e.target;
      stops.push((el.getAttribute('aria-label') || el.textContent || '').replace(/\s+/g, ' ').trim().slice(0, 40));
      setTimeout(() => drawn().then(() => settled(el)).then(() => document.activeElement === el && report({...describe(el), via: stops.splice(0)})));
    });
    // A focus that left for nothing, and had not come back by then, is reported as the body's.
    document.addEventListener('focusout', (e) => {
      if (e.relatedTarget) return;
      setTimeout(() => drawn().then(() => document.activeElement === document.body && report(describe(document.body))));
    });
    // Enter on the period picker's month buttons changes the month under the focus and moves none,
    // so no report above says where the focus then stands: each Enter in the picker, or anywhere
    // while it is open, is reported under a key of its own once the page has drawn what it did,
    // with the month it shows.
    const pressed = probeKit('focusPress').report;
    document.addEventListener('keydown', (e) => {
      const inside = e.target instanceof Element && e.target.closest('.h-period');
      if (e.key !== 'Enter' || !(inside || document.querySelector('.h-cal'))) return;
      setTimeout(() => drawn().then(() => {
        const month = document.querySelector('.h-calhead b');
        pressed({...describe(document.activeElement || document.body), month: month ? month.textContent : null});
      }));
    });
    // F8, a key the page leaves alone, asks when the next of window.focusProbe.shown (selectors) is
    // drawn: reported under a key of its own once it has stood for 600 ms, past the half second in
    // which a dock whose buttons just changed ignores presses, and the focus has stood still.
    const shown = probeKit('focusShown').report;
    const awaited = settings.shown || [];
    document.addEventListener('keydown', (e) => {
      if (e.key !== 'F8') return;
      e.preventDefault();
      const selector = awaited.shift();
      until(() => document.querySelector(selector), selector)
        .then(() => new Promise((done) => setTimeout(done, 600)))
        .then(drawn)
        .then(() => settled(document.activeElement || document.body))
        .then(() => shown({shown: selector, ...describe(document.activeElement || document.body)}))
        .catch((error) => shown({error: String(error)}));
    }, true);
    // The test gives the window the keyboard; the page sends focus events only while it has it.
    await until(() => document.hasFocus(), 'the keyboard');
    const plaque = document.querySelector('.qd-plaque');
    const nav = Object.fromEntries([...document.querySelectorAll('.qd-nav button')].map((b) => [b.textContent.trim(), centre(b)]));
    report({where: 'ready', at: centre(plaque), nav, ...place(plaque)});
  };
  start(run);
})();
