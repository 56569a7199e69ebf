// Browser tests of the activity view: the list, its filters, undo of a run, a
// batch and the whole day, and what the user sees when an undo fails.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { test } from './harness.mjs';
import { emit, open, requests, shots, waitFor } from './support.mjs';

// The page's clock starts at 10:00 local time on this day (support.mjs).
const at = (hhmm, day = 14) => Math.floor(new Date(`2026-12-${day}T${hhmm}:00`).getTime() / 1000);
const midnight = at('00:00');
const quiet = { 'quarrin:onboarding:welcome:v1': '1', 'quarrin:tipsEnabled': '0', 'quarrin:notesSeen': '0.7.3' };

const move = (from, to) => ({ action: 'Move', from, to, undo: { type: 'Move' } });
function entry(p) {
  return {
    batch_id: '',
    rule_id: 'rule-inv',
    rule_name: 'Invoices',
    error: null,
    undone: false,
    simulated: false,
    tags: [],
    status: 'ok',
    ...p
  };
}
export const history = [
  entry({
    run_id: 'b1-1',
    batch_id: 'B1',
    file: '/home/ann/Downloads/inv-1.pdf',
    at_unix: at('09:01'),
    records: [move('/home/ann/Downloads/inv-1.pdf', '/home/ann/Documents/Invoices/inv-1.pdf')]
  }),
  entry({
    run_id: 'b1-2',
    batch_id: 'B1',
    file: '/home/ann/Downloads/inv-2.pdf',
    at_unix: at('09:00'),
    records: [move('/home/ann/Downloads/inv-2.pdf', '/home/ann/Documents/Invoices/inv-2.pdf')]
  }),
  entry({
    run_id: 'p1',
    rule_id: 'rule-ph',
    rule_name: 'Photos',
    file: '/home/ann/Pictures/IMG_0042.JPG',
    at_unix: at('08:00'),
    tags: ['holiday'],
    records: [
      { action: 'Tag', from: null, to: null, undo: { type: 'Untag' } },
      move('/home/ann/Pictures/IMG_0042.JPG', '/home/ann/Pictures/2026/IMG_0042.JPG')
    ]
  }),
  entry({
    run_id: 's1',
    rule_name: 'Observer',
    file: '/home/ann/Downloads/setup.exe',
    at_unix: at('07:30'),
    simulated: true,
    records: [{ ...move('/home/ann/Downloads/setup.exe', '/home/ann/Apps/setup.exe'), undo: { type: 'None' } }]
  }),
  entry({
    run_id: 'e1',
    file: '/home/ann/Downloads/locked.pdf',
    at_unix: at('18:00', 13),
    status: 'error',
    error: 'permission denied: /home/ann/Documents/Invoices',
    records: []
  }),
  entry({
    run_id: 'u1',
    file: '/home/ann/Downloads/old.pdf',
    at_unix: at('17:00', 13),
    undone: true,
    records: [move('/home/ann/Downloads/old.pdf', '/home/ann/Documents/Invoices/old.pdf')]
  }),
  entry({
    run_id: 'n1',
    rule_name: 'Notify me',
    file: '/home/ann/Downloads/note.txt',
    at_unix: at('06:00'),
    records: [{ action: 'Notify', from: null, to: null, undo: { type: 'None' } }]
  })
];
const answer = (list) => ({ type: 'History', data: list });

async function openActivity(page, base, { list = history, responses = {}, bridge = {} } = {}) {
  await open(page, base, { clock: true, storage: quiet, bridge: { ...bridge, responses: { GetHistory: answer(list), ...responses } } });
  await page.locator('[data-nav="activity"]').click();
  await page.locator('[data-view="activity"]').waitFor();
}
const cards = (page) => page.getByTestId('activity-card');
const row = (page, run) => page.locator(`[data-testid="activity-row"][data-run="${run}"]`);
const toastTexts = (page) => page.getByTestId('toast').allInnerTexts();
const setResponse = (page, type, resp) => page.evaluate(([t, r]) => (window.__responses[t] = r), [type, resp]);

