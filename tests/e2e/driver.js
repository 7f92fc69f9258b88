// The end-to-end walk, run in the application's page. It drives the page's own controls only,
// found by role, label or visible text, as a person would; what a person types the test types
// with xdotool at the step's checkpoint. Each wait watches the page for changes and gives up after
// 60 s; a failure reports the step and the page's visible text.
(() => {
  const LIMIT_MS = 60000;
  const EMAIL = 'anna@example.com';
  const PASSWORD = 'correct horse';
  const CODE = '246810';
  const chosen = (window.__E2E_STEPS__ || '').split(',').filter((s) => s !== '');
  const walks = (step) => chosen.length === 0 || chosen.includes(step);
  let step = 'start';

  const call = async (command, args) => {
    const response = await fetch('ipc://localhost/' + command, {
      method: 'POST', body: JSON.stringify(args || {}), headers: {'Content-Type': 'application/json'}});
    const text = await response.text();
    if (response.status !== 200) throw new Error(command + ': ' + response.status + ' ' + text);
    return JSON.parse(text);
  };
  const checkpoint = (name) => call('test_checkpoint', {name});

  const visible = (el) => {
    if (!(el instanceof Element)) return false;
    const box = el.getBoundingClientRect();
    return box.width > 0 && box.height > 0 && getComputedStyle(el).visibility !== 'hidden';
  };
  const norm = (text) => (text || '').replace(/\s+/g, ' ').trim();
  const pageText = () => norm(document.body ? document.body.innerText : '');

  // Resolves with what `find` returns once it is truthy; re-checks on every change to the page
  // and on every input event once it has bubbled up: caught on its way down, the check ran
  // before the page's own handler had taken the last key, and the step sent the value without it
  // ("anna@example.co", a password one letter short).
  const waitFor = (what, find) => new Promise((resolve, reject) => {
    let done = false;
    let observer = null;
    const finish = (fn, value) => {
      if (done) return;
      done = true;
      if (observer) observer.disconnect();
      document.removeEventListener('input', check);
      clearTimeout(timer);
      fn(value);
    };
    const check = () => {
      try {
        const found = find();
        if (found) finish(resolve, found);
      } catch (error) {
        finish(reject, error);
      }
    };
    const timer = setTimeout(() => finish(reject, new Error('waited 60 s for ' + what)), LIMIT_MS);
    observer = new MutationObserver(check);
    observer.observe(document, {subtree: true, childList: true, attributes: true, characterData: true});
    document.addEventListener('input', check);
    check();
  });

  // The visible elements whose own text (or label) is `text` (or matches it, a RegExp); the
  // innermost ones.
  const withText = (text, root) => {
    const all = Array.from((root || document).querySelectorAll('*')).filter(visible);
    const same = (value) => (text instanceof RegExp ? text.test(value || '') : value === text);
    const matching = all.filter((el) => same(norm(el.innerText)) || same(el.getAttribute('aria-label')));
    return matching.filter((el) => !matching.some((other) => other !== el && el.contains(other)));
  };
  const hasText = (text) => pageText().includes(text);
  const control = (el) => el.closest('button, [role="button"], [role="menuitem"], [role="menuitemcheckbox"], [role="tab"], a, label') || el;
  const clickable = (text, root) => {
    const found = withText(text, root).map(control).filter((el) => !el.disabled && el.getAttribute('aria-disabled') !== 'true');
    return found[0] || null;
  };
  const click = async (text, root) => {
    const target = await waitFor('"' + text + '" to click', () => clickable(text, root));
    target.click();
  };
  // The field labelled `label` (its <label> text or aria-label).
  const field = (label) => {
    for (const el of document.querySelectorAll('label')) {
      if (!visible(el)) continue;
      const caption = el.querySelector('span');
      if (caption && norm(caption.innerText) === label) return el.querySelector('input, textarea');
    }
    return Array.from(document.querySelectorAll('input[aria-label], textarea[aria-label]'))
      .find((el) => visible(el) && el.getAttribute('aria-label') === label) || null;
  };
  const expectText = (texts) => waitFor(texts.map((t) => '"' + t + '"').join(', '), () => texts.every(hasText));

  // Focuses the field, lets the test type `value` at the checkpoint, and waits until all of it
  // arrived: the keys reach the page one by one, some after the checkpoint has answered.
  const typeInto = async (label, name, value) => {
    const input = await waitFor('the field "' + label + '"', () => field(label));
    input.focus();
    await checkpoint(name);
    await waitFor('"' + label + '" to hold what was typed', () => {
      const now = field(label);
      return now && now.value === value;
    });
  };

  const steps = [
    ['phones', async () => {
      await expectText(['Новый', 'Нет в App Store', 'Заметки Плюс', 'Погода Про', 'Выбрано 2 из 2',
        'Эти приложения скачивали под anna@example.com.', 'Попросим войти в этот Apple ID перед установкой.']);
      if (withText('Банк').length > 0) throw new Error('"Банк" is offered although the App Store has it');
      await checkpoint('phones');
    }],
    ['sign-in-email', async () => {
      await click('Войти в Apple ID');
      await typeInto('Apple ID', 'sign-in-email', EMAIL);
      await click('Далее');
    }],
    ['sign-in-password', async () => {
      await typeInto('Пароль', 'sign-in-password', PASSWORD);
      await click('Далее');
    }],
    ['prepare-wait', async () => {
      await waitFor('the preparation progress', () =>
        Array.from(document.querySelectorAll('[role="progressbar"]')).find((el) => visible(el) && el.getAttribute('aria-label') === 'Подготовка к первому входу'));
      await checkpoint('prepare-wait');
    }],
    ['sign-in-code', async () => {
      await typeInto('Код из 6 цифр', 'sign-in-code', CODE);
      await click('Войти');
    }],
    ['signed-in', async () => {
      // The plaque lays the address out as its name and its «@domain» on lines of their own.
      await waitFor('the dialog to close and the plaque to show ' + EMAIL, () =>
        !document.querySelector('[role="dialog"]') &&
        Array.from(document.querySelectorAll('button[aria-haspopup="menu"]')).some((el) => visible(el) && norm(el.innerText).replace(/\s/g, '').includes(EMAIL)));
      await checkpoint('signed-in');
    }],
    ['keep-downloads', async () => {
      const plaque = await waitFor('the account plaque', () =>
        Array.from(document.querySelectorAll('button[aria-haspopup="menu"]')).find((el) => visible(el) && norm(el.innerText).replace(/\s/g, '').includes(EMAIL)));
      if (plaque.getAttribute('aria-expanded') !== 'true') plaque.click();
      const keep = () => clickable('Хранить скачанные приложения');
      const item = await waitFor('"Хранить скачанные приложения"', keep);
      if (item.getAttribute('aria-checked') !== 'true') item.click();
      await waitFor('"Хранить скачанные приложения" switched on', () => {
        const now = keep();
        return now && now.getAttribute('aria-checked') === 'true';
      });
      await checkpoint('keep-downloads');
      const open = document.querySelector('button[aria-haspopup="menu"][aria-expanded="true"]');
      if (open) open.click();
    }],
    ['downloading', async () => {
      // The button carries the count after its words.
      await click(/^Скачать и установить( \d+)?$/);
      await waitFor('a card "Скачиваем N%" and the dock "Скачиваем и ставим · 1 из 2"', () =>
        /Скачиваем \d+%/.test(pageText()) && hasText('Скачиваем и ставим · 1 из 2'));
      await checkpoint('downloading');
    }],
    ['installing', async () => {
      await waitFor('a card "Ставим…" while the next download runs', () => hasText('Ставим…') && /Скачиваем \d+%/.test(pageText()));
      await checkpoint('installing');
    }],
    ['done', async () => {
      await expectText(['Всё готово: установлено 2', 'Копии сохранены в программе', 'Вы остались в anna@example.com', 'Выйти и завершить']);
      await checkpoint('done');
      await click('Остаться в аккаунте');
      await waitFor('the start again', () => !hasText('Всё готово: установлено 2'));
    }],
    ['journal-list', async () => {
      await click('История');
      await expectText(['Всё установлено', '2 из 2']);
      await checkpoint('journal-list');
    }],
    ['journal-detail', async () => {
      await click('Всё установлено');
      // A's row opens its steps.
      await waitFor('the apps of the run', () => hasText('Приложения') && hasText('Заметки Плюс'));
      await click('Заметки Плюс');
      await expectText(['Скачивание последней версии', 'Скачивание версии с телефона · 2.3', 'Проверка файла',
        'Установка на iPhone', 'Проверка на телефоне']);
      await checkpoint('journal-detail');
    }],
    ['library', async () => {
      await click('Библиотека');
      // A and B, each with its file chip ("Файл · <size>"), under Anna's account.
      await waitFor('A and B with a file chip under ' + EMAIL, () => hasText(EMAIL) &&
        ['Заметки Плюс', 'Погода Про'].every((name) => withText(name).map(control).some((card) => /Файл · /.test(norm(card.innerText)))));
      await checkpoint('library');
    }],
    ['library-dark', async () => {
      await click('Включить тёмную тему');
      await waitFor('the dark theme', () => document.documentElement.getAttribute('data-theme') === 'dark' && clickable('Включить светлую тему'));
      await checkpoint('library-dark');
    }],
  ];

  const walk = async () => {
    // The shell past the clean-up gate: the account plaque is there.
    await waitFor('the shell', () => hasText('Войти в Apple ID'));
    for (const [name, run] of steps) {
      if (!walks(name)) continue;
      step = name;
      await run();
    }
    step = 'end';
    await checkpoint('end');
  };
  const fail = (error) => call('test_report', {report: {failed: step, error: String(error && error.message || error), text: pageText()}})
    .catch(() => {});
  const start = () => walk().catch(fail);
  // Injected once the document is parsed: every wait above watches the page itself, so the walk
  // starts now rather than at "load", which a picture still loading (an icon behind a slow phone
  // read on a busy machine) can hold back without limit, leaving no step to report.
  if (document.readyState !== 'loading') start(); else document.addEventListener('DOMContentLoaded', start);
})();
