// Page side of bench/start_up.sh: once the document is parsed, one command; when it is answered,
// the wall-clock time (ms since 1970) goes out as "probe {"startup":{"answered":…}}". Before it,
// "sent" and "origin" (the navigation's start) split the start into the program's own start with
// the web process's, the page's loading and running, and the command's round trip.
(() => {
  const report = (what) => fetch('ipc://localhost/test_report', {
    method: 'POST', body: JSON.stringify({report: {startup: what}}), headers: {'Content-Type': 'application/json'}});
  report({sent: Date.now(), origin: Math.round(performance.timeOrigin)}).then(() => report({answered: Date.now()}));
})();
