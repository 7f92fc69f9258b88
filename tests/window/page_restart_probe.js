// Added after the probe kit by the page-restart window test. On every load it notes whether the
// welcome «Ждём iPhone» was ever on the page before the two stand-in phones were, and reports that
// once the pair is drawn: under "restartFirst" on the first load, "restartAgain" on the load the
// window makes after the page's process died.
(() => {
  let welcome = false;
  const look = () => {
    if (document.querySelector('.qd-wait')) welcome = true;
  };
  // Injected when the document is parsed: what the page drew before is on it now, what comes
  // later is seen as it comes.
  look();
  const watching = new MutationObserver(look);
  watching.observe(document, {childList: true, subtree: true});
  const {until, start} = probeKit('restartError');
  start(async () => {
    const load = await (await fetch('ipc://localhost/test_page_load', {method: 'POST', body: '{}'})).json();
    await until(() => document.querySelectorAll('.qd-phoneblock').length === 2, 'pair of phones');
    watching.disconnect();
    const names = [...document.querySelectorAll('.qd-phoneblock .qd-pname')].map((e) => e.textContent.trim());
    await probeKit(load === 1 ? 'restartFirst' : 'restartAgain').report({welcome, names});
  });
})();
