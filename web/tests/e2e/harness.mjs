// A small test runner for the built page: serves web/build from 127.0.0.1,
// drives Debian's Chromium through playwright-core and injects a fake bridge.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';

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

// The fake desktop bridge: records every call, answers from a table the test
// sets up, and lets the test push shell events.
export function fakeBridgeScript(config) {
  const cfg = JSON.stringify(config ?? {});
  return `(() => {
    const cfg = ${cfg};
    const calls = [];
    const listeners = {};
    window.__calls = calls;
    window.__readyCalls = 0;
    window.__fakeCfg = cfg;
    window.__emit = (event, payload) => { for (const h of [...(listeners[event] || [])]) h(payload); };
    window.__listenerCount = (event) => (listeners[event] || []).length;
    const status = Object.assign({ version: '0.7.3', uptime_secs: 5, watchers_active: 1, rules_total: 2, rules_enabled: 2, paused: false }, cfg.status || {});
    window.__status = status;
    // Answers a test sets per request type: cfg.responses (also reachable as
    // window.__responses) maps a request type to a response (a list answers in
    // turn, its last entry repeating); cfg.commands: command -> result;
    // cfg.hold: request types whose answers wait for window.__release(type).
    // window.__answer(cmd, args) may answer any command first, with a value, a
    // promise (to hold an answer) or undefined to fall through. All may be
    // changed at run time through window.__fakeCfg.
    cfg.responses = cfg.responses || {};
    window.__responses = cfg.responses;
    cfg.commands = cfg.commands || {};
    cfg.hold = cfg.hold || [];
    const held = [];
    window.__release = (type) => {
      for (let i = held.length - 1; i >= 0; i--) if (!type || held[i].type === type) held.splice(i, 1)[0].go();
    };
    window.__heldCount = (type) => held.filter((h) => !type || h.type === type).length;
    function answer(cmd, args) {
      if (typeof window.__answer === 'function') {
        const v = window.__answer(cmd, args);
        if (v !== undefined) return v;
      }
      if (cfg.fail && cfg.fail.includes(cmd)) throw 'refused: ' + cmd;
      if (cmd === 'daemon_request') {
        const t = args.req.type;
        if (cfg.failRequests && cfg.failRequests.includes(t)) throw 'could not reach daemon on quarrin.daemon.sock: refused';
        // A test answers requests itself through window.__respond (set by an
        // init script; it may return a promise, throw to fail the invocation,
        // or return undefined to leave the request to the table below).
        if (typeof window.__respond === 'function') {
          const own = window.__respond(args.req);
          if (own !== undefined) return own;
        }
        const table = t in window.__responses ? window.__responses : cfg.responses;
        if (t === 'Status' && !(t in table)) return { type: 'Status', data: window.__status };
        const r = table[t];
        if (r === undefined) return { type: 'Ok' };
        return JSON.parse(JSON.stringify(Array.isArray(r) ? (r.length > 1 ? r.shift() : r[0]) : r));
      }
      if (cmd in cfg.commands) return cfg.commands[cmd];
      if (cmd === 'plugin:window|is_maximized') return !!window.__maximized;
      if (cmd === 'plugin:path|home_dir') return '/home/ann';
      return null;
    }
    window.__QUARRIN__ = Object.freeze({
      invoke(cmd, args) {
        calls.push({ cmd, args: args === undefined ? null : JSON.parse(JSON.stringify(args)) });
        const settle = () => { try { return Promise.resolve(answer(cmd, args)); } catch (e) { return Promise.reject(e); } };
        if (cmd === 'daemon_request' && cfg.hold.includes(args.req.type)) {
          return new Promise((resolve) => held.push({ type: args.req.type, go: () => resolve(settle()) }));
        }
        return settle();
      },
      listen(event, handler) {
        (listeners[event] = listeners[event] || []).push(handler);
        return Promise.resolve(() => { listeners[event] = (listeners[event] || []).filter((h) => h !== handler); });
      },
      ready() { window.__readyCalls++; }
    });
  })();`;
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
