// Benchmark of the activity view in headless Chromium with the page's fake
// bridge, each figure beside its reference in the same run:
//   settle      Activity with 1,000 entries shown, to two frames later;
//               reference: a plain list of the same 1,000 rows built in the same page
//   burst       the longest gap between frames while 300 Acted events arrive
//               (each answer 1,000 entries); reference: the longest gap idle
//               for the same time; plus how many history loads the burst cost
// Usage: node bench/activity_bench.mjs [RESULTS_FILE]   (after `npm run build` in web/)
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { fakeBridgeScript, launch, serve } from '../web/tests/e2e/harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../web/build');
const RUNS = Number(process.env.QUARRIN_ACTIVITY_BENCH_RUNS ?? 5);
const day = Math.floor(new Date('2026-12-14T09:00:00').getTime() / 1000);
const entries = Array.from({ length: 1000 }, (_, i) => ({
  run_id: `m${i}`,
  batch_id: '',
  rule_id: 'r',
  rule_name: 'Invoices',
  file: `/home/ann/Downloads/file-${i}.pdf`,
  at_unix: day - i * 60,
  status: 'ok',
  error: null,
  undone: false,
  simulated: false,
  tags: [],
  records: [{ action: 'Move', from: `/home/ann/Downloads/file-${i}.pdf`, to: `/home/ann/Documents/file-${i}.pdf`, undo: { type: 'Move' } }]
}));

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const server = await serve(root);
const base = `http://127.0.0.1:${server.address().port}/`;
const browser = await launch();
const page = await browser.newPage({ viewport: { width: 1100, height: 760 } });
await page.addInitScript(() => {
  localStorage.setItem('quarrin:onboarding:welcome:v1', '1');
  localStorage.setItem('quarrin:tipsEnabled', '0');
  localStorage.setItem('quarrin:notesSeen', '0.7.3');
});
await page.addInitScript(fakeBridgeScript({ responses: { GetHistory: { type: 'History', data: entries } } }));
await page.goto(base);
await page.waitForSelector('nav [data-nav="rules"]');

const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
const settle = [];
const plain = [];
for (let run = 0; run < RUNS; run++) {
  await page.locator('[data-nav="help"]').click();
  await page.locator('[data-view="help"]').waitFor();
  settle.push(
    await page.evaluate(async (f) => {
      const t0 = performance.now();
      document.querySelector('[data-nav="activity"]').click();
      for (;;) {
        await new Promise((r) => requestAnimationFrame(r));
        if (document.querySelector('[data-testid="activity-row"]')) break;
      }
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      return performance.now() - t0;
    })
  );
  // The same rows as plain markup, in the same page and the same scroll box.
  plain.push(
    await page.evaluate(async (list) => {
      const main = document.querySelector('main');
      const t0 = performance.now();
      const ul = document.createElement('ul');
      for (const e of list) {
        const li = document.createElement('li');
        li.className = 'card flex items-start gap-3 px-4 py-3';
        li.innerHTML = '<span class="h-2 w-2 rounded-full"></span><div class="flex min-w-0 flex-1 flex-col gap-1"><span class="path-chip"><span></span></span><p class="muted text-xs"></p><p class="muted text-xs"><span class="path-chip"><span></span></span></p></div><button class="btn btn-ghost text-xs">Reveal</button><button class="btn btn-ghost text-xs">Undo</button>';
        li.querySelector('.path-chip span').textContent = e.file.split('/').pop();
        li.querySelector('p').textContent = `${e.rule_name} · Move to · ${new Date(e.at_unix * 1000).toLocaleString()}`;
        li.querySelectorAll('.path-chip span')[1].textContent = e.records[0].to;
        ul.appendChild(li);
      }
      main.appendChild(ul);
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const t = performance.now() - t0;
      ul.remove();
      return t;
    }, entries)
  );
}

// Longest frame gap over a window, with or without a burst of Acted events.
async function gap(burst) {
  return page.evaluate(async (burst) => {
    const before = window.__calls.filter((c) => c.cmd === 'daemon_request' && c.args.req.type === 'GetHistory').length;
    let last = performance.now();
    let most = 0;
    let on = true;
    const tick = (t) => {
      most = Math.max(most, t - last);
      last = t;
      if (on) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    const acted = { type: 'Acted', data: { rule_name: 'Invoices', file: '/x', ok: true, simulated: false, batch_id: '' } };
    for (let i = 0; i < 300; i++) {
      if (burst) window.__emit('daemon-event', acted);
      await new Promise((r) => setTimeout(r, 5));
    }
    await new Promise((r) => setTimeout(r, 1500));
    on = false;
    const loads = window.__calls.filter((c) => c.cmd === 'daemon_request' && c.args.req.type === 'GetHistory').length - before;
    return { most, loads };
  }, burst);
}
const idle = [];
const bursts = [];
for (let run = 0; run < RUNS; run++) {
  idle.push(await gap(false));
  bursts.push(await gap(true));
}
await browser.close();
server.close();

const fmt = (x) => `${Math.round(x)} ms`;
const lines = [
  `date: ${new Date().toISOString().slice(0, 19)}  host: ${os.hostname()}  cpus: ${os.cpus().length}  load: ${os.loadavg()[0].toFixed(1)}  runs: ${RUNS}  (headless Chromium, fake bridge)`,
  `activity with 1,000 entries settles: median ${fmt(median(settle))}  (min ${fmt(Math.min(...settle))}, max ${fmt(Math.max(...settle))})`,
  `reference plain list of the same 1,000 rows: median ${fmt(median(plain))}  ratio ${(median(settle) / median(plain)).toFixed(2)}  target <= 1.5`,
  `longest frame gap while 300 Acted events arrive: median ${fmt(median(bursts.map((b) => b.most)))}  (max ${fmt(Math.max(...bursts.map((b) => b.most)))})  target < 200 ms`,
  `reference longest frame gap idle: median ${fmt(median(idle.map((b) => b.most)))}`,
  `history loads per burst of 300 events: median ${median(bursts.map((b) => b.loads))}  (max ${Math.max(...bursts.map((b) => b.loads))})`
];
console.log(lines.join('\n'));
const out = process.argv[2];
if (out) fs.appendFileSync(out, lines.join('\n') + '\n\n');