test('activity: lists runs newest first, a batch as one card, with the right buttons', async ({ page, base }) => {
  await openActivity(page, base);
  await page.getByTestId('activity-list').waitFor();
  const gets = await requests(page, 'GetHistory');
  assert.deepEqual(gets[0].args.req, { type: 'GetHistory', limit: 1000, undo_details: true });
  assert.equal(await cards(page).count(), 6);
  const header = page.getByTestId('group-header');
  assert.equal(await header.count(), 1);
  assert.match(await header.innerText(), /Invoices\s+2 files · /);
  assert.equal(await header.getByRole('button', { name: 'Undo run' }).count(), 1);
  // Detail line, destination and buttons of one row.
  const inv = row(page, 'b1-1');
  assert.match(await inv.getByTestId('detail').innerText(), /^Invoices · Move to · Dec 14, 2026, 9:01 AM$/);
  assert.equal(await inv.locator('.path-chip').first().innerText(), 'inv-1.pdf');
  assert.equal(await inv.locator('.path-chip').nth(1).innerText(), '~/Documents/Invoices/inv-1.pdf');
  assert.deepEqual(await inv.getByRole('button').allInnerTexts(), ['Reveal', 'Undo']);
  assert.match(await row(page, 'p1').getByTestId('detail').innerText(), /^Photos · Add tags → Move to · /);
  // A simulated entry: "would", its chip, no Reveal, no Undo.
  const sim = row(page, 's1');
  assert.match(await sim.getByTestId('detail').innerText(), /^Observer · would Move to · /);
  assert.equal(await sim.getByText('simulated', { exact: true }).count(), 1);
  assert.equal(await sim.getByRole('button').count(), 0);
  // An error: its text, no buttons; an undone entry: its chip, no buttons; no undoable record: no Undo.
  assert.equal(await row(page, 'e1').getByTestId('entry-error').innerText(), 'permission denied: /home/ann/Documents/Invoices');
  assert.match(await row(page, 'e1').getByTestId('detail').innerText(), /^Invoices · — · /);
  assert.equal(await row(page, 'e1').getByRole('button').count(), 0);
  assert.equal(await row(page, 'u1').getByText('undone', { exact: true }).count(), 1);
  assert.equal(await row(page, 'u1').getByRole('button').count(), 0);
  assert.equal(await row(page, 'n1').getByRole('button').count(), 0);
  const dots = await page.getByTestId('status-dot').evaluateAll((els) => els.map((e) => e.style.background));
  assert.deepEqual(dots, ['var(--ok)', 'var(--ok)', 'var(--ok)', 'var(--warn)', 'var(--ok)', 'var(--danger)', 'var(--faint)']);
  await page.getByText('Showing recent activity.').waitFor();
  // Oldest first: the batch card sits after the 08:00 photo and shows 9:00.
  await page.getByRole('button', { name: 'Oldest first' }).click();
  const runs = await page.getByTestId('activity-row').evaluateAll((els) => els.map((e) => e.dataset.run));
  assert.deepEqual(runs, ['u1', 'e1', 'n1', 's1', 'p1', 'b1-2', 'b1-1']);
  assert.match(await page.getByTestId('group-header').innerText(), /9:00 AM/);
  await row(page, 'b1-1').getByRole('button', { name: 'Reveal' }).click();
  await waitFor(() => page.evaluate(() => window.__calls.find((c) => c.cmd === 'reveal_path')), 'reveal_path');
  const reveal = await page.evaluate(() => window.__calls.find((c) => c.cmd === 'reveal_path'));
  assert.deepEqual(reveal.args, { path: '/home/ann/Documents/Invoices/inv-1.pdf' });
});

