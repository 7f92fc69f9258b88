// Added after the focus probe by the window test of a whole sign-in with the keys, to keep two of
// the back end's answers from the page until the test may go on:
// - the sign-in's start: the page gives a start 20 s to reach the tool's first question, which the
//   tool's own start may take on a loaded machine; its answer reaches the page once the back end
//   says the tool has left "starting", so that the page's clock runs with nothing left to wait for;
// - the reads of the account from a sign-in's success until F9 (a key the page leaves alone), so
//   that the test reads the window while «Вход выполнен. Проверяем аккаунт…» shows.
(() => {
  const fetched = window.fetch;
  const ask = (command) => fetched('ipc://localhost/' + command, {
    method: 'POST', body: '{}', headers: {'Content-Type': 'application/json'}}).then((response) => response.json());
  const asked = async () => {
    while ((await ask('apple_login_status')).phase === 'starting') await new Promise((done) => setTimeout(done, 100));
  };
  let succeeded = false;
  let held = [];
  window.fetch = (input, init) => {
    const answer = fetched(input, init);
    switch (String(input).replace('ipc://localhost/', '')) {
      case 'apple_login_begin':
        return answer.then(async (response) => {
          if (response.ok) await asked();
          return response;
        });
      case 'apple_login_status':
        return answer.then(async (response) => {
          if (response.ok && (await response.clone().json()).phase === 'success') succeeded = true;
          return response;
        });
      case 'apple_account':
        if (!succeeded) return answer;
        return answer.then((response) => new Promise((pass) => held.push(() => pass(response))));
      default:
        return answer;
    }
  };
  window.addEventListener('keydown', (e) => {
    if (e.key !== 'F9') return;
    e.preventDefault();
    const go = held;
    held = [];
    succeeded = false;
    go.forEach((release) => release());
  }, true);
})();
