// Added after the window probe by the window test of a press that brings the window the keyboard:
// once the first screen is up, nobody signed in, and the window has the keyboard, reports where
// the account plaque stands; then each time the window loses or takes the keyboard, and after it
// took it, once the page has stopped asking about the phones, how many times in all it listed them;
// each press (a click, Enter) with how many reads of the account were waiting for their answer at
// that moment; the sign-in dialog as it comes (holding the focus) and goes, with how many reads
// were sent since the keyboard went, and once it has gone and the page has stopped asking about the
// phones, how many times in all it listed them.
(() => {
  const {report, until, start} = probeKit('refocus');
  // The answers to the reads of the account sent after the first screen was ready reach the page
  // only when the test presses F9 (a key the page leaves alone), which reports how many it let
  // through: WebKit gives no order between the focus that begins a read and the click that brought
  // the keyboard, so a click meets a read only because the earlier returns' reads are still waiting.
  let holding = false;
  let held = [];
  // Reads sent while holding: their answers are held, or will be once they come.
  let holds = 0;
  let reading = 0;
  let sent = 0;
  // A refresh of the phones asks these in turn, and the one it repeats when asked again meanwhile
  // follows at once: half a second with none asked is the end of it.
  const PHONE_COMMANDS = ['connected_device_ids', 'inspect_environment', 'list_devices'].map((c) => 'ipc://localhost/' + c);
  let listed = 0;
  let asking = 0;
  let askedAt = 0;
  const phonesQuiet = () => until(() => asking === 0 && performance.now() - askedAt > 500, 'the phones left alone');
  const fetched = window.fetch;
  window.fetch = (input, init) => {
    if (PHONE_COMMANDS.includes(String(input))) {
      if (String(input).endsWith('/list_devices')) listed++;
      asking++;
      askedAt = performance.now();
      return fetched(input, init).finally(() => {
        asking--;
        askedAt = performance.now();
      });
    }
    if (String(input) !== 'ipc://localhost/apple_account') return fetched(input, init);
    sent++;
    reading++;
    const answer = fetched(input, init);
    if (!holding) return answer.finally(() => reading--);
    holds++;
    return answer.then((response) => new Promise((pass) => held.push(() => pass(response)))).finally(() => reading--);
  };
  // Once every held read has its answer here, so that none comes after the count.
  window.addEventListener('keydown', (e) => {
    if (e.key !== 'F9') return;
    e.preventDefault();
    holding = false;
    until(() => held.length === holds, 'the answers to the reads of the account').then(() => {
      holds = 0;
      const go = held;
      held = [];
      go.forEach((release) => release());
      report({released: go.length});
    }, (error) => report({error: String(error)}));
  }, true);
  const centre = (el) => {
    const box = el.getBoundingClientRect();
    return {x: Math.round(box.left + box.width / 2), y: Math.round(box.top + box.height / 2)};
  };
  const run = async () => {
    await until(() => document.querySelector('.qd-app .qd-transfer-wrap'), 'first screen');
    await until(() => document.querySelector('.qd-plaque.empty:not([aria-disabled="true"])'), 'account plaque');
    await until(() => document.hasFocus(), 'the keyboard');
    // Heard after the page's own listeners: a focus's read has been sent by then.
    window.addEventListener('blur', () => {
      sent = 0;
      report({blur: true});
    });
    window.addEventListener('focus', () => {
      report({focus: true, reading});
      phonesQuiet().then(() => report({settled: true, listed}));
    });
    document.addEventListener('mousedown', () => report({press: 'click', reading}), true);
    document.addEventListener('keydown', (e) => {
      if (e.key !== 'Enter') return;
      const on = document.activeElement;
      report({press: 'Enter', reading, plaque: !!(on && on.closest('.qd-plaque'))});
    }, true);
    let shown = false;
    // Open once it holds the focus: the dialog hears its keys (Escape) from then on, not as soon as
    // it is drawn.
    const look = () => {
      const box = document.querySelector('.apple-auth-dialog');
      const now = box ? shown || box.contains(document.activeElement) : false;
      if (now === shown) return;
      report({dialog: (shown = now), sent});
      if (!now) phonesQuiet().then(() => report({quiet: true, listed}));
    };
    new MutationObserver(look).observe(document.body, {childList: true, subtree: true});
    document.addEventListener('focusin', look, true);
    await phonesQuiet();
    holding = true;
    report({ready: true, at: centre(document.querySelector('.qd-plaque')), listed});
  };
  start(run);
})();