test('activity: filters, their badge, Reset and the two empty states', async ({ page, base }) => {
  await openActivity(page, base);
  await page.getByTestId('activity-list').waitFor();
  await page.getByTestId('activity-filters').click();
  const panel = page.getByTestId('filter-panel');
  await panel.waitFor();
  await panel.getByTitle('Filter by status').click();
  await page.getByRole('listbox').getByText('Succeeded').click();
  // Succeeded hides undone, simulated and failed entries.
  assert.deepEqual(await page.getByTestId('activity-row').evaluateAll((els) => els.map((e) => e.dataset.run)), [
    'b1-1',
    'b1-2',
    'p1',
    'n1'
  ]);
  assert.equal(await page.getByTestId('filter-badge').innerText(), '1');
  // The tag filter shows (Linux, one tag); choosing "holiday" keeps the photo.
  await panel.getByTitle('Filter by tag').click();
  await page.getByRole('listbox').getByText('holiday').click();
  assert.deepEqual(await page.getByTestId('activity-row').evaluateAll((els) => els.map((e) => e.dataset.run)), ['p1']);
  // A batch cut to one entry by the rule filter is a card of its own with Undo, not Undo run.
  await panel.getByTitle('Filter by tag').click();
  await page.getByRole('listbox').getByText('All tags').click();
  await panel.getByTitle('Filter by rule').click();
  await page.getByRole('listbox').getByText('Invoices').click();
  await page.getByTestId('activity-search').fill('INV-2');
  assert.deepEqual(await page.getByTestId('activity-row').evaluateAll((els) => els.map((e) => e.dataset.run)), ['b1-2']);
  assert.equal(await page.getByTestId('group-header').count(), 0);
  assert.equal(await page.getByTestId('filter-badge').innerText(), '3');
  // Date "On" the 13th with status back to any: the two entries of that day.
  await page.getByTestId('activity-reset').click();
  assert.equal(await page.getByTestId('filter-badge').count(), 0);
  assert.equal(await page.getByTestId('activity-date').isDisabled(), true);
  await panel.getByTitle('Filter by date').click();
  await page.getByRole('listbox').getByText('On').click();
  assert.equal(await page.getByTestId('filter-badge').innerText(), '1');
  assert.equal(await page.getByTestId('activity-row').count(), 7);
  await page.getByTestId('activity-date').fill('2026-12-13');
  assert.deepEqual(await page.getByTestId('activity-row').evaluateAll((els) => els.map((e) => e.dataset.run)), ['e1', 'u1']);
  await page.getByTestId('activity-search').fill('nothing like this');
  await page.getByText('No matches.').waitFor();
  assert.equal(await page.getByText('Actions taken by your rules will appear here.').count(), 0);
});

test('activity: no history shows the empty state, and Acted or reconnection reloads', async ({ page, base }) => {
  await openActivity(page, base, { list: [] });
  await page.getByText('No activity yet.').waitFor();
  await page.getByText('Actions taken by your rules will appear here.').waitFor();
  assert.equal(await page.getByTestId('undo-today').count(), 0);
  const n = (await requests(page, 'GetHistory')).length;
  await setResponse(page, 'GetHistory', answer(history.slice(0, 2)));
  await emit(page, 'daemon-event', {
    type: 'Acted',
    data: { rule_name: 'Invoices', file: '/x', ok: true, simulated: false, batch_id: 'B1' }
  });
  await page.getByTestId('group-header').waitFor();
  await emit(page, 'daemon-event', { type: 'StatusChanged' });
  await emit(page, 'daemon-connection', true);
  await waitFor(async () => (await requests(page, 'GetHistory')).length === n + 2, 'two reloads');
});

test('activity: a failed history load shows the engine state until a later reload works', async ({ page, base }) => {
  await openActivity(page, base, { bridge: { failRequests: ['GetHistory'] } });
  await page.getByTestId('view-unavailable').waitFor();
  assert.equal(await page.getByText('Loading…').count(), 0);
  await page.screenshot({ path: path.join(shots, 'activity-engine-away.png') });
  await page.evaluate(() => (window.__fakeCfg.failRequests = []));
  await emit(page, 'daemon-connection', true);
  await page.getByTestId('activity-list').waitFor();
  assert.equal(await page.getByTestId('view-unavailable').count(), 0);
});

