// Added after the focus probe by the window test of a large library: F7, a key the page leaves
// alone, asks for the library's grid once it lists the next count of window.libraryProbe.lists
// (the whole list, which a grid drawn in part tells on its cards): reported under "grid" once two
// frames are drawn, with the cards drawn, the icons among them, the first and last drawn, where
// the focus stands and the frames drawn with the focus on the body so far.
(() => {
  const {report, start} = probeKit('grid');
  // A library of thousands of apps is read and listed in tens of seconds by the sanitizer build on
  // loaded cores: this wait only guards against a page that never lists it.
  const until = (test, what) => new Promise((resolve, reject) => {
    const started = Date.now();
    const look = () => {
      if (test()) return resolve();
      if (Date.now() - started > 600000) return reject(new Error('no ' + what));
      setTimeout(look, 100);
    };
    look();
  });
  const lists = (window.libraryProbe || {}).lists || [];
  const name = (card) => (card ? card.querySelector('.qd-nm').textContent : null);
  const state = () => {
    const cards = [...document.querySelectorAll('.qd-libapps .qd-lcard')];
    const now = document.activeElement;
    const card = now && now.closest('.qd-lcard');
    return {
      drawn: cards.length,
      icons: document.querySelectorAll('.qd-libapps .qd-lcard img').length,
      listed: cards.length > 0 && cards[0].hasAttribute('aria-setsize') ? Number(cards[0].getAttribute('aria-setsize')) : cards.length,
      first: name(cards[0]),
      last: name(cards[cards.length - 1]),
      focus: !now || now === document.body ? 'body' : card ? name(card) : now.matches('input[type="search"]') ? 'search' : now.tagName.toLowerCase(),
      scroll: Math.round(window.scrollY),
      bodyFrames: probeKit.bodyFrames(),
    };
  };
  const drawn = () => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
  start(async () => {
    window.addEventListener('keydown', (e) => {
      if (e.key !== 'F7') return;
      e.preventDefault();
      const wanted = lists.shift();
      until(() => document.querySelector('.qd-libapps .qd-lcard') && state().listed === wanted, wanted + ' apps listed')
        .then(drawn)
        .then(() => report(state()))
        .catch((error) => report({error: String(error)}));
    }, true);
  });
})();
