// Sequential round trips from the page, each kind timed over the same number of calls in
// interleaved rounds so that a change in the machine's load touches every kind alike:
//   bare  - a command name nobody serves: the ipc:// request is answered at once on the main
//           thread, with no command run (the cost of a custom-scheme fetch itself; the page's
//           policy lets it fetch from ipc: only);
//   sync  - a trivial synchronous command, answered on the main thread;
//   async - keyboard_layout: a worker thread, which asks the main thread for the layout, and the
//           answer handed back to the main thread;
// and, to show where the time of `async` goes, two rows of the window test application:
//   layout_on_main - the same keyboard question, answered synchronously on the main thread;
//   async_nothing  - an asynchronous command that answers null: a worker and the answer's hop.
// The rounds run twice. First with the page's endless loops drawing ("animated": a text changes
// every second, as when something happens on the page, so that it does not come to rest); then
// once the page has come to rest ("rest": the root's data-motion is no longer "on"). The page
// comes to rest only some seconds after its last change, so a single pass started soon after the
// load would time most calls against its drawing while reporting it quiet at the end. A page with
// no such loops (bench/bare_webview) runs both passes alike.
// Reports once through the probe's report command: "probe {"bench":…}". In a bare WebKitGTK
// window (bench/bare_webview) every kind is answered alike, and `bare` is the reference.
(() => {
  const post = (command) =>
    fetch('ipc://localhost/' + command, {method: 'POST', body: '{}', headers: {'Content-Type': 'application/json'}})
      .then((response) => response.text());
  const kinds = {
    bare: () => post('bench_no_such_command'),
    sync: () => post('placeholder_scan_supported'),
    async: () => post('keyboard_layout'),
    layout_on_main: () => post('bench_layout_on_main_thread'),
    async_nothing: () => post('bench_async_nothing'),
  };
  const rounds = 20;
  const perRound = 50;
  const names = Object.keys(kinds);

  const report = (what) =>
    fetch('ipc://localhost/test_report', {
      method: 'POST', body: JSON.stringify({report: {bench: what}}), headers: {'Content-Type': 'application/json'}});
  const median = (values) => {
    const sorted = [...values].sort((a, b) => a - b);
    return (sorted[(sorted.length - 1) >> 1] + sorted[sorted.length >> 1]) / 2;
  };
  const fixed = (value) => Number(value.toFixed(4));

  const motion = () => document.documentElement.dataset.motion || 'none';
  const pass = async () => {
    const perCall = Object.fromEntries(names.map((kind) => [kind, []]));
    const before = motion();
    for (let round = 0; round < rounds; ++round) {
      // Each round starts with another kind, so none always runs first.
      for (let k = 0; k < names.length; ++k) {
        const kind = names[(round + k) % names.length];
        const start = performance.now();
        for (let i = 0; i < perRound; ++i) await kinds[kind]();
        perCall[kind].push((performance.now() - start) / perRound);
      }
    }
    const mean = {}, med = {};
    for (const kind of names) {
      mean[kind] = fixed(perCall[kind].reduce((a, b) => a + b, 0) / rounds);
      med[kind] = fixed(median(perCall[kind]));
    }
    return {mean, med, motion: before === motion() ? before : before + '→' + motion()};
  };
  // Resolves once the page's loops rest, or at once on a page without them.
  const rested = () => new Promise((resolve) => {
    const look = () => (motion() === 'on' ? setTimeout(look, 100) : resolve());
    look();
  });

  const run = async () => {
    for (const call of Object.values(kinds)) for (let i = 0; i < 50; ++i) await call();
    // A change the page can see, outside its own tree, keeps its loops drawing.
    const stir = document.createElement('div');
    stir.setAttribute('aria-hidden', 'true');
    stir.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;overflow:hidden;opacity:0';
    document.body.appendChild(stir);
    let ticks = 0;
    const stirring = setInterval(() => { stir.textContent = String(++ticks); }, 1000);
    const animated = await pass();
    clearInterval(stirring);
    stir.remove();
    await rested();
    const rest = await pass();
    const {mean, med} = rest;
    await report({calls_per_kind: rounds * perRound, ms_per_call_mean: mean, ms_per_call_median_of_rounds: med,
                  sync_over_bare: fixed(mean.sync / mean.bare), async_over_bare: fixed(mean.async / mean.bare),
                  sync_over_bare_median: fixed(med.sync / med.bare), async_over_bare_median: fixed(med.async / med.bare),
                  animated: {ms_per_call_mean: animated.mean, ms_per_call_median_of_rounds: animated.med},
                  // The page's loops during each pass: "on" drawing, "quiet" resting, "none" without them.
                  motion: rest.motion, animated_motion: animated.motion, focus: document.hasFocus()});
  };
  // After the window test's own probe has had its turn.
  const go = () => setTimeout(() => run().catch((e) => report({error: String(e)})), 3000);
  if (document.readyState === 'complete') go(); else window.addEventListener('load', go);
})();
