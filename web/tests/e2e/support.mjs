// What the browser tests share: opening the page with a fake bridge, the
// page's clock, the calls the page made and waiting for a condition.
import path from 'node:path';
import fs from 'node:fs';
import { fileURLToPath } from 'node:url';
import { fakeBridgeScript } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const shots = path.resolve(here, '../../test-results');
fs.mkdirSync(shots, { recursive: true });

// Start-up overlays (welcome tour, tips) cover the page; tests of other areas
// start as a returning user with tips off unless they ask for `overlays`.
const noOverlays = { 'quarrin:onboarding:welcome:v1': '1', 'quarrin:tipsEnabled': '0' };

export async function open(page, base, { bridge = {}, storage = {}, clock = false, overlays = false } = {}) {
  if (!overlays) storage = { ...noOverlays, ...storage };
  await page.addInitScript((items) => {
    if (sessionStorage.getItem('__seeded')) return;
    sessionStorage.setItem('__seeded', '1');
    for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v);
  }, storage);
  if (bridge) await page.addInitScript(fakeBridgeScript(bridge));
  if (clock) await page.clock.install({ time: new Date('2026-12-14T10:00:00') });
  await page.goto(base);
  await page.waitForSelector('nav [data-nav="rules"]');
}

// Stops the page's clock just after its current time, so timers started during
// loading keep the time they have left.
export async function pause(page) {
  for (let attempt = 0; ; attempt++) {
    const now = await page.evaluate(() => Date.now());
    try {
      await page.clock.pauseAt(now + 50);
      return;
    } catch (e) {
      // the page's clock ran past the mark meanwhile (a busy machine): try again
      if (attempt >= 5 || !String(e).includes('past')) throw e;
    }
  }
}

export const calls = (page) => page.evaluate(() => window.__calls);
export const requests = async (page, type) =>
  (await calls(page)).filter((c) => c.cmd === 'daemon_request' && (!type || c.args.req.type === type));
export const notifications = async (page) => (await calls(page)).filter((c) => c.cmd === 'plugin:notification|notify').map((c) => c.args);
export const waitFor = async (fn, what, ms = 10000) => {
  const end = performance.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (performance.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 25));
  }
};
export const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__emit(e, p), [event, payload]);
