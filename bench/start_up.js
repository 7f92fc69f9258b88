// Page side of bench/start_up.sh: once the document is parsed, one command; when it is answered,
// the wall-clock time (ms since 1970) goes out as "probe {"startup":{"answered":…}}".
(() => {
  const report = (what) => fetch('ipc://localhost/test_report', {
    method: 'POST', body: JSON.stringify({report: {startup: what}}), headers: {'Content-Type': 'application/json'}});
  report({sent: Date.now()}).then(() => report({answered: Date.now()}));
})();
