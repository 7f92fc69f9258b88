// The first draw of the transfer list: 3,000 cards on the old phone, from the
// moment the second phone's apps are asked to the frame that shows the cards,
// laid out and painted. Beside it, in the same browser and run, the same DOM
// and stylesheet inserted as static HTML, timed to the same end point. The
// fake back end's own work (its handlers and the serialising of its answers)
// is taken out of the page's time.
//
//   npm run bench:browser -- [--pairs 5] [--profile] [--trace out.json]
//
// --profile adds a performance trace of one page load: time by kind of work
// (script, style, layout, paint) and the functions with the most self time.
import { readFile, writeFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { build } from 'vite';

const root = resolve(fileURLToPath(new URL('..', import.meta.url)));
const argv = process.argv.slice(2);
const arg = (name, fallback) => {
  const i = argv.indexOf(name);
  return i >= 0 ? argv[i + 1] : fallback;
};
const PAIRS = Number(arg('--pairs', '5'));
const PROFILE = argv.includes('--profile');
const CARDS = 3000;

const out = join(root, 'test-artifacts', 'bench-dist');
await build({
  root,
  configFile: join(root, 'vite.config.ts'),
  logLevel: 'warn',
  // Names stay readable in a profile; the speed of the code is the same.
  build: { outDir: out, emptyOutDir: true, minify: !PROFILE, rollupOptions: { input: join(root, 'tests/browser/app.html') } },
});
const { security } = JSON.parse(await readFile(join(root, '../config/app.json'), 'utf8'));

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' };
const server = createServer(async (req, res) => {
  const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname));
  // The reference page: the stylesheets only; the cards come later as HTML.
  if (path === '/static') {
    const links = new URL(req.url, 'http://x').searchParams.getAll('css').map((href) => `<link rel="stylesheet" href="${href}">`);
    return res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' }).end(`<!doctype html><html lang="ru"><head><meta charset="UTF-8">${links.join('')}</head><body></body></html>`);
  }
  const file = join(out, path);
  if (!file.startsWith(out)) return res.writeHead(403).end();
  try {
    const body = await readFile(file);
    res.writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream', 'Content-Security-Policy': security.csp });
    res.end(body);
  } catch {
    res.writeHead(404).end();
  }
});
await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
const base = `http://127.0.0.1:${server.address().port}`;

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });

/**
 * In the page: resolves with performance.now() once the frame that shows the
 * list of `count` apps has been laid out and painted (the page may draw only
 * the cards near the window; each card says how long its list is). A frame
 * callback sees the list before that frame's style, layout and paint; a
 * message posted from it runs once the frame's rendering is done.
 */
const FRAME_END = `(count) => new Promise((resolve) => {
  const grids = document.getElementsByClassName('qd-grid');
  const listed = () => {
    let n = 0;
    for (const g of grids) n += Number(g.firstElementChild?.getAttribute('aria-setsize') ?? g.childElementCount);
    return n;
  };
  const after = () => { const ch = new MessageChannel(); ch.port1.onmessage = () => resolve(performance.now()); ch.port2.postMessage(0); };
  const check = () => (listed() >= count ? after() : requestAnimationFrame(check));
  requestAnimationFrame(check);
})`;

