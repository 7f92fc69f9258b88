// Page side of bench/idle_cpu.sh's IDLE_ASK: asks one command every so often, as a resting poll
// does, so that one question's cost shows on a page where nothing else runs, and in the bare
// window beside it. The shell script sets window.__IDLE_ASK__ = {command, everyMs} in front of
// this file. The answer is read and parsed as the page's invoke does; nothing is drawn from it.
(() => {
  const {command, everyMs} = window.__IDLE_ASK__;
  const ask = () => {
    fetch('ipc://localhost/' + command, {method: 'POST', body: '{}', headers: {'Content-Type': 'application/json'}})
      .then((response) => response.text())
      .then((text) => JSON.parse(text))
      .catch(() => undefined)
      .finally(() => setTimeout(ask, everyMs));
  };
  setTimeout(ask, everyMs);
})();