test('activity: undo of a run and of a batch, and their failures shown with the daemon text', async ({ page, base }) => {
  await openActivity(page, base);
  await page.getByTestId('activity-list').waitFor();
  let gets = (await requests(page, 'GetHistory')).length;
  // Hold the answer to see "Undoing…".
  await page.evaluate(() => {
    window.__answer = (cmd, args) => {
      if (cmd === 'daemon_request' && args.req.type === 'Undo') return new Promise((r) => (window.__release = () => r({ type: 'Ok' })));
    };
  });
  await row(page, 'p1').getByRole('button', { name: 'Undo' }).click();
  const busy = row(page, 'p1').getByRole('button', { name: 'Undoing…' });
  await busy.waitFor();
  assert.equal(await busy.isDisabled(), true);
  assert.deepEqual((await requests(page, 'Undo'))[0].args.req, { type: 'Undo', run_id: 'p1' });
  await page.evaluate(() => window.__release());
  await row(page, 'p1').getByRole('button', { name: 'Undo' }).waitFor();
  await waitFor(async () => (await requests(page, 'GetHistory')).length === gets + 1, 'reload after undo');
  assert.equal(await page.getByTestId('toast').filter({ hasText: 'failed' }).count(), 0);
  // A failed undo: the daemon's text as an error toast, the button back, the list reloaded.
  await page.evaluate(() => (window.__answer = undefined));
  await setResponse(page, 'Undo', {
    type: 'Error',
    data: { message: 'undo of run p1 partially failed: /home/ann/Pictures/IMG_0042.JPG: file exists' }
  });
  gets = (await requests(page, 'GetHistory')).length;
  await row(page, 'p1').getByRole('button', { name: 'Undo' }).click();
  const err = page.locator('[data-testid="toast"][data-kind="error"]');
  await err.waitFor();
  assert.equal(await err.innerText(), 'undo of run p1 partially failed: /home/ann/Pictures/IMG_0042.JPG: file exists');
  await waitFor(async () => (await requests(page, 'GetHistory')).length === gets + 1, 'reload after failed undo');
  await row(page, 'p1').getByRole('button', { name: 'Undo' }).waitFor();
  // The batch: UndoBatch with its id; a failure is told the same way.
  await setResponse(page, 'UndoBatch', { type: 'Error', data: { message: 'batch B1 has nothing to undo' } });
  gets = (await requests(page, 'GetHistory')).length;
  await page.getByRole('button', { name: 'Undo run' }).click();
  await page.locator('[data-testid="toast"][data-kind="error"]', { hasText: 'batch B1 has nothing to undo' }).waitFor();
  assert.deepEqual((await requests(page, 'UndoBatch'))[0].args.req, { type: 'UndoBatch', batch_id: 'B1' });
  await waitFor(async () => (await requests(page, 'GetHistory')).length === gets + 1, 'reload after failed batch undo');
  await page.getByRole('button', { name: 'Undo run' }).waitFor();
  // A shell that cannot reach the daemon: said in the user's words.
  await page.evaluate(() => (window.__fakeCfg.failRequests = ['Undo']));
  await row(page, 'b1-1').getByRole('button', { name: 'Undo' }).click();
  await page
    .locator('[data-testid="toast"][data-kind="error"]', { hasText: "The background engine isn't running, so nothing was changed." })
    .waitFor();
});

test('activity: "Undo everything from today" asks with the count, sends the day start and reports', async ({ page, base }) => {
  const dialogs = [];
  let reply = false;
  page.on('dialog', (d) => {
    dialogs.push(d.message().split('\u001f')[0]);
    return reply ? d.accept() : d.dismiss();
  });
  await openActivity(page, base, { responses: { UndoSince: { type: 'Undone', data: { count: 4 } } } });
  const btn = page.getByTestId('undo-today');
  await btn.waitFor();
  assert.equal(await btn.innerText(), 'Undo everything from today');
  await btn.click();
  await waitFor(() => dialogs.length === 1, 'the confirmation');
  // b1-1, b1-2 and p1 are today's undoable runs; the simulated, Notify-only and older ones are not.
  assert.equal(dialogs[0], 'Undo everything Quarrin did today? This reverses 3 actions.');
  assert.equal((await requests(page, 'UndoSince')).length, 0);
  reply = true;
  const gets = (await requests(page, 'GetHistory')).length;
  await setResponse(page, 'GetHistory', answer(history.map((e) => (e.at_unix >= midnight && !e.simulated ? { ...e, undone: true } : e))));
  await btn.click();
  const toast = page.locator('[data-testid="toast"][data-kind="ok"]');
  await toast.waitFor();
  assert.equal(await toast.innerText(), 'Reversed 4 actions from today.');
  assert.deepEqual((await requests(page, 'UndoSince'))[0].args.req, { type: 'UndoSince', since_unix: midnight });
  assert.equal((await requests(page, 'GetHistory')).length, gets + 1);
  // Nothing undoable from today is left: the button is gone after the reload.
  await page.getByTestId('undo-today').waitFor({ state: 'detached' });
  // The toast goes after four seconds of the page's clock.
  await page.clock.runFor(4100);
  await toast.waitFor({ state: 'detached' });
});

