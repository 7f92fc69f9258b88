// Page side of bench/library_page.sh: walks the library page through the steps the bench times,
// asking the bench for every click and key (sent through the X server, as a person's are) and
// reporting when the frame that shows each step's result has been drawn. The bench sets
// window.__LIBRARY_PAGE__ = {all, work, queries: [[typed, first name], …]} in front of this file:
// the name of the first app of the whole library, of the group «Работа», and of each query typed.
//
// Reports, as "probe {"libpage":…}": {want: {step, click: {x, y}} or {step, key}} when the page
// waits for the bench's input, and {done: step, at, stallMs, timed} once the step's result is on
// screen: `at` the wall-clock time (ms) of the first task after the frame that drew it, `stallMs`
// the longest stretch from the step's start until a second after that frame in which the main
// thread could not run its timer (bench_main_stalls of the window test application); `timed` false
// for a step that only brings the page to the next one.
(() => {
  const LIMIT_MS = 600000;
  const CONTROL_LIMIT_MS = 60000;
  const KEY_LIMIT_MS = 30000;
  const AFTER_MS = 1000;
  const {all, work, queries} = window.__LIBRARY_PAGE__;

  const call = (command, args) =>
    fetch('ipc://localhost/' + command, {method: 'POST', body: JSON.stringify(args || {}), headers: {'Content-Type': 'application/json'}})
      .then((response) => response.json());
  const report = (what) => call('test_report', {report: {libpage: what}});
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  // Checked once a frame: what is checked must be cheap next to a frame of a page of thousands of
  // cards, so no text of the whole page is read.
  const frameShowing = (what, test) => new Promise((resolve, reject) => {
    const started = Date.now();
    const check = () => {
      let found = false;
      try { found = test(Date.now() - started); } catch (error) { return reject(error); }
      // The first task after the frame whose drawing found it: that frame is on its way to the screen.
      if (found) return setTimeout(() => resolve(Date.now()), 0);
      if (Date.now() - started > LIMIT_MS) return reject(new Error('waited for ' + what));
      requestAnimationFrame(check);
    };
    requestAnimationFrame(check);
  });
  const until = async (what, test) => {
    const started = Date.now();
    for (;;) {
      const found = test();
      if (found) return found;
      if (Date.now() - started > CONTROL_LIMIT_MS) throw new Error('waited for ' + what);
      await sleep(50);
    }
  };

  const norm = (text) => (text || '').replace(/\s+/g, ' ').trim();
  const visible = (el) => {
    if (!(el instanceof Element)) return false;
    const box = el.getBoundingClientRect();
    return box.width > 0 && box.height > 0;
  };
  const control = (text, within = document) =>
    Array.from(within.querySelectorAll('button, [role="button"], a, input')).find(
      (el) => visible(el) && (norm(el.innerText) === text || el.getAttribute('aria-label') === text)) || null;
  const centre = (el) => {
    const box = el.getBoundingClientRect();
    return {x: Math.round(box.left + box.width / 2), y: Math.round(box.top + box.height / 2)};
  };
  const firstCard = () => {
    const name = document.querySelector('.qd-libapps .qd-lcard .qd-nm');
    return name ? norm(name.textContent) : null;
  };
  const settingsShown = () => !!document.querySelector('.settings-page h1');

  // One step: the timer's record cleared, the input asked for, the frame showing `shown` awaited,
  // then a second more for what the step leaves running on the main thread.
  const step = async (name, input, what, shown, timed = true) => {
    await call('bench_main_stalls');
    await report({want: Object.assign({step: name}, input)});
    const at = await frameShowing(what, shown);
    await sleep(AFTER_MS);
    const stallMs = await call('bench_main_stalls');
    await report({done: name, at, stallMs, timed});
  };
  const click = async (name, find, what, shown, timed = true) => {
    const el = await until(name + "'s control", find);
    await step(name, {click: centre(el)}, what, shown, timed);
  };

  const go = async () => {
    await until('the side bar', () => control('Настройки') && control('Библиотека'));
    await call('bench_main_stalls');
    await sleep(2000);
    await click('settings', () => control('Настройки'), 'the settings page', settingsShown);
    await click('library_first', () => control('Библиотека'), 'the grid', () => firstCard() === all);
    await click('settings_after_library', () => control('Настройки'), 'the settings page', settingsShown);
    await click('library_warm', () => control('Библиотека'), 'the grid', () => firstCard() === all);

    const field = await until('the search field', () => control('Поиск в библиотеке'));
    await click('search_field', () => field, 'the field focused', () => document.activeElement === field, false);
    let typed = '';
    // A key the X server delivered as another (xdotool maps a Cyrillic key for the moment it
    // sends it) ends the run rather than waiting for cards that never come.
    const cardsOf = (query, first) => (waited) => {
      if (waited > KEY_LIMIT_MS && field.value !== query) throw new Error('the field holds «' + field.value + '», not «' + query + '»');
      return firstCard() === first;
    };
    for (const [query, first] of queries) {
      const key = query.slice(typed.length);
      await step('key_' + query, {key}, 'the cards of «' + query + '»', cardsOf(query, first));
      typed = query;
    }
    for (let i = queries.length - 2; i >= -1; --i) {
      const [query, first] = i >= 0 ? queries[i] : ['', all];
      await step('backspace_' + (query || 'empty'), {key: 'BackSpace'}, 'the cards of «' + query + '»', cardsOf(query, first));
    }

    const menu = () => document.querySelector('.qd-libapps .qd-ddbtn');
    const option = (text) => () =>
      Array.from(document.querySelectorAll('.qd-ddmenu [role="menuitemradio"]')).find(
        (el) => visible(el) && norm(el.querySelector('.qd-ddname')?.textContent) === text) || null;
    await click('group_menu', menu, 'the group menu', option('Работа'), false);
    await click('group_work', option('Работа'), 'the cards of «Работа»', () => firstCard() === work);
    await click('group_menu_again', menu, 'the group menu', option('Все группы'), false);
    await click('group_all', option('Все группы'), 'the cards of every group', () => firstCard() === all);
    await report({finished: true});
  };
  const start = () => go().catch((error) => report({failed: String(error && error.message || error)}));
  if (document.readyState === 'complete') start(); else window.addEventListener('load', start);
})();
