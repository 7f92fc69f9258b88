// Added after the window probe by the page-crash window test. On the first load it starts a run as
// the transfer page does (an attempt in the journal, the transfer, a download by the stand-in tool
// that never ends) and reports once bytes arrive; on a later load it reports what the commands
// answer and the notice the page shows about the stopped transfer.
(() => {
  const call = async (command, args) => {
    const response = await fetch('ipc://localhost/' + command, {
      method: 'POST', body: JSON.stringify(args || {}), headers: {'Content-Type': 'application/json'}});
    return {status: response.status, value: JSON.parse(await response.text())};
  };
  const report = (key, what) => call('test_report', {report: {[key]: what}});
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  // Asks again until `done` holds; the limit only ends a hang.
  const until = async (command, done) => {
    for (const start = Date.now(); ; await pause(100)) {
      const got = await call(command);
      if (done(got.value) || Date.now() - start > 180000) return got;
    }
  };
  const first = async () => {
    const begin = await call('history_attempt_begin', {input: {
      id: '4f1c2a9e-5b7d-4e21-9c3a-8d6b0e2f1a77', startedAt: Date.now(), placeholders: 0,
      target: {model: 'iPhone15,2', label: 'Новый'}, udid: '00008120-00112233AABBCCDD',
      items: [{bundleId: 'com.example.demo', name: 'Demo', appStoreId: '123', version: '1.0', from: 'lib'}]}});
    const prepare = await until('login_prepare_status', (status) => status && status.state === 'ready');
    const transfer = await call('prepare_downloads');
    // Never answered to this page: it is gone before the tool ends.
    void call('download_app', {request: {name: 'Demo', bundleId: 'com.example.demo', appStoreId: '123',
                                         externalVersionId: '456'}});
    const progress = await until('download_progress', (p) => p && p.phase === 'downloading' && p.bytes > 0);
    // A start that follows no stopped transfer has nothing to tell, whether or not the page asked.
    const stoppedAtStart = await call('page_run_stopped');
    await report('crashRun', {begin, prepare: prepare.value, transfer, progress: progress.value, stoppedAtStart});
  };
  const again = async () => {
    const environment = await call('inspect_environment');
    const progress = await call('download_progress');
    await report('crashReload', {environment: environment.status, progress});
    // The page asks once as its transfer page comes up; the answer was for it alone.
    for (const start = Date.now(); !document.querySelector('.qd-restartnote') && Date.now() - start < 180000;) {
      await pause(100);
    }
    const notices = [...document.querySelectorAll('.qd-restartnote')].map((note) => note.textContent);
    const stoppedAgain = await call('page_run_stopped');
    await report('crashNotice', {notices, stoppedAgain});
  };
  const start = async () => {
    const load = await call('test_page_load');
    await (load.value === 1 ? first() : again());
  };
  const run = () => start().catch((error) => report('crashError', String(error)));
  if (document.readyState === 'complete') run(); else window.addEventListener('load', run);
})();