test('activity: undo today says "at least" when the newest 1,000 runs are all from today, and shows a failure', async ({ page, base }) => {
  const dialogs = [];
  page.on('dialog', (d) => {
    dialogs.push(d.message().split('\u001f')[0]);
    return d.accept();
  });
  const many = Array.from({ length: 1000 }, (_, i) =>
    entry({
      run_id: `m${i}`,
      batch_id: 'SWEEP',
      file: `/home/ann/Downloads/f${i}.txt`,
      at_unix: at('09:00') - i,
      records: [move(`/home/ann/Downloads/f${i}.txt`, `/home/ann/Text/f${i}.txt`)]
    })
  );
  await openActivity(page, base, {
    list: many,
    responses: { UndoSince: { type: 'Error', data: { message: 'history database is locked' } } }
  });
  await page.getByTestId('undo-today').click();
  await waitFor(() => dialogs.length === 1, 'the confirmation');
  assert.equal(dialogs[0], 'Undo everything Quarrin did today? This reverses at least 1,000 actions.');
  await page.locator('[data-testid="toast"][data-kind="error"]', { hasText: 'history database is locked' }).waitFor();
  assert.equal(await page.getByTestId('undo-today').innerText(), 'Undo everything from today');
  assert.equal(await page.getByTestId('undo-today').isDisabled(), false);
  assert.equal(
    (await toastTexts(page)).some((x) => x.startsWith('Reversed')),
    false
  );
});

test('activity: with nothing undoable today the button is absent', async ({ page, base }) => {
  await openActivity(page, base, { list: history.filter((e) => e.at_unix < midnight) });
  await page.getByTestId('activity-list').waitFor();
  assert.equal(await page.getByTestId('undo-today').count(), 0);
});

test('activity: screenshots with data, empty and an error, dark and light, wide and narrow', async ({ page, base }) => {
  const long = entry({
    run_id: 'long',
    file: '/home/ann/Downloads/Quarterly statement for the account ending 4411 — corrected and re-issued (final).pdf',
    at_unix: at('09:30'),
    error: 'could not create /home/ann/Documents/Statements/2026/Quarterly statement for the account ending 4411: No space left on device',
    status: 'error',
    records: []
  });
  await openActivity(page, base, {
    list: [long, ...history],
    responses: { Undo: { type: 'Error', data: { message: 'undo of run b1-1 partially failed: destination exists' } } }
  });
  await page.getByTestId('activity-list').waitFor();
  await page.screenshot({ path: path.join(shots, 'activity-dark.png'), fullPage: true });
  await page.getByTestId('activity-filters').click();
  await page.getByTestId('filter-panel').getByTitle('Filter by status').click();
  await page.getByRole('listbox').getByText('Succeeded').click();
  await page.evaluate(() => document.documentElement.classList.add('light'));
  await page.screenshot({ path: path.join(shots, 'activity-light-filters.png'), fullPage: true });
  await page.getByTestId('activity-reset').click();
  await row(page, 'b1-1').getByRole('button', { name: 'Undo' }).click();
  await page.locator('[data-testid="toast"][data-kind="error"]').waitFor();
  await page.setViewportSize({ width: 620, height: 760 });
  await page.screenshot({ path: path.join(shots, 'activity-light-narrow-error.png') });
  // Nothing sticks out of the view at this width.
  const overflow = await page.locator('[data-view="activity"]').evaluate((v) => v.scrollWidth - v.clientWidth);
  assert.equal(overflow, 0);
  await page.evaluate(() => document.documentElement.classList.remove('light'));
  await page.screenshot({ path: path.join(shots, 'activity-dark-narrow-error.png') });
  await setResponse(page, 'GetHistory', answer([]));
  await emit(page, 'daemon-connection', true);
  await page.getByText('No activity yet.').waitFor();
  await page.screenshot({ path: path.join(shots, 'activity-dark-narrow-empty.png') });
  await page.evaluate(() => document.documentElement.classList.add('light'));
  await page.screenshot({ path: path.join(shots, 'activity-light-narrow-empty.png') });
});

