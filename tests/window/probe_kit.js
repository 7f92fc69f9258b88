// What the window tests' probes share, run before the probe itself (TEZMAR_WINDOW_EXTRA_SCRIPT
// "probe_kit.js:<probe>.js"): a report to the test under one key, a wait for what the page draws,
// the probe's start once the page has loaded, any failure reported in its place, a wait for a
// control the focus moved to to stand still, the ring drawn around a focused control with
// whatever cuts it off, a watch for a focus that fell to the body unheard, and the count of frames
// drawn with the focus on the body (probeKit.bodyFrames).
const probeKit = (key) => {
  const report = (what) => fetch('ipc://localhost/test_report', {
    method: 'POST', body: JSON.stringify({report: {[key]: what}}), headers: {'Content-Type': 'application/json'}});
  // The limit only ends a hang; the test waits longer, so that the probe's word on what it missed
  // comes first.
  const until = (test, what) => new Promise((resolve, reject) => {
    const started = Date.now();
    const look = () => {
      if (test()) return resolve();
      if (Date.now() - started > 90000) return reject(new Error('no ' + what));
      setTimeout(look, 100);
    };
    look();
  });
  const start = (run, failed = (error) => report({error: String(error)})) => {
    const go = () => run().catch(failed);
    if (document.readyState === 'complete') go(); else window.addEventListener('load', go);
  };
  // WebKit scrolls a focus into view at a later drawing: a control is read once its top has stood
  // still for a few frames.
  const settled = (el) => new Promise((resolve) => {
    let last = null;
    let still = 0;
    const look = () => {
      const top = el.getBoundingClientRect().top;
      still = top === last ? still + 1 : 0;
      last = top;
      if (still >= 10) resolve();
      else requestAnimationFrame(look);
    };
    requestAnimationFrame(look);
  });
  // The accent colour as the page computes it.
  const accent = () => {
    const probe = document.createElement('i');
    probe.style.color = 'var(--qd-accent)';
    document.body.appendChild(probe);
    const colour = getComputedStyle(probe).color;
    probe.remove();
    return colour;
  };
  // The ring drawn around a focused control, in the window's pixels: an outline around the control,
  // a shadow spread around it, or, for a text field that shows its focus on its frame, the frame
  // with its own shadow. Null when nothing marks the focus.
  const grow = (box, by) => ({top: box.top - by, bottom: box.bottom + by, left: box.left - by, right: box.right + by});
  // How far a computed box-shadow reaches out of the box (inset shadows reach nowhere).
  const shadowReach = (shadow) => {
    if (shadow === 'none') return 0;
    return Math.max(0, ...shadow.replace(/rgba?\([^)]*\)/g, '').split(',').filter((one) => !/inset/.test(one)).map((one) => {
      const [x = 0, y = 0, blur = 0, spread = 0] = (one.match(/-?[\d.]+px/g) || []).map(parseFloat);
      return Math.max(Math.abs(x), Math.abs(y)) + blur + spread;
    }));
  };
  const ringBox = (el) => {
    const style = getComputedStyle(el);
    if (style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) > 0)
      return grow(el.getBoundingClientRect(), parseFloat(style.outlineWidth) + parseFloat(style.outlineOffset));
    if (style.boxShadow !== 'none') return grow(el.getBoundingClientRect(), shadowReach(style.boxShadow));
    const frame = el.tagName === 'INPUT' && el.parentElement;
    if (frame && frame.matches(':focus-within') && parseFloat(getComputedStyle(frame).borderTopWidth) > 0 &&
        getComputedStyle(frame).borderTopColor === accent())
      return grow(frame.getBoundingClientRect(), shadowReach(getComputedStyle(frame).boxShadow));
    return null;
  };
  // Where a ring is cut off, in whole pixels per side: by each ancestor that clips what it holds
  // (overflow other than visible) and that holds the control's box, and by the window's edges. Only
  // what cuts is listed; half a pixel of rounding is nothing.
  const ringCuts = (el, ring) => {
    const cuts = [];
    const cut = (by, clip, across, down) => {
      const px = {
        top: down ? clip.top - ring.top : 0, bottom: down ? ring.bottom - clip.bottom : 0,
        left: across ? clip.left - ring.left : 0, right: across ? ring.right - clip.right : 0,
      };
      for (const side in px) px[side] = Math.max(0, Math.round(px[side]));
      if (px.top || px.bottom || px.left || px.right) cuts.push({by, ...px});
    };
    // An absolutely placed box escapes the ancestors up to its containing block, a fixed one all
    // but a transformed ancestor.
    let position = getComputedStyle(el).position;
    for (let a = el.parentElement; a && a !== document.body && a !== document.documentElement; a = a.parentElement) {
      const style = getComputedStyle(a);
      const transformed = style.transform !== 'none' || style.filter !== 'none' || style.perspective !== 'none';
      const holds = position === 'fixed' ? transformed : position === 'absolute' ? style.position !== 'static' || transformed : true;
      if (!holds || style.display === 'contents') continue;
      position = style.position;
      const across = style.overflowX !== 'visible';
      const down = style.overflowY !== 'visible';
      if (!across && !down) continue;
      const box = a.getBoundingClientRect();
      const left = box.left + a.clientLeft;
      const top = box.top + a.clientTop;
      const name = a.tagName.toLowerCase() + (typeof a.className === 'string' && a.className ? '.' + a.className.trim().split(/\s+/).join('.') : '');
      cut(name, {top, left, right: left + a.clientWidth, bottom: top + a.clientHeight}, across, down);
    }
    cut('window', {top: 0, left: 0, right: document.documentElement.clientWidth, bottom: window.innerHeight}, true, true);
    return cuts;
  };
  // WebKit sends no focusout when the control that has the focus is taken out of the page, so a
  // probe that reports moves of the focus never hears of one that fell to the body that way, and
  // the test waits out its limit. After a key press that found the focus on a control, the focus is
  // looked at once a frame until it has stood on a control for a while; one that has stayed on the
  // body for ten seconds and many frames (time enough for any answer the page waits for, under
  // load) ends the probe's word with a failure that says where it came from.
  const watchFall = () => {
    let press = null;
    const look = () => {
      if (press === null) return;
      const now = Date.now();
      if (document.activeElement && document.activeElement !== document.body) {
        press.body = null;
        press.frames = 0;
        if (++press.held >= 60) return (press = null);
      } else {
        press.held = 0;
        press.body ??= now;
        ++press.frames;
        if (now - press.body > 10000 && press.frames >= 30) {
          report({error: 'the focus fell to the page\'s body after ' + press.key + ' on «' + press.from + '» and stayed there'});
          return (press = null);
        }
      }
      requestAnimationFrame(look);
    };
    window.addEventListener('keydown', (e) => {
      const el = document.activeElement;
      if (!el || el === document.body) return;
      const running = press !== null;
      press = {key: e.key, from: (el.getAttribute('aria-label') || el.textContent || el.tagName).replace(/\s+/g, ' ').trim().slice(0, 40), body: null, frames: 0, held: 0};
      if (!running) requestAnimationFrame(look);
    }, true);
  };
  // Where the test reads an outline's pixels, in the window's: the middle of the band it draws on
  // each side of the control, with the colour it is drawn in as red, green and blue. Null without
  // an outline.
  const ringPixels = (el) => {
    const style = getComputedStyle(el);
    if (style.outlineStyle === 'none' || !(parseFloat(style.outlineWidth) > 0)) return null;
    const canvas = document.createElement('canvas');
    canvas.width = canvas.height = 1;
    const pen = canvas.getContext('2d', {willReadFrequently: true});
    pen.fillStyle = style.outlineColor;
    pen.fillRect(0, 0, 1, 1);
    const box = el.getBoundingClientRect();
    const out = parseFloat(style.outlineOffset) + parseFloat(style.outlineWidth) / 2;
    const x = Math.floor(box.left + box.width / 2);
    const y = Math.floor(box.top + box.height / 2);
    return {
      colour: [...pen.getImageData(0, 0, 1, 1).data.slice(0, 3)],
      sides: {
        top: {x, y: Math.floor(box.top - out)},
        bottom: {x, y: Math.floor(box.bottom + out)},
        left: {x: Math.floor(box.left - out), y},
        right: {x: Math.floor(box.right + out), y},
      },
    };
  };
  return {report, until, start, settled, accent, ringBox, ringCuts, ringPixels, watchFall};
};

