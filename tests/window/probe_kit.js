// What the window tests' probes share, run before the probe itself (TEZMAR_WINDOW_EXTRA_SCRIPT
// "probe_kit.js:<probe>.js"): a report to the test under one key, a wait for what the page draws,
// the probe's start once the page has loaded, any failure reported in its place, and a wait for a
// control the focus moved to to stand still.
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
  return {report, until, start, settled};
};