test('activity: oldest first is the exact mirror of newest first, runs of one second included', async ({ page, base }) => {
  // As the daemon answers: newest first, later runs of one second first.
  const same = at('09:30');
  const list = [
    entry({
      run_id: 'c3',
      batch_id: 'C',
      file: '/home/ann/Downloads/c3.pdf',
      at_unix: same,
      records: [move('/home/ann/Downloads/c3.pdf', '/home/ann/Documents/c3.pdf')]
    }),
    entry({
      run_id: 'c2',
      batch_id: 'C',
      file: '/home/ann/Downloads/c2.pdf',
      at_unix: same,
      records: [move('/home/ann/Downloads/c2.pdf', '/home/ann/Documents/c2.pdf')]
    }),
    entry({
      run_id: 'c1',
      batch_id: 'C',
      file: '/home/ann/Downloads/c1.pdf',
      at_unix: same,
      records: [move('/home/ann/Downloads/c1.pdf', '/home/ann/Documents/c1.pdf')]
    }),
    entry({
      run_id: 'x2',
      file: '/home/ann/Downloads/x2.pdf',
      at_unix: same,
      records: [move('/home/ann/Downloads/x2.pdf', '/home/ann/Documents/x2.pdf')]
    }),
    entry({
      run_id: 'x1',
      file: '/home/ann/Downloads/x1.pdf',
      at_unix: same,
      records: [move('/home/ann/Downloads/x1.pdf', '/home/ann/Documents/x1.pdf')]
    }),
    entry({
      run_id: 'o1',
      file: '/home/ann/Downloads/o1.pdf',
      at_unix: at('08:00'),
      records: [move('/home/ann/Downloads/o1.pdf', '/home/ann/Documents/o1.pdf')]
    })
  ];
  await openActivity(page, base, { list });
  await page.getByTestId('activity-list').waitFor();
  const order = () => page.getByTestId('activity-row').evaluateAll((rows) => rows.map((r) => r.dataset.run));
  const newest = await order();
  assert.deepEqual(newest, ['c3', 'c2', 'c1', 'x2', 'x1', 'o1']);
  await page.getByRole('button', { name: 'Oldest first' }).click();
  await waitFor(async () => (await order())[0] === 'o1', 'oldest first');
  assert.deepEqual(await order(), [...newest].reverse());
  await page.screenshot({ path: path.join(shots, 'activity-oldest-first.png') });
});

for (const lang of ['de', 'ar']) {
  test(`activity: action names and the action filter read in ${lang}`, async ({ page, base }) => {
    const words = JSON.parse(
      fs.readFileSync(path.resolve(path.dirname(fileURLToPath(import.meta.url)), `../../src/lib/i18n/messages/${lang}.json`), 'utf8')
    ).vocab.action;
    await open(page, base, { clock: true, storage: { ...quiet, locale: lang }, bridge: { responses: { GetHistory: answer(history) } } });
    await page.locator('[data-nav="activity"]').click();
    await page.getByTestId('activity-list').waitFor();
    const detail = await row(page, 'p1').getByTestId('detail').innerText();
    assert.ok(detail.includes(`${words.Tag} → ${words.Move}`), detail);
    assert.ok(!/\bMove\b|\bTag\b/.test(detail), detail);
    await page.getByTestId('activity-filters').click();
    const filter = page.getByTestId('filter-panel');
    await filter.getByRole('button').nth(2).click();
    const options = await page.getByRole('option').allInnerTexts();
    for (const name of ['Move', 'Tag', 'Notify'])
      assert.ok(options.map((o) => o.trim()).includes(words[name]), `${name} in ${options.join(' | ')}`);
    await page.screenshot({ path: path.join(shots, `activity-actions-${lang}.png`) });
  });
}