// Frames drawn with the focus on the page's body, where no ring shows it and the next Tab starts at
// the window's top: counted in every window test whose page has this kit, from the first key or
// click the test sends to its end, which the test marks with F6 (a key the page leaves alone, kept
// from it here): the count is then reported under "bodyFrames" once two more frames are drawn.
// A frame is read as it is drawn: a requestAnimationFrame callback runs before the page's own
// callbacks of that frame, its style and its layout, so a focus dropped there and given back within
// the same drawing, or dropped by what the page does in them, is missed. Each frame changes the size of a hidden
// box that a ResizeObserver watches, and its callbacks run after all of those, right before paint.
// The box lives in a shadow root of its own, so that the page's own observers never see it change.
probeKit.bodyFrames = (() => {
  const state = {count: 0, counting: false, spells: [], last: null, press: null};
  const onBody = () => !document.activeElement || document.activeElement === document.body;
  const name = (el) => (el.getAttribute('aria-label') || el.textContent || el.tagName).replace(/\s+/g, ' ').trim().slice(0, 40);
  // Where each run of frames on the body came from, for a failure to say: the key or click before
  // it and the control that last took the focus (WebKit tells nothing when that control is taken
  // out of the page).
  let spell = null;
  const sample = () => {
    if (!onBody()) return void (spell = null);
    ++state.count;
    if (spell) return void ++spell.frames;
    spell = {frames: 1, after: state.press, lastFocus: state.last, dialog: !!document.querySelector('[role="dialog"][aria-modal="true"]'),
             ms: state.press ? Math.round(performance.now() - state.press.at) : null};
    if (state.spells.length < 10) state.spells.push(spell);
  };
  let box = null;
  let wide = false;
  const frame = () => {
    box.style.width = (wide = !wide) ? '2px' : '1px';
    requestAnimationFrame(frame);
  };
  const begin = () => {
    if (state.counting) return;
    state.counting = true;
    const host = document.createElement('div');
    host.style.cssText = 'position: fixed; left: -10px; top: -10px; width: 4px; height: 4px; overflow: hidden; visibility: hidden; pointer-events: none';
    box = document.createElement('div');
    box.style.cssText = 'width: 1px; height: 1px';
    host.attachShadow({mode: 'closed'}).appendChild(box);
    document.documentElement.appendChild(host);
    new ResizeObserver(sample).observe(box);
    requestAnimationFrame(frame);
  };
  document.addEventListener('focusin', (e) => (state.last = e.target instanceof Element ? name(e.target) : null), true);
  window.addEventListener('keydown', (e) => {
    if (!e.isTrusted) return;
    if (e.key === 'F6') {
      e.preventDefault();
      e.stopImmediatePropagation();
      const report = () => fetch('ipc://localhost/test_report', {
        method: 'POST', body: JSON.stringify({report: {bodyFrames: {count: state.count, counting: state.counting, spells: state.spells}}}),
        headers: {'Content-Type': 'application/json'}});
      requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(report)));
      return;
    }
    state.press = {key: e.key, on: onBody() ? 'body' : name(document.activeElement), at: performance.now()};
    begin();
  }, true);
  window.addEventListener('pointerdown', (e) => {
    if (!e.isTrusted) return;
    state.press = {key: 'click', on: e.target instanceof Element ? name(e.target) : null, at: performance.now()};
    begin();
  }, true);
  return () => state.count;
})();
