// Page side of bench/idle_cpu.sh: brings the page to one screen through its own controls, as a
// person would, reports "ready", and reports again just before the measurement ends what the page
// then was (its motion state, whether it had the keyboard, and the commands it sent from
// countAfterMs on: each costs both processes a little, so a poll at rest shows in the figures).
// The shell script sets window.__IDLE__ = {screen, page, countAfterMs, reportAfterMs} in front of
// this file: `page` names the steps below (a screen measured under other conditions, such as
// without the App Store tool, takes the steps of the screen it shows).
(() => {
  const LIMIT_MS = 120000;
  const {screen, page, still, style, countAfterMs, reportAfterMs} = window.__IDLE__;
  const sent = {};
  let counting = false;
  const pageFetch = window.fetch;
  window.fetch = function (url, init) {
    const command = String(url).match(/^ipc:\/\/localhost\/(\w+)/);
    if (counting && command && command[1] !== 'test_report') sent[command[1]] = (sent[command[1]] || 0) + 1;
    return pageFetch.call(this, url, init);
  };

  const call = (command, args) =>
    fetch('ipc://localhost/' + command, {method: 'POST', body: JSON.stringify(args || {}), headers: {'Content-Type': 'application/json'}});
  const report = (what) => call('test_report', {report: {idle: Object.assign({screen}, what)}});

  const visible = (el) => {
    if (!(el instanceof Element)) return false;
    const box = el.getBoundingClientRect();
    return box.width > 0 && box.height > 0 && getComputedStyle(el).visibility !== 'hidden';
  };
  const norm = (text) => (text || '').replace(/\s+/g, ' ').trim();
  const pageText = () => norm(document.body ? document.body.innerText : '');
  const waitFor = (what, find) => new Promise((resolve, reject) => {
    const started = Date.now();
    const check = () => {
      let found = null;
      try { found = find(); } catch (error) { return reject(error); }
      if (found) return resolve(found);
      if (Date.now() - started > LIMIT_MS) return reject(new Error('waited for ' + what));
      setTimeout(check, 100);
    };
    check();
  });
  const clickable = (text) => {
    const same = (value) => (text instanceof RegExp ? text.test(value || '') : value === text);
    const all = Array.from(document.querySelectorAll('button, [role="button"], [role="tab"], a')).filter(visible);
    return all.find((el) => !el.disabled && (same(norm(el.innerText)) || same(el.getAttribute('aria-label')))) || null;
  };
  const click = async (text) => (await waitFor('"' + text + '" to click', () => clickable(text))).click();
  const hasText = (text) => (text instanceof RegExp ? text.test(pageText()) : pageText().includes(text));

  const startRunOnly = async () => {
    await waitFor('the app list', () => hasText('Выбрано 2 из 2'));
    await click(/^Скачать и установить( \d+)?$/);
  };
  const startRun = async () => {
    await startRunOnly();
    await waitFor('a download under way', () => hasText(/Скачиваем \d+%/));
  };
  // A transfer whose downloads come whole runs to its end screen; nothing is in flight after it.
  const endRun = async () => {
    await startRunOnly();
    await waitFor('the end of the transfer', () => clickable('Готово') || clickable('Закрыть'));
  };
  const screens = {
    welcome: () => waitFor('the welcome screen', () => hasText('Ждём iPhone')),
    no_service: () => waitFor('the welcome under the notice', () => hasText('Ждём iPhone') && hasText('служба usbmuxd')),
    phones: () => waitFor('one phone', () => hasText('Подключён по USB')),
    applist: () => waitFor('the app list', () => hasText('Выбрано 2 из 2')),
    run: startRun,
    journal: async () => {
      await startRun();
      await click('История');
      await waitFor('the journal with the live transfer', () => document.querySelector('.qd-histpage .p-live, .qd-histpage .s-live .mk'));
    },
    run_ended: endRun,
    // The first app's installation held in its install step: its spinner and bar of unknown
    // progress run for as long as it is measured.
    install: async () => {
      await startRunOnly();
      await waitFor('an installation under way', () => hasText('Ставим…'));
    },
    journal_ended: async () => {
      await endRun();
      await click('История');
      await waitFor('the journal with the ended transfer', () =>
        document.querySelector('.qd-histpage') && !document.querySelector('.qd-histpage .p-live, .qd-histpage .s-live .mk')
        && hasText('1 перенос'));
    },
    library: async () => {
      await waitFor('the shell', () => hasText('Войти в Apple ID') || hasText('@'));
      await click('Библиотека');
      await waitFor('the library', () => document.querySelector('.qd-libhead'));
    },
    settings: async () => {
      await waitFor('the shell', () => clickable('Настройки'));
      await click('Настройки');
      await waitFor('the settings', () => hasText('Как вам удобно'));
    },
  };

  const go = async () => {
    await screens[page]();
    if (style) document.head.appendChild(Object.assign(document.createElement('style'), {textContent: style}));
    // Every loop stopped where it is (twice: a loop may start with the screen's last change), so
    // that the screen's own cost shows apart from its loops'.
    if (still) for (const after of [0, 2000]) setTimeout(() => document.getAnimations().forEach((a) => a.pause()), after);
    await report({ready: true});
    setTimeout(() => { counting = true; }, countAfterMs);
    setTimeout(() => report({motion: document.documentElement.dataset.motion || '', focus: document.hasFocus(),
                             hidden: document.visibilityState === 'hidden', sent}), reportAfterMs);
  };
  const start = () => go().catch((error) => report({failed: String(error && error.message || error), text: pageText().slice(0, 400)}));
  if (document.readyState === 'complete') start(); else window.addEventListener('load', start);
})();