test('activity: at 160% zoom in the smallest window long paths and buttons stay inside the window', async ({ page, base }) => {
  const deep = '/home/ann/Documents/Projects/Quarterly reports and their very long supporting material/2026/December/Final versions';
  const list = [
    entry({
      run_id: 'l1',
      file: `${deep}/a-report-with-a-name-that-goes-on-and-on-without-any-break-at-all.pdf`,
      at_unix: at('09:30'),
      records: [move(`${deep}/x.pdf`, `${deep}/archived/a-report-with-a-name-that-goes-on-and-on-without-any-break-at-all.pdf`)]
    }),
    entry({
      run_id: 'l2',
      batch_id: 'L',
      file: `${deep}/b.pdf`,
      at_unix: at('09:20'),
      records: [move(`${deep}/b.pdf`, `${deep}/archived/b.pdf`)]
    }),
    entry({
      run_id: 'l3',
      batch_id: 'L',
      file: `${deep}/c.pdf`,
      at_unix: at('09:10'),
      status: 'error',
      error: `permission denied: ${deep}/archived/c.pdf`,
      records: []
    })
  ];
  await page.setViewportSize({ width: 666, height: 452 });
  await open(page, base, {
    clock: true,
    storage: { ...quiet, 'quarrin:zoom': '1.6' },
    bridge: { responses: { GetHistory: answer(list) } }
  });
  await page.locator('[data-nav="activity"]').click();
  await page.getByTestId('activity-list').waitFor();
  const stray = await page.locator('main button, main .path-chip, main [data-testid="entry-error"]').evaluateAll((els) =>
    els
      .map((el) => {
        const r = el.getBoundingClientRect();
        const out = Math.max(0, -r.left, r.right - window.innerWidth);
        return out > 1 ? `${el.textContent.trim().slice(0, 30)}: ${Math.round(out)} px` : null;
      })
      .filter(Boolean)
  );
  await page.screenshot({ path: path.join(shots, 'activity-zoom160-min.png') });
  assert.deepEqual(stray, []);
});

test('activity: a thousand entries keep only the rows near the screen in the page, and the keyboard reaches the last', async ({
  page,
  base
}) => {
  const list = Array.from({ length: 1000 }, (_, i) =>
    entry({
      run_id: `m${i}`,
      file: `/home/ann/Downloads/file-${i}.pdf`,
      at_unix: at('09:00') - i * 60,
      records: [move(`/home/ann/Downloads/file-${i}.pdf`, `/home/ann/Documents/file-${i}.pdf`)]
    })
  );
  await openActivity(page, base, { list });
  await page.getByTestId('activity-list').waitFor();
  const rendered = () => page.getByTestId('activity-row').count();
  const n = await rendered();
  assert.ok(n > 0 && n < 40, `${n} rows in the page`);
  // Screen readers hear each row's place in the whole list.
  const first = page.locator('[role="listitem"]').first();
  assert.deepEqual([await first.getAttribute('aria-setsize'), await first.getAttribute('aria-posinset')], ['1000', '1']);
  // The whole list's height stands in, so the scroll bar covers all 1,000.
  const tall = await page.locator('main').evaluate((m) => m.scrollHeight);
  assert.ok(tall > 1000 * 50, `scroll height ${tall}`);
  // One Tab stop for the list; End brings the last row in and focuses it.
  await first.focus();
  await page.keyboard.press('End');
  await waitFor(() => page.evaluate(() => document.activeElement?.getAttribute('aria-posinset') === '1000'), 'the last row focused');
  assert.ok((await page.locator('[data-run="m999"]').count()) === 1);
  assert.ok((await rendered()) < 40, 'still only the rows near the screen');
  await page.keyboard.press('ArrowUp');
  await waitFor(() => page.evaluate(() => document.activeElement?.getAttribute('aria-posinset') === '999'), 'the row above');
  // The scroll position survives a reload of the entries.
  const before = await page.locator('main').evaluate((m) => m.scrollTop);
  await emit(page, 'daemon-event', {
    type: 'Acted',
    data: { rule_name: 'Invoices', file: '/x', ok: true, simulated: false, batch_id: '' }
  });
  await waitFor(async () => (await requests(page, 'GetHistory')).length >= 2, 'a reload');
  await page.waitForTimeout(200);
  assert.equal(await page.locator('main').evaluate((m) => m.scrollTop), before);
  await page.screenshot({ path: path.join(shots, 'activity-thousand-end.png') });
});

