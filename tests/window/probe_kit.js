// What the window tests' probes share, run before the probe itself (TEZMAR_WINDOW_EXTRA_SCRIPT
// "probe_kit.js:<probe>.js"): a report to the test under one key, a wait for what the page draws,
// and the probe's start once the page has loaded, any failure reported in its place.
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
  return {report, until, start};
};
