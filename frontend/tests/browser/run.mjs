// Browser tests in Debian's chromium: the production build under the shell's
// policy, a page of the shared components, and the real page started against
// a scenario of the fake back end (app.html?scenario=<name>). Every
// tests/browser/*.test.mjs adds its tests through the helpers below.
// Screenshots land in test-artifacts/ for a person to look at.
import { mkdir, readFile, readdir, rm } from 'node:fs/promises';
import { createServer as createHttpServer } from 'node:http';
import { extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { build, createServer, loadConfigFromFile } from 'vite';

const root = resolve(fileURLToPath(new URL('../..', import.meta.url)));
// BROWSER_ARTIFACTS puts the screenshots and builds elsewhere, beside a run already going.
const artifacts = process.env.BROWSER_ARTIFACTS ?? join(root, 'test-artifacts');
const CHROMIUM = process.env.CHROMIUM ?? '/usr/bin/chromium';

const { config } = await loadConfigFromFile({ command: 'build', mode: 'production' }, join(root, 'vite.config.ts'));
// The policies the shell serves, from the shell's own configuration.
const { security } = JSON.parse(await readFile(join(root, '../config/app.json'), 'utf8'));
const prodCsp = security.csp;
const DEV_CSP = security.devCsp;

await rm(artifacts, { recursive: true, force: true });
await mkdir(artifacts, { recursive: true });

// ---------- builds ----------
const quiet = { logLevel: 'warn' };
await build({ root, configFile: join(root, 'vite.config.ts'), ...quiet });
const galleryOut = join(artifacts, 'gallery-dist');
await build({
  root,
  configFile: join(root, 'vite.config.ts'),
  ...quiet,
  build: { outDir: galleryOut, emptyOutDir: true, rollupOptions: { input: join(root, 'tests/browser/gallery.html') } },
});
const appOut = join(artifacts, 'app-dist');
await build({
  root,
  configFile: join(root, 'vite.config.ts'),
  ...quiet,
  build: { outDir: appOut, emptyOutDir: true, rollupOptions: { input: join(root, 'tests/browser/app.html') } },
});

// ---------- static server with the shell's policy ----------
const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' };
function serve(dir, csp) {
  const server = createHttpServer(async (req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname));
    // An empty page of the origin, from which a test clears the origin's storage.
    if (path === '/blank') return res.writeHead(200, { 'Content-Type': 'text/html' }).end('<!doctype html>');
    const file = join(dir, path.endsWith('/') ? path + 'index.html' : path);
    if (!file.startsWith(dir)) return res.writeHead(403).end();
    try {
      const body = await readFile(file);
      res.writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream', 'Content-Security-Policy': csp });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok({ server, base: `http://127.0.0.1:${server.address().port}` })));
}

const dist = join(root, 'dist');
const prod = await serve(dist, prodCsp);
const gallery = await serve(galleryOut, prodCsp);
const app = await serve(appOut, prodCsp);

// One browser for the run and a fresh context per test file: a file that fakes the clock (the
// clock belongs to the whole browser context) must not leave its frozen time to the next file,
// and a context is as clean as a new browser without the cost of starting one.
const browser = await chromium.launch({
  executablePath: CHROMIUM,
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
let context = null;
const launch = () => browser.newContext({ viewport: { width: 1280, height: 900 } });

// ---------- tiny runner ----------
const tests = [];
let loading = '';
const test = (name, fn) => tests.push({ name, fn, file: loading });
function check(cond, message) {
  if (!cond) throw new Error(message);
}
function eq(actual, expected, message) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a !== e) throw new Error(`${message}: expected ${e}, got ${a}`);
}

async function open_page(url, { colorScheme = 'light', reducedMotion = 'no-preference', width = 1280, height = 900 } = {}) {
  const page = await context.newPage();
  await page.setViewportSize({ width, height });
  await page.emulateMedia({ colorScheme, reducedMotion });
  const problems = [];
  page.on('console', (m) => {
    if (m.type() === 'error' && !/appicon:|ERR_UNKNOWN_URL_SCHEME|Failed to load resource/.test(m.text())) problems.push(m.text());
  });
  page.on('pageerror', (e) => problems.push(String(e)));
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  // Each test starts from empty local storage (a file's tests share one browser context),
  // cleared from a page of the same origin that runs none of ours.
  await page.goto(new URL('/blank', url).href);
  await page.evaluate(() => localStorage.clear());
  await page.goto(url);
  return { page, problems };
}

const galleryUrl = (q = '') => `${gallery.base}/tests/browser/gallery.html${q}`;
/** The real page over a scenario of the fake back end (tests/browser/scenarios/<name>.ts). */
const appUrl = (scenario, q = '') => `${app.base}/tests/browser/app.html?scenario=${scenario}${q}`;

/** Waits until the page's fake back end has seen a call of the command. */
async function called(page, command, count = 1) {
  await page.waitForFunction(([c, n]) => window.__fake.commands().filter((x) => x === c).length >= n, [command, count]);
}

/** A screenshot looked at by a person: light, dark or narrow, named after what it shows. */
async function shot(page, name) {
  await page.screenshot({ path: join(artifacts, `${name}.png`) });
}

// ---------- the test files ----------
const helpers = { prod, test, check, eq, open_page, shot, called, galleryUrl, appUrl, artifacts, root, dist, config, DEV_CSP, createServer };
// `npm run test:browser -- transfer-page` runs only the files whose names contain one of the words given.
const only = process.argv.slice(2);
const files = (await readdir(join(root, 'tests/browser')))
  .filter((f) => f.endsWith('.test.mjs') && (only.length === 0 || only.some((w) => f.includes(w))))
  .sort();
for (const file of files) {
  const module = await import(join(root, 'tests/browser', file));
  loading = file;
  module.default(helpers);
}

// ---------- run ----------
let passed = 0;
let failed = 0;
let contextFile = null;
for (const { name, fn, file } of tests) {
  if (file !== contextFile) {
    await context?.close();
    context = await launch();
    contextFile = file;
  }
  const started = Date.now();
  try {
    await fn();
    passed++;
    console.log(`  ✓ ${name} (${Date.now() - started} ms)`);
  } catch (error) {
    failed++;
    console.log(`  ✗ ${name}\n    ${String(error?.stack ?? error).split('\n').slice(0, 4).join('\n    ')}`);
  }
}
await context?.close();
prod.server.close();
gallery.server.close();
app.server.close();
await browser.close();
console.log(`\n${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
