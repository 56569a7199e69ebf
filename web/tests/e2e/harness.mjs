// A small test runner for the built page: serves web/build from 127.0.0.1,
// drives Debian's Chromium through playwright-core; the tests inject the fake
// bridge of tests/fixtures/bridge.mjs.
import { execFileSync } from 'node:child_process';
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { fakeBridgeScript as bridgeScript } from '../fixtures/bridge.mjs';

// The desktop program's own command names, from its table: the fake refuses
// every other command, so no test passes on a command the program lacks.
let known;
function realCommands() {
  if (known === undefined) {
    const built = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../build/ui/quarrin_page_bridge');
    const bin = process.env.QUARRIN_PAGE_BRIDGE || built;
    if (!fs.existsSync(bin) && process.env.CI) throw new Error('quarrin_page_bridge is not built');
    known = fs.existsSync(bin) ? JSON.parse(execFileSync(bin, ['--list-commands'], { encoding: 'utf8' })).map((c) => c.name) : null;
  }
  return known;
}

/** The fake bridge as an init script, held to the real command names when they can be read. */
export function fakeBridgeScript(config) {
  const names = realCommands();
  return bridgeScript(names ? { known: names, ...config } : config);
}

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.json': 'application/json', '.svg': 'image/svg+xml' };

export function serve(root) {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    let rel = decodeURIComponent(url.pathname);
    let file = path.join(root, rel);
    if (!file.startsWith(root) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) file = path.join(root, 'index.html');
    res.writeHead(200, { 'content-type': TYPES[path.extname(file)] ?? 'application/octet-stream', 'cache-control': 'no-store' });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// Playwright gives every launch a fresh temporary profile (its own
// --user-data-dir), and each test gets its own context, so storage never
// leaks between tests.
export async function launch() {
  const executablePath = process.env.QUARRIN_CHROMIUM || '/usr/bin/chromium';
  const browser = await chromium.launch({
    executablePath,
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--disable-dev-shm-usage'
    ]
  });
  return browser;
}

const tests = [];
export function test(name, fn) {
  tests.push({ name, fn });
}

export async function run({ root }) {
  const server = await serve(root);
  const base = `http://127.0.0.1:${server.address().port}/`;
  const filter = process.argv[2];
  let failed = 0;
  const browser = await launch();
  for (const t of tests) {
    if (filter && !t.name.includes(filter)) continue;
    const context = await browser.newContext({ viewport: { width: 832, height: 565 }, locale: 'en-US' });
    const page = await context.newPage();
    const outside = [];
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.route('**/*', (route) => {
      const u = new URL(route.request().url());
      if (u.hostname === '127.0.0.1') return route.continue();
      outside.push(u.href);
      return route.abort();
    });
    const started = Date.now();
    try {
      await t.fn({ page, base });
      const unknown = await page.evaluate(() => window.__unknownCalls ?? []).catch(() => []);
      if (unknown.length) throw new Error('the page called commands the desktop program lacks: ' + unknown.join(', '));
      if (outside.length) throw new Error('requests left loopback: ' + outside.join(', '));
      if (errors.length) throw new Error('page errors: ' + errors.join('; '));
      console.log(`ok   ${t.name} (${Date.now() - started} ms)`);
    } catch (e) {
      failed++;
      console.log(
        `FAIL ${t.name}\n     ${String(e && e.stack ? e.stack : e)
          .split('\n')
          .slice(0, 6)
          .join('\n     ')}`
      );
    } finally {
      await context.close().catch(() => {});
    }
  }
  await browser.close();
  server.close();
  console.log(failed ? `${failed} failed` : 'all passed');
  process.exit(failed ? 1 : 0);
}
