// Added after the window probe, after a line that sets window.probeTarget: {page, target}
// (WindowHome::target_probe). Opens the page through the side bar, reports where the control is,
// its title and a place with no title on the page, then that a dialog or a menu opened. The test moves the
// pointer, clicks and presses the keys.
(() => {
  const {report, until, start} = probeKit('target');
  const centre = (el) => {
    const box = el.getBoundingClientRect();
    return {x: Math.round(box.left + box.width / 2), y: Math.round(box.top + box.height / 2)};
  };
  const run = async () => {
    const {page, target} = window.probeTarget;
    await until(() => document.querySelector('.qd-app .qd-nav button'), 'side bar');
    if (page) {
      [...document.querySelectorAll('.qd-nav button')].find((b) => b.textContent.trim() === page).click();
    }
    await until(() => document.querySelector(target), target);
    const control = document.querySelector(target);
    control.scrollIntoView({block: 'center'});
    await until(() => document.hasFocus(), 'the keyboard');
    // The footnote under every page carries no title.
    report({ready: centre(control), title: control.title, away: centre(document.querySelector('.app-footnote span'))});
    const opened = '[role="dialog"][aria-modal="true"], [role="menu"]';
    await until(() => document.querySelector(opened), 'a dialog or a menu');
    report({opened: document.querySelector(opened).getAttribute('aria-label') ?? 'dialog'});
  };
  start(run);
})();