/** One load of the real page: milliseconds from the second read asked to the painted frame, less the fake's work. */
async function real_run({ capture = false, cdp = null } = {}) {
  const page = await context.newPage();
  if (cdp) await cdp(page, 'start');
  // The watcher is in place before the page's script runs.
  await page.addInitScript(`window.__drawn = (${FRAME_END})(${CARDS});`);
  await page.goto(`${base}/tests/browser/app.html?scenario=transfer_bench`);
  const end = await page.evaluate(() => window.__drawn);
  const result = await page.evaluate((end) => {
    const fake = window.__fake;
    const reads = fake.calls.map((c, i) => [c.command, fake.times[i]]).filter(([c]) => c === 'list_apps');
    const start = reads[reads.length - 1][1];
    const backend = fake.work.filter(([at]) => at >= start && at <= end).reduce((sum, [, ms]) => sum + ms, 0);
    return { ms: end - start - backend, backend, reads: reads.length };
  }, end);
  let dom = null;
  if (capture) {
    // The page draws only the cards near the window: the reference gets every card, each
    // as the page drew it, collected by scrolling the whole list through the window.
    dom = await page.evaluate(async () => {
      const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const grids = () => [...document.querySelectorAll('.qd-grid[role=list]')];
      const seen = grids().map(() => new Map());
      // Half a window a step and a third frame: the grid redraws its window after the scroll
      // event, and a card drawn a frame late was otherwise never seen.
      for (let y = 0; ; y += innerHeight / 2) {
        scrollTo(0, y);
        await frame();
        await new Promise((r) => requestAnimationFrame(r));
        grids().forEach((g, i) => {
          for (const card of g.querySelectorAll(':scope > [aria-posinset]')) seen[i].set(Number(card.getAttribute('aria-posinset')), card.outerHTML);
        });
        if (y > document.documentElement.scrollHeight) break;
      }
      scrollTo(0, 0);
      await frame();
      const root = document.getElementById('root').cloneNode(true);
      [...root.querySelectorAll('.qd-grid[role=list]')].forEach((g, i) => {
        g.removeAttribute('style');
        g.innerHTML = [...seen[i]].sort((a, b) => a[0] - b[0]).map(([, html]) => html).join('');
      });
      return root.outerHTML;
    });
    dom = await page.evaluate((html) => ({
      html,
      htmlAttrs: [...document.documentElement.attributes].map((a) => [a.name, a.value]),
      bodyAttrs: [...document.body.attributes].map((a) => [a.name, a.value]),
      css: [...document.querySelectorAll('link[rel=stylesheet]')].map((l) => new URL(l.href).pathname),
      styles: [...document.querySelectorAll('style')].map((s) => s.textContent),
    }), dom);
    const cards = (dom.html.match(/class="qd-card/g) ?? []).length;
    if (cards !== CARDS) throw new Error(`the reference holds ${cards} cards, not ${CARDS}`);
  }
  if (cdp) await cdp(page, 'stop');
  await page.close();
  return { ...result, dom };
}

/** The same DOM as HTML into a page that holds only the stylesheets, timed to the same end point. */
async function static_run(dom) {
  const page = await context.newPage();
  const query = dom.css.map((c) => `css=${encodeURIComponent(c)}`).join('&');
  await page.goto(`${base}/static?${query}`);
  await page.evaluate(
    ({ dom }) => {
      for (const [n, v] of dom.htmlAttrs) document.documentElement.setAttribute(n, v);
      for (const [n, v] of dom.bodyAttrs) document.body.setAttribute(n, v);
      for (const text of dom.styles) {
        const s = document.createElement('style');
        s.textContent = text;
        document.head.append(s);
      }
      // The stylesheet is in and applied before the clock starts.
      void document.body.offsetHeight;
    },
    { dom },
  );
  // Two frames first, so the page is idle when the HTML goes in.
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const ms = await page.evaluate(
    ({ html, count, frameEnd }) => {
      const waitFrame = (0, eval)(frameEnd);
      const t0 = performance.now();
      const done = waitFrame(count);
      document.body.insertAdjacentHTML('afterbegin', html);
      return done.then((t1) => t1 - t0);
    },
    { html: dom.html, count: CARDS, frameEnd: FRAME_END },
  );
  await page.close();
  return ms;
}

// ---------- profile ----------
async function profile_run() {
  let session;
  let trace = [];
  const cdp = async (page, what) => {
    if (what === 'start') {
      session = await context.newCDPSession(page);
      session.on('Tracing.dataCollected', ({ value }) => trace.push(...value));
      await session.send('Tracing.start', {
        categories: 'blink.user_timing,devtools.timeline,disabled-by-default-devtools.timeline,v8.execute,disabled-by-default-v8.cpu_profiler',
        transferMode: 'ReportEvents',
      });
      return;
    }
    const done = new Promise((ok) => session.once('Tracing.tracingComplete', ok));
    await session.send('Tracing.end');
    await done;
  };
  const run = await real_run({ cdp });
  return { run, trace };
}

/** The page's main thread: the thread that marked the fake back end's calls. */
function main_thread(trace) {
  const mark = trace.find((e) => e.name === 'fake list_apps');
  return { pid: mark.pid, tid: mark.tid };
}

function summarise_trace(trace, windowFrom, windowTo) {
  const { pid, tid } = main_thread(trace);
  const main = `${pid}:${tid}`;
  const events = trace.filter((e) => `${e.pid}:${e.tid}` === main && e.ph === 'X' && e.dur !== undefined && e.ts >= windowFrom && e.ts <= windowTo);
  // Self time by event name among the timeline's kinds of work.
  const kinds = { FunctionCall: 'script', EvaluateScript: 'script', 'v8.compile': 'script', RunMicrotasks: 'script', FireAnimationFrame: 'script', TimerFire: 'script', EventDispatch: 'script', UpdateLayoutTree: 'style', RecalculateStyles: 'style', Layout: 'layout', Paint: 'paint', PrePaint: 'paint', Layerize: 'paint', UpdateLayer: 'paint', ParseHTML: 'parse HTML', 'Decode Image': 'images', ImageDecodeTask: 'images', MajorGC: 'GC', MinorGC: 'GC', 'V8.GC_SCAVENGER': 'GC' };
  const sorted = events.sort((a, b) => a.ts - b.ts || b.dur - a.dur);
  const totals = new Map();
  const stack = [];
  for (const e of sorted) {
    while (stack.length && stack[stack.length - 1].ts + stack[stack.length - 1].dur <= e.ts) stack.pop();
    const kind = kinds[e.name];
    if (kind) {
      // Time counted once, to the innermost known kind.
      const parent = [...stack].reverse().find((s) => kinds[s.name]);
      if (parent) totals.set(kinds[parent.name], (totals.get(kinds[parent.name]) ?? 0) - e.dur);
      totals.set(kind, (totals.get(kind) ?? 0) + e.dur);
    }
    stack.push(e);
  }
  return [...totals].map(([k, us]) => [k, us / 1000]).sort((a, b) => b[1] - a[1]);
}

function cpu_profile_self(trace, { pid }) {
  // The sampled profile arrives as ProfileChunk events: nodes, samples and time deltas.
  const nodes = new Map();
  const samples = [];
  const deltas = [];
  for (const e of trace) {
    if (e.name !== 'ProfileChunk' || e.pid !== pid) continue;
    const p = e.args?.data?.cpuProfile;
    for (const n of p?.nodes ?? []) nodes.set(n.id, n);
    samples.push(...(p?.samples ?? []));
    deltas.push(...(e.args.data.timeDeltas ?? []));
  }
  const self = new Map();
  for (let i = 0; i < samples.length; i++) {
    const node = nodes.get(samples[i]);
    if (!node) continue;
    const f = node.callFrame;
    const where = f.url ? f.url.split('/').pop() : '';
    const key = `${f.functionName || '(anonymous)'} ${where}${f.lineNumber >= 0 ? ':' + (f.lineNumber + 1) : ''}`;
    self.set(key, (self.get(key) ?? 0) + Math.max(0, deltas[i + 1] ?? 0) / 1000);
  }
  const total = [...self].filter(([k]) => !/^\(idle\)|^\(program\)/.test(k)).reduce((s, [, v]) => s + v, 0);
  return { total, top: [...self].filter(([k]) => !/^\(idle\)/.test(k)).sort((a, b) => b[1] - a[1]).slice(0, 25) };
}

// ---------- run ----------
const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return { min: s[0], median: s[Math.floor(s.length / 2)], max: s[s.length - 1] };
};
const f = (x, d = 0) => x.toFixed(d);

// A first load of each side warms the browser's caches; it is not counted.
const warm = await real_run({ capture: true });
if (warm.reads < 2) throw new Error('the scenario did not read both phones');
const dom = warm.dom;
await static_run(dom);

const rows = [];
for (let i = 0; i < PAIRS; i++) {
  const real = await real_run();
  const still = await static_run(dom);
  rows.push({ real: real.ms, backend: real.backend, still, ratio: real.ms / still });
  console.log(`  pair ${i + 1}: page ${f(real.ms)} ms (fake back end's ${f(real.backend)} ms taken out), static cards ${f(still)} ms, ratio ${f(real.ms / still, 2)}×`);
}
if (rows.length > 0) {
const r = stats(rows.map((x) => x.ratio));
const p = stats(rows.map((x) => x.real));
const s = stats(rows.map((x) => x.still));
console.log(`first draw of ${CARDS} cards, ${PAIRS} paired runs (min / median / max):`);
console.log(`  page          ${f(p.min)} / ${f(p.median)} / ${f(p.max)} ms   (goal < 1000 ms)`);
console.log(`  static cards  ${f(s.min)} / ${f(s.median)} / ${f(s.max)} ms`);
console.log(`  ratio         ${f(r.min, 2)} / ${f(r.median, 2)} / ${f(r.max, 2)}×   (goal ≤ 1.5×)`);
}

if (PROFILE) {
  const { run, trace } = await profile_run();
  // The window of interest in trace time: the page's time origin is unknown here, so take
  // the trace from the second read (the last list_apps fetch) to the end of the run.
  const marks = trace.filter((e) => e.name === 'fake list_apps').sort((a, b) => a.ts - b.ts);
  const from = marks.length ? marks[marks.length - 1].ts : 0;
  const timeline = summarise_trace(trace, from, from + (run.ms + run.backend) * 1000);
  const all = timeline.reduce((a, [, ms]) => a + ms, 0);
  console.log(`\nprofile of one load (${f(run.ms)} ms; trace window from the second read):`);
  for (const [k, ms] of timeline) console.log(`  ${k.padEnd(12)} ${f(ms).padStart(6)} ms  ${f((100 * ms) / all, 1).padStart(5)} %`);
  if (arg('--trace', null)) await writeFile(arg('--trace'), JSON.stringify({ traceEvents: trace }));
  const { total, top } = cpu_profile_self(trace, main_thread(trace));
  console.log(`top self time in script (whole load, ${f(total)} ms sampled):`);
  // The fake back end's own functions are marked: the page's figure leaves their time out.
  const fake = /^(fake|json|icon_of|store_answer|list_apps|get_app_icons|store_availability) /;
  for (const [k, ms] of top.filter(([k]) => !k.startsWith('(program)')).map(([k, ms]) => [fake.test(k) ? `${k}  [fake back end]` : k, ms])) console.log(`  ${f(ms, 1).padStart(7)} ms  ${k}`);
}

await browser.close();
server.close();
