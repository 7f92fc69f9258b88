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
// Both programs come to each timed pass alike: after two seconds of the same calls, untimed, and
// to the rest pass after the same pause (the program's page rests some seconds after its last
// change; the bare window waits as long). On a virtual machine whose idle CPUs halt, a call's
// threads are woken slowly for some seconds after a pause or a change in the machine's work (here:
// the page's drawing ending). Timed right after its loops stopped, the program's rest pass met
// that state, while the bare window's, right after its first pass, did not.
// Last, "after_pause": what a person's click meets, the first calls after a second and a half of
// quiet, in both programs alike (the unknown command and keyboard_layout, a few rounds each).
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
  // Longer than the program's page takes to come to rest after its last change (10 s).
  const restPauseMs = 12000;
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
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const warm = async () => {
    const start = performance.now();
    for (let k = 0; performance.now() - start < 2000; ++k) await kinds[names[k % names.length]]();
  };
  // The first calls of one kind after a pause, per call: a few rounds per kind, their median.
  const afterPause = async () => {
    const perCall = {bare: [], async: []};
    for (let round = 0; round < 4; ++round) {
      for (const kind of Object.keys(perCall)) {
        await pause(1500);
        const start = performance.now();
        for (let i = 0; i < 5; ++i) await kinds[kind]();
        perCall[kind].push((performance.now() - start) / 5);
      }
    }
    return Object.fromEntries(Object.entries(perCall).map(([kind, values]) => [kind, fixed(median(values))]));
  };

  const run = async () => {
    for (const call of Object.values(kinds)) for (let i = 0; i < 50; ++i) await call();
    // A change the page can see, outside its own tree, keeps its loops drawing.
    const stir = document.createElement('div');
    stir.setAttribute('aria-hidden', 'true');
    stir.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;overflow:hidden;opacity:0';
    document.body.appendChild(stir);
    let ticks = 0;
    const stirring = setInterval(() => { stir.textContent = String(++ticks); }, 1000);
    await warm();
    const animated = await pass();
    clearInterval(stirring);
    stir.remove();
    const stirred = performance.now();
    await rested();
    // The program's page rests some seconds after the stir stops; the bare window waits as long.
    await pause(Math.max(0, restPauseMs - (performance.now() - stirred)));
    await warm();
    const rest = await pass();
    const paused = await afterPause();
    const {mean, med} = rest;
    await report({calls_per_kind: rounds * perRound, ms_per_call_mean: mean, ms_per_call_median_of_rounds: med,
                  sync_over_bare: fixed(mean.sync / mean.bare), async_over_bare: fixed(mean.async / mean.bare),
                  sync_over_bare_median: fixed(med.sync / med.bare), async_over_bare_median: fixed(med.async / med.bare),
                  animated: {ms_per_call_mean: animated.mean, ms_per_call_median_of_rounds: animated.med},
                  after_pause: paused,
                  // The page's loops during each pass: "on" drawing, "quiet" resting, "none" without them.
                  motion: rest.motion, animated_motion: animated.motion, focus: document.hasFocus()});
  };
  // After the window test's own probe has had its turn.
  const go = () => setTimeout(() => run().catch((e) => report({error: String(e)})), 3000);
  if (document.readyState === 'complete') go(); else window.addEventListener('load', go);
})();