test('activity: new runs arriving refill the rows with the right entries, and the focus stays with its run', async ({ page, base }) => {
  const run = (id, i) =>
    entry({
      run_id: id,
      file: `/home/ann/Downloads/${id}.pdf`,
      at_unix: at('09:00') - i * 60,
      records: [move(`/home/ann/Downloads/${id}.pdf`, `/home/ann/Documents/${id}.pdf`)]
    });
  let list = Array.from({ length: 200 }, (_, i) => run(`t${i}`, i));
  await openActivity(page, base, { list });
  await page.getByTestId('activity-list').waitFor();
  // Each line in the page against the entry at its place: a row refilled
  // with another run must not keep the last one's name, target or place.
  const check = async (want, what) => {
    const got = await page.$$eval('[data-testid="activity-list"] > [role="listitem"]', (els) =>
      els.map((el) => ({
        pos: Number(el.getAttribute('aria-posinset')),
        size: Number(el.getAttribute('aria-setsize')),
        run: el.querySelector('[data-run]')?.dataset.run,
        chips: [...el.querySelectorAll('.path-chip')].map((c) => c.textContent.trim())
      }))
    );
    assert.ok(got.length > 5 && got.length < 40, `${what}: ${got.length} lines`);
    for (const line of got) {
      const e = want[line.pos - 1];
      assert.deepEqual(
        line,
        { pos: line.pos, size: want.length, run: e.run_id, chips: [`${e.run_id}.pdf`, `~/Documents/${e.run_id}.pdf`] },
        what
      );
    }
  };
  await check(list, 'at first');
  await page.locator('[role="listitem"]', { has: row(page, 't3') }).focus();

  // Two new runs: the focused run moves two lines down and the focus with it.
  // Then thirty: every line in the page shows another run than before.
  let reloads = (await requests(page, 'GetHistory')).length;
  for (const [n, what] of [
    [2, 'two new runs'],
    [30, 'thirty more']
  ]) {
    const fresh = Array.from({ length: n }, (_, i) => run(`${what.split(' ')[0]}${i}`, -(n - i)));
    list = [...fresh, ...list];
    await setResponse(page, 'GetHistory', answer(list));
    await emit(page, 'daemon-event', {
      type: 'Acted',
      data: { rule_name: 'Invoices', file: '/x', ok: true, simulated: false, batch_id: '' }
    });
    await waitFor(async () => (await requests(page, 'GetHistory')).length > reloads, 'a reload');
    reloads = (await requests(page, 'GetHistory')).length;
    await row(page, fresh[0].run_id).waitFor();
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 30))));
    await check(list, what);
    if (n === 2)
      assert.deepEqual(
        await page.evaluate(() => {
          const el = document.activeElement;
          return { run: el?.querySelector('[data-run]')?.dataset.run, pos: el?.getAttribute('aria-posinset'), tab: el?.tabIndex };
        }),
        { run: 't3', pos: '6', tab: 0 }
      );
  }
});

test('activity: Tab walks the rows in order past what was first rendered', async ({ page, base }) => {
  const list = Array.from({ length: 200 }, (_, i) =>
    entry({
      run_id: `t${i}`,
      file: `/home/ann/Downloads/t-${i}.pdf`,
      at_unix: at('09:00') - i * 60,
      records: [move(`/home/ann/Downloads/t-${i}.pdf`, `/home/ann/Documents/t-${i}.pdf`)]
    })
  );
  await openActivity(page, base, { list });
  await page.getByTestId('activity-list').waitFor();
  const firstRendered = await page.getByTestId('activity-row').count();
  await page.locator('[role="listitem"]').first().focus();
  const seen = [];
  // Each row: the row, then its Reveal and Undo buttons.
  for (let i = 0; i < (firstRendered + 10) * 3; i++) {
    await page.keyboard.press('Tab');
    const at = await page.evaluate(() => document.activeElement?.closest('[data-index]')?.getAttribute('data-index'));
    if (at !== undefined && at !== null && seen[seen.length - 1] !== Number(at)) seen.push(Number(at));
  }
  assert.deepEqual(
    seen,
    Array.from({ length: seen.length }, (_, i) => i)
  );
  assert.ok(seen.length > firstRendered, `${seen.length} rows reached, ${firstRendered} rendered at first`);
});
