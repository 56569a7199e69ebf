// Browser tests of the dashboard: figures and charts from the statistics,
// today's undo, the CSV export and the trash.
import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from './harness.mjs';
import { emit, open, requests, shots, waitFor } from './support.mjs';

// The page's clock starts at 10:00 local time on 2026-12-14, a Monday (support.mjs).
const at = (hhmm, day = 14) => Math.floor(new Date(`2026-12-${day}T${hhmm}:00`).getTime() / 1000);
const now = at('10:00');
const DAY = 86400;
const D = Math.floor(now / DAY) * DAY;
const midnight = at('00:00');
const quiet = { 'quarrin:onboarding:welcome:v1': '1', 'quarrin:tipsEnabled': '0', 'quarrin:notesSeen': '0.7.3' };

const stats = {
  total_runs: 7,
  total_bytes: 10485760,
  undone: 1,
  errors: 2,
  simulated: 3,
  total_batches: 2,
  by_rule: [
    { rule_id: 'rule-inv', rule_name: 'Invoices', runs: 5, bytes: 1536, simulated: 0 },
    { rule_id: 'rule-gone', rule_name: 'Old screenshots', runs: 2, bytes: 512, simulated: 3 }
  ],
  by_day: [
    { day_unix: D, runs: 3, bytes: 1 },
    { day_unix: D - DAY, runs: 2, bytes: 1 },
    { day_unix: D - 8 * DAY, runs: 4, bytes: 1 },
    { day_unix: D - 40 * DAY, runs: 5, bytes: 1 }
  ],
  by_month: [
    { month: '2026-12', runs: 5, bytes: 1 },
    { month: '2026-11', runs: 9, bytes: 1 },
    { month: '2026-10', runs: 0, bytes: 0 }
  ],
  recent_failures: [
    {
      rule_name: 'Invoices',
      error: 'permission denied: /home/ann/Documents/Invoices',
      file: '/home/ann/Downloads/locked.pdf',
      at_unix: at('09:30')
    },
    { rule_name: 'Photos', error: '', file: '/home/ann/Pictures/x.heic', at_unix: at('09:00', 12) }
  ],
  by_action: [
    { action: 'Move', count: 5 },
    { action: 'Tag', count: 2 }
  ],
  by_filetype: [
    { ext: 'pdf', count: 4 },
    { ext: '', count: 1 }
  ],
  by_tag: [{ tag: 'holiday', count: 2 }]
};
const emptyStats = {
  total_runs: 0,
  total_bytes: 0,
  undone: 0,
  errors: 0,
  simulated: 4,
  total_batches: 0,
  by_rule: [],
  by_day: [],
  by_month: [{ month: '2026-12', runs: 0, bytes: 0 }],
  recent_failures: [],
  by_action: [],
  by_filetype: [],
  by_tag: []
};
const move = (from, to) => ({ action: 'Move', from, to, undo: { type: 'Move' } });
const entry = (p) => ({
  batch_id: '',
  rule_id: 'rule-inv',
  rule_name: 'Invoices',
  error: null,
  undone: false,
  simulated: false,
  tags: [],
  status: 'ok',
  ...p
});
const history = [
  entry({
    run_id: 'a',
    file: '/home/ann/Downloads/a "quoted".pdf',
    at_unix: at('09:00'),
    records: [move('/x', '/y'), { action: 'Tag', from: null, to: null, undo: { type: 'Untag' } }]
  }),
  entry({
    run_id: 'b',
    rule_name: '-cleanup',
    file: '=HYPERLINK("http://evil.example","x").pdf',
    at_unix: at('08:00'),
    records: [move('/x', '/z')]
  }),
  entry({ run_id: 'c', rule_name: '@sum', file: '+1,2.txt', at_unix: at('23:00', 13), status: 'error', error: 'boom', records: [] })
];
const responses = (p = {}) => ({
  GetStats: { type: 'Stats', data: stats },
  TrashStats: { type: 'TrashStats', data: { items: 3, bytes: 1536, path: '/home/ann/.local/share/quarrin/trash' } },
  GetTrashConfig: { type: 'TrashConfig', data: { max_age_days: 30, max_bytes: 5368709120 } },
  GetHistory: { type: 'History', data: history },
  ListRules: { type: 'Rules', data: [{ id: 'rule-inv', name: 'Invoices 2026' }] },
  TrashList: {
    type: 'TrashList',
    data: [
      { name: '1765700000-report.pdf', bytes: 1024, at_unix: at('08:00') },
      { name: '1765700001-IMG_0042.JPG', bytes: 512, at_unix: at('08:01') },
      { name: '1765700002-notes.txt', bytes: 0, at_unix: at('08:02') }
    ]
  },
  ...p
});

export async function openDashboard(page, base, { extra = {}, bridge = {}, storage = {} } = {}) {
  await open(page, base, { clock: true, storage: { ...quiet, ...storage }, bridge: { ...bridge, responses: responses(extra) } });
  // The rules list opens first and loads its own rules: count only the dashboard's requests.
  await waitFor(async () => (await countOf(page, 'ListRules')) >= 1, 'the rules list loading');
  await page.evaluate(() => (window.__calls.length = 0));
  await page.locator('[data-nav="dashboard"]').click();
  await page.locator('[data-view="dashboard"]').waitFor();
}
const setResponse = (page, type, resp) => page.evaluate(([t, r]) => (window.__responses[t] = r), [type, resp]);
const loadTypes = ['GetStats', 'TrashStats', 'GetTrashConfig', 'GetHistory', 'ListRules'];
const countOf = async (page, type) => (await requests(page, type)).length;
const okToast = (page) => page.locator('[data-testid="toast"][data-kind="ok"]');
const errToast = (page) => page.locator('[data-testid="toast"][data-kind="error"]');

test('dashboard: figures, the two charts, trend, rhythm, failures, top rules and breakdowns', async ({ page, base }) => {
  await openDashboard(page, base);
  await page.getByTestId('lifetime').waitFor();
  for (const t of loadTypes) assert.equal(await countOf(page, t), 1, t);
  assert.deepEqual((await requests(page, 'GetHistory'))[0].args.req, { type: 'GetHistory', limit: 1000, undo_details: true });
  // Today's undoable runs: a and b (c failed, and is from yesterday).
  assert.equal(await page.getByTestId('undo-today-count').innerText(), '2');
  assert.match(await page.getByTestId('undo-today-card').innerText(), /reversible actions today/);
  const figures = await page.getByTestId('figure').allInnerTexts();
  assert.deepEqual(
    figures.map((f) =>
      f
        .split('\n')
        .map((s) => s.trim())
        .filter(Boolean)
    ),
    // Captions come first in the document and are drawn under their values.
    [
      ['Files organized', '7'],
      ['Space moved', '10 MB'],
      ['Sweeps', '2'],
      ['files per run', '3.5'],
      ['Undone', '1'],
      ['Errors', '2']
    ]
  );
  // 30 bars, oldest left, with hover texts and four date labels.
  const chart = page.getByTestId('chart30');
  assert.equal(await chart.locator('g.bar').count(), 30);
  const titles = await chart.locator('g.bar title').allTextContents();
  assert.equal(titles[29], 'Dec 14: 3 files');
  assert.equal(titles[28], 'Dec 13: 2 files');
  assert.equal(titles[0], 'Nov 15: 0 files');
  assert.deepEqual(await chart.locator('span').allInnerTexts(), ['Nov 15', 'Nov 25', 'Dec 4', 'Dec 14']);
  await page.getByText('max 4/day').waitFor();
  // Full height at the maximum (eight days ago), 3/4 today, two pixels for an empty day.
  const heights = await chart.locator('g.bar path').evaluateAll((ps) => ps.map((p) => Math.round(p.getBBox().height)));
  assert.equal(heights[21], 150);
  assert.equal(heights[29], 113);
  assert.equal(heights[0], 2);
  // This week 5 against 4 the week before: +25 %.
  assert.equal(await page.getByTestId('trend-week').innerText(), '5');
  assert.equal(await page.getByTestId('trend-card').getByTestId('change-badge').innerText(), '▲ 25%');
  await page.getByText('4 files the week before').waitFor();
  // Sundays 2 + 4 beat Wednesday's 5; 14 runs on 4 active days round to 4.
  await page.getByText('Busiest on Sunday.').waitFor();
  await page.getByText('About 4 files per active day.').waitFor();
  await page.getByText('7 real · 3 in test mode').waitFor();
  assert.equal(await page.getByTestId('sim-real').evaluate((e) => e.style.width), '70%');
  // Months oldest first; 5 against 9 is -44 %.
  const month = page.getByTestId('month-card');
  assert.equal(await month.locator('g.bar').count(), 3);
  assert.deepEqual(await month.locator('g.bar title').allTextContents(), ['Oct 2026: 0 files', 'Nov 2026: 9 files', 'Dec 2026: 5 files']);
  assert.equal(await month.getByTestId('change-badge').innerText(), '▼ 44%');
  assert.deepEqual(await month.locator('span.absolute').allInnerTexts(), ['Oct 2026', 'Dec 2026']);
  // Failures.
  const failures = page.getByTestId('failure');
  assert.equal(await failures.count(), 2);
  assert.match(await failures.first().innerText(), /Invoices[\s\S]*locked\.pdf[\s\S]*permission denied: \/home\/ann\/Documents\/Invoices/);
  // Top rules: the live one under its current name, the deleted one marked and disabled.
  const rules = page.getByTestId('top-rule');
  assert.match(await rules.first().innerText(), /Invoices 2026\s+5 · 1.5 KB/);
  assert.equal(await rules.first().getAttribute('title'), 'Open in Rules');
  assert.match(await rules.nth(1).innerText(), /Old screenshots \(deleted\)\s+2 · 512 B · 3 in test mode/);
  assert.equal(await rules.nth(1).isDisabled(), true);
  assert.equal(await rules.nth(1).getAttribute('title'), null);
  await rules.first().click();
  await page.locator('[data-view="rules"]').waitFor();
  await page.locator('[data-nav="dashboard"]').click();
  // Breakdowns: by action first, then file type with "(no extension)", then tags.
  const breakdown = page.getByTestId('breakdown');
  await breakdown.waitFor();
  assert.deepEqual(await breakdown.getByRole('button').allInnerTexts(), ['By action', 'By file type', 'By tag']);
  // Actions are named as the editor names them; one the page does not know keeps the engine's word.
  assert.deepEqual(await breakdown.getByTestId('breakdown-row').allInnerTexts(), ['Move to\n5', 'Add tags\n2']);
  await breakdown.getByRole('button', { name: 'By file type' }).click();
  assert.deepEqual(await breakdown.getByTestId('breakdown-row').allInnerTexts(), ['.pdf\n4', '(no extension)\n1']);
  // Trash figures and limits.
  assert.match(await page.getByTestId('trash-figures').innerText(), /3\s+items in trash · 1.5 KB/);
  assert.equal(await page.getByTestId('trash-limits').innerText(), 'Old items are cleared after 30 days, or once the trash passes 5.0 GB.');
});

test('dashboard: the CSV export writes the exact text, quoting and guarding outside text', async ({ page, base }) => {
  await openDashboard(page, base);
  await page.evaluate(() => {
    window.__saveAnswer = true;
    window.__answer = (cmd) => (cmd === 'save_text_file' ? window.__saveAnswer : undefined);
  });
  const gets = await countOf(page, 'GetHistory');
  // The whole history, not the newest page the views show: a long export
  // says it is under way until the engine's answer is in.
  await page.evaluate(() => window.__fakeCfg.hold.push('GetHistory'));
  await page.getByTestId('export-csv').click();
  const progress = page.getByTestId('export-progress');
  await progress.waitFor();
  assert.equal((await progress.innerText()).trim(), 'Exporting the whole history…');
  assert.equal(await page.getByTestId('export-csv').isDisabled(), true);
  await page.getByTestId('top-rules').screenshot({ path: path.join(shots, 'dashboard-export-progress.png') });
  await page.evaluate(() => {
    window.__fakeCfg.hold = window.__fakeCfg.hold.filter((t) => t !== 'GetHistory');
    window.__release('GetHistory');
  });
  await okToast(page).waitFor();
  assert.equal(await okToast(page).innerText(), 'Exported 3 rows');
  assert.equal(await progress.count(), 0);
  assert.deepEqual((await requests(page, 'GetHistory'))[gets].args.req, { type: 'GetHistory', limit: 4294967295 });
  const save = await page.evaluate(() => window.__calls.find((c) => c.cmd === 'save_text_file'));
  assert.equal(save.args.defaultName, 'quarrin-history.csv');
  const iso = (u) => new Date(u * 1000).toISOString();
  assert.equal(
    save.args.contents,
    'time,rule,status,file,actions\r\n' +
      `${iso(at('09:00'))},"Invoices",ok,"/home/ann/Downloads/a ""quoted"".pdf","Move Tag"\r\n` +
      `${iso(at('08:00'))},"'-cleanup",ok,"'=HYPERLINK(""http://evil.example"",""x"").pdf","Move"\r\n` +
      `${iso(at('23:00', 13))},"'@sum",error,"'+1,2.txt",""`
  );
  assert.match(save.args.contents.split('\r\n')[1], /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.000Z,/);
  // Cancelling the dialog: no toast.
  await page.clock.runFor(4100);
  await okToast(page).waitFor({ state: 'detached' });
  await page.evaluate(() => (window.__saveAnswer = false));
  await page.getByTestId('export-csv').click();
  await waitFor(
    async () => (await page.evaluate(() => window.__calls.filter((c) => c.cmd === 'save_text_file').length)) === 2,
    'second save'
  );
  await page.waitForTimeout(200);
  assert.equal(await page.getByTestId('toast').count(), 0);
  // A refused save and an unreachable daemon are both told.
  await page.evaluate(() => (window.__answer = undefined));
  await page.evaluate(() => (window.__fakeCfg.fail = ['save_text_file']));
  await page.getByTestId('export-csv').click();
  await errToast(page).filter({ hasText: 'Export failed: refused: save_text_file' }).waitFor();
  await page.evaluate(() => (window.__fakeCfg.failRequests = ['GetHistory']));
  await page.getByTestId('export-csv').click();
  await errToast(page).filter({ hasText: "Export failed: The background engine isn't running, so nothing was changed." }).waitFor();
});

test('dashboard: browsing, searching, opening and emptying the trash', async ({ page, base }) => {
  const dialogs = [];
  page.on('dialog', (d) => {
    dialogs.push(d.message().split('\u001f')[0]);
    return d.accept();
  });
  await openDashboard(page, base);
  await page.getByTestId('trash-browse').click();
  await page.getByTestId('trash-list').waitFor();
  assert.equal(await countOf(page, 'TrashList'), 1);
  assert.equal(await page.getByTestId('trash-item').count(), 3);
  assert.match(await page.getByTestId('trash-item').first().innerText(), /1765700000-report\.pdf\s+1.0 KB · Dec 14, 2026/);
  assert.equal(await page.getByTestId('trash-item').first().locator('[title]').getAttribute('title'), '1765700000-report.pdf');
  await page.getByTestId('trash-search').fill('  IMG ');
  assert.deepEqual(await page.getByTestId('trash-item').allInnerTexts(), [await page.getByTestId('trash-item').first().innerText()]);
  assert.match(await page.getByTestId('trash-item').first().innerText(), /IMG_0042/);
  await page.getByTestId('trash-search').fill('nope');
  await page.getByTestId('trash-list').getByText('No matches.').waitFor();
  // A reload while browsing brings the list again.
  await emit(page, 'daemon-event', { type: 'RulesChanged' });
  await waitFor(async () => (await countOf(page, 'TrashList')) === 2, 'TrashList on reload');
  // The trash folder itself is opened: revealing it would show the data folder around it.
  await page.getByRole('button', { name: 'Open trash' }).click();
  await waitFor(() => page.evaluate(() => window.__calls.some((c) => c.cmd === 'open_folder')), 'open_folder');
  assert.deepEqual((await page.evaluate(() => window.__calls.find((c) => c.cmd === 'open_folder'))).args, {
    path: '/home/ann/.local/share/quarrin/trash'
  });
  assert.equal(await page.evaluate(() => window.__calls.some((c) => c.cmd === 'reveal_path')), false);
  // Emptying: the desktop's confirmation, EmptyTrash, then fresh figures.
  const ts = await countOf(page, 'TrashStats');
  await setResponse(page, 'TrashStats', { type: 'TrashStats', data: { items: 0, bytes: 0, path: '/home/ann/.local/share/quarrin/trash' } });
  await page.getByTestId('trash-empty').click();
  await okToast(page).filter({ hasText: 'Trash emptied' }).waitFor();
  assert.deepEqual(dialogs, ['Permanently delete everything in the app trash? This cannot be undone.']);
  assert.equal(await countOf(page, 'EmptyTrash'), 1);
  assert.equal(await countOf(page, 'TrashStats'), ts + 1);
  await page.getByTestId('trash-figures').getByText('Trash is empty.').waitFor();
  assert.equal(await page.getByTestId('trash-empty').count(), 0);
});

test('dashboard: a failed empty-trash shows its text, never "Trash emptied", and reloads', async ({ page, base }) => {
  let reply = false;
  const dialogs = [];
  page.on('dialog', (d) => {
    dialogs.push(d.message().split('\u001f')[0]);
    return reply ? d.accept() : d.dismiss();
  });
  await openDashboard(page, base, {
    extra: { EmptyTrash: { type: 'Error', data: { message: 'could not remove 1765700000-report.pdf: Permission denied' } } }
  });
  await page.getByTestId('trash-browse').click();
  await page.getByTestId('trash-list').waitFor();
  // Refusing the confirmation sends nothing.
  await page.getByTestId('trash-empty').click();
  await waitFor(() => dialogs.length === 1, 'confirmation');
  assert.equal(await countOf(page, 'EmptyTrash'), 0);
  reply = true;
  const stats0 = await countOf(page, 'GetStats');
  const list0 = await countOf(page, 'TrashList');
  await page.evaluate(() => {
    window.__answer = (cmd, args) => {
      if (cmd === 'daemon_request' && args.req.type === 'EmptyTrash')
        return new Promise(
          (r) =>
            (window.__release = () => r({ type: 'Error', data: { message: 'could not remove 1765700000-report.pdf: Permission denied' } }))
        );
    };
  });
  await page.getByTestId('trash-empty').click();
  await page.getByRole('button', { name: 'Emptying…' }).waitFor();
  assert.equal(await page.getByRole('button', { name: 'Emptying…' }).isDisabled(), true);
  await page.evaluate(() => window.__release());
  await errToast(page).filter({ hasText: 'could not remove 1765700000-report.pdf: Permission denied' }).waitFor();
  await waitFor(async () => (await countOf(page, 'GetStats')) === stats0 + 1 && (await countOf(page, 'TrashList')) === list0 + 1, 'reload');
  await page.getByRole('button', { name: 'Empty trash' }).waitFor();
  assert.equal(await page.getByTestId('trash-item').count(), 3);
  assert.equal(await page.getByText('Trash emptied').count(), 0);
  // A shell-level failure is told the same way.
  await page.evaluate(() => {
    window.__answer = undefined;
    window.__fakeCfg.failRequests = ['EmptyTrash'];
  });
  await page.getByTestId('trash-empty').click();
  await errToast(page).filter({ hasText: "The background engine isn't running, so nothing was changed." }).waitFor();
  assert.equal(await page.getByText('Trash emptied').count(), 0);
});

test('dashboard: undo today asks, sends the day start, reports and reloads everything', async ({ page, base }) => {
  const dialogs = [];
  page.on('dialog', (d) => {
    dialogs.push(d.message().split('\u001f')[0]);
    return d.accept();
  });
  await openDashboard(page, base, { extra: { UndoSince: { type: 'Undone', data: { count: 2 } } } });
  await page.getByTestId('undo-today').click();
  await okToast(page).waitFor();
  assert.equal(await okToast(page).innerText(), 'Reversed 2 actions from today.');
  assert.deepEqual(dialogs, ['Undo everything Quarrin did today? This reverses 2 actions.']);
  assert.deepEqual((await requests(page, 'UndoSince'))[0].args.req, { type: 'UndoSince', since_unix: midnight });
  for (const t of loadTypes) await waitFor(async () => (await countOf(page, t)) === 2, `reload ${t}`);
  // A failure: the daemon's text as an error toast, and the button back.
  await setResponse(page, 'UndoSince', { type: 'Error', data: { message: 'history database is locked' } });
  await page.getByTestId('undo-today').click();
  await errToast(page).filter({ hasText: 'history database is locked' }).waitFor();
  assert.equal(await page.getByTestId('undo-today').innerText(), 'Undo everything today');
});

test('dashboard: only test runs, no days, no trash: the quiet texts', async ({ page, base }) => {
  await openDashboard(page, base, {
    extra: {
      GetStats: { type: 'Stats', data: emptyStats },
      TrashStats: { type: 'TrashStats', data: { items: 0, bytes: 0, path: '/t' } },
      GetTrashConfig: { type: 'TrashConfig', data: { max_age_days: 30, max_bytes: 0 } },
      GetHistory: { type: 'History', data: [] }
    }
  });
  await page.getByTestId('lifetime-empty').waitFor();
  assert.equal(await page.getByTestId('lifetime-empty').innerText(), 'Once your rules start running, your all-time impact shows up here.');
  await page.getByText('Nothing to undo today').waitFor();
  assert.equal(await page.getByTestId('undo-today').count(), 0);
  await page.getByText('No activity yet.').waitFor();
  await page.getByText('No runs yet.').waitFor();
  assert.equal(await page.getByTestId('trend-card').count(), 0);
  assert.equal(await page.getByTestId('rhythm-card').count(), 0);
  assert.equal(await page.getByTestId('month-card').count(), 0);
  assert.equal(await page.getByTestId('failures').count(), 0);
  assert.equal(await page.getByTestId('breakdown').count(), 0);
  // The test-run bar is all warning colour.
  assert.equal(await page.getByTestId('sim-test').evaluate((e) => e.style.width), '100%');
  assert.equal(await page.getByTestId('sim-real').evaluate((e) => e.style.width), '0%');
  assert.equal(await page.getByTestId('trash-browse').count(), 0);
  await page.getByText('Trash is empty.').waitFor();
  assert.equal(await page.getByTestId('trash-limits').innerText(), 'Old items are cleared after 30 days.');
});

test('dashboard: a failing load shows the engine state, never "Loading…" for ever; a later event loads everything', async ({
  page,
  base
}) => {
  await openDashboard(page, base, { bridge: { failRequests: ['TrashStats'] } });
  const away = page.getByTestId('view-unavailable');
  await away.waitFor();
  assert.match(await away.innerText(), /This can't be shown right now\.\s+The background engine isn't running/);
  assert.equal(await page.getByText('Loading…').count(), 0);
  assert.equal(await page.getByTestId('lifetime').count(), 0);
  await page.screenshot({ path: path.join(shots, 'dashboard-engine-away.png') });
  await page.evaluate(() => (window.__fakeCfg.failRequests = []));
  await emit(page, 'daemon-event', { type: 'Acted', data: { rule_name: 'x', file: '/x', ok: true, simulated: false, batch_id: '' } });
  await page.getByTestId('lifetime').waitFor();
  // Once loaded, a failed reload leaves every figure as it was.
  await page.evaluate(() => (window.__fakeCfg.failRequests = ['GetHistory']));
  await setResponse(page, 'GetStats', { type: 'Stats', data: { ...emptyStats } });
  await emit(page, 'daemon-connection', true);
  await waitFor(async () => (await countOf(page, 'GetStats')) === 3, 'third load');
  await page.waitForTimeout(200);
  assert.equal(await page.getByTestId('lifetime').count(), 1);
});

test('dashboard: screenshots with data, empty and an error, dark and light, wide and narrow', async ({ page, base }) => {
  await page.setViewportSize({ width: 1280, height: 1500 });
  await openDashboard(page, base, {
    extra: { EmptyTrash: { type: 'Error', data: { message: 'could not remove report.pdf: Permission denied' } } }
  });
  page.on('dialog', (d) => d.accept());
  await page.getByTestId('lifetime').waitFor();
  await page.getByTestId('trash-browse').click();
  await page.getByTestId('trash-list').waitFor();
  await page.screenshot({ path: path.join(shots, 'dashboard-dark-wide.png') });
  await page.evaluate(() => document.documentElement.classList.add('light'));
  await page.screenshot({ path: path.join(shots, 'dashboard-light-wide.png') });
  await page.setViewportSize({ width: 620, height: 1800 });
  await page.getByTestId('trash-empty').click();
  await errToast(page).waitFor();
  await page.screenshot({ path: path.join(shots, 'dashboard-light-narrow-error.png') });
  await page.evaluate(() => document.documentElement.classList.remove('light'));
  await page.screenshot({ path: path.join(shots, 'dashboard-dark-narrow-error.png') });
  await setResponse(page, 'GetStats', { type: 'Stats', data: emptyStats });
  await setResponse(page, 'GetHistory', { type: 'History', data: [] });
  await setResponse(page, 'TrashStats', { type: 'TrashStats', data: { items: 0, bytes: 0, path: '/t' } });
  await page.setViewportSize({ width: 832, height: 900 });
  await emit(page, 'daemon-connection', true);
  await page.getByTestId('lifetime-empty').waitFor();
  await page.screenshot({ path: path.join(shots, 'dashboard-dark-empty.png') });
  await page.evaluate(() => document.documentElement.classList.add('light'));
  await page.screenshot({ path: path.join(shots, 'dashboard-light-empty.png') });
});

test('dashboard: a long trash list keeps only the rows in its box in the page, and the keyboard reaches the last', async ({
  page,
  base
}) => {
  const items = Array.from({ length: 2000 }, (_, i) => ({
    name: `${1765700000 + i}-file-${i}.pdf`,
    bytes: 1024 * (i + 1),
    at_unix: 1765700000 + i
  }));
  await openDashboard(page, base, {
    extra: {
      TrashStats: { type: 'TrashStats', data: { items: 2000, bytes: 2000 * 1024, path: '/home/ann/.local/share/quarrin/trash' } },
      TrashList: { type: 'TrashList', data: items }
    }
  });
  await page.getByTestId('trash-browse').click();
  await page.getByTestId('trash-list').waitFor();
  const rows = page.getByTestId('trash-item');
  await waitFor(async () => (await rows.count()) > 0, 'trash rows');
  const n = await rows.count();
  assert.ok(n < 40, `${n} rows in the page`);
  const first = page.getByTestId('trash-list').locator('[role="listitem"]').first();
  assert.equal(await first.getAttribute('aria-setsize'), '2000');
  await first.focus();
  await page.keyboard.press('End');
  await waitFor(() => page.evaluate(() => document.activeElement?.getAttribute('aria-posinset') === '2000'), 'the last row focused');
  assert.match(await page.evaluate(() => document.activeElement.textContent), /1765701999-file-1999\.pdf/);
  assert.ok((await rows.count()) < 40, 'still only the rows in the box');
  // Searching narrows the list and its count.
  await page.getByTestId('trash-search').fill('file-1999');
  await waitFor(async () => (await rows.count()) === 1, 'one match');
  assert.equal(await page.getByTestId('trash-list').locator('[role="listitem"]').first().getAttribute('aria-setsize'), '1');
  await page.screenshot({ path: path.join(shots, 'dashboard-trash-long.png') });
});

// Rows of cards in the dashboard's grids that leave a hole: a row whose cards
// do not reach both edges of their grid.
const gridHoles = (page) =>
  page.locator('[data-view="dashboard"]').evaluate((view) => {
    const holes = [];
    for (const grid of view.querySelectorAll('div')) {
      if (getComputedStyle(grid).display !== 'grid') continue;
      const g = grid.getBoundingClientRect();
      const cards = [...grid.children].filter((c) => c.offsetHeight > 0 && (c.matches('.card') || c.querySelector('.card')));
      const rows = new Map();
      for (const c of cards) {
        const r = c.getBoundingClientRect();
        const top = Math.round(r.top);
        rows.set(top, [...(rows.get(top) ?? []), r]);
      }
      for (const [top, rs] of rows) {
        const left = Math.min(...rs.map((r) => r.left));
        const right = Math.max(...rs.map((r) => r.right));
        if (left - g.left > 1 || g.right - right > 1) {
          const names = cards.map((c) => c.dataset.testid ?? c.querySelector('[data-testid]')?.dataset.testid).join(', ');
          holes.push(`row at ${top} of [${names}]: ${Math.round(left - g.left)} px / ${Math.round(g.right - right)} px free`);
        }
      }
    }
    return holes;
  });

test('dashboard: at 1920×1080 the cards that show fill their rows, with data or without', async ({ page, base }) => {
  await page.setViewportSize({ width: 1920, height: 1080 });
  await openDashboard(page, base);
  await page.getByTestId('lifetime').waitFor();
  await page.getByTestId('breakdown').waitFor();
  const cases = [
    // [what, stats, a card that shows, a card that is left out]
    ['with data', stats, 'trend-card', 'lifetime-empty'],
    ['no runs, only test runs', emptyStats, 'sim-card', 'trend-card'],
    ['nothing at all', { ...emptyStats, simulated: 0 }, 'lifetime-empty', 'sim-card']
  ];
  for (const [what, data, shown, left] of cases) {
    await setResponse(page, 'GetStats', { type: 'Stats', data });
    await emit(page, 'daemon-connection', true);
    await page.getByTestId(shown).waitFor();
    await page.getByTestId(left).waitFor({ state: 'detached' });
    await waitFor(async () => (await page.getByTestId('breakdown').count()) === (data === stats ? 1 : 0), `${what}: the breakdown`);
    assert.deepEqual(await gridHoles(page), [], what);
    if (what === 'nothing at all') await page.screenshot({ path: path.join(shots, 'dashboard-empty-1920.png') });
  }
});

test('dashboard: the actions of the breakdown are named in the user’s language', async ({ page, base }) => {
  await openDashboard(page, base, {
    storage: { locale: 'de' },
    extra: { GetStats: { type: 'Stats', data: { ...stats, by_action: [...stats.by_action, { action: 'Frobnicate', count: 1 }] } } }
  });
  const breakdown = page.getByTestId('breakdown');
  await breakdown.waitFor();
  assert.deepEqual(await breakdown.getByTestId('breakdown-row').allInnerTexts(), [
    'Verschieben nach\n5',
    'Schlagwörter hinzufügen\n2',
    'Frobnicate\n1'
  ]);
  await page.setViewportSize({ width: 832, height: 565 });
  await breakdown.scrollIntoViewIfNeeded();
  await page.screenshot({ path: path.join(shots, 'dashboard-breakdown-de.png') });
});

for (const [locale, figure] of [
  ['en', 'max 3,000/day'],
  ['de', 'max. 3.000/Tag']
]) {
  test(`dashboard: the busiest day over the chart is grouped as the other figures are (${locale})`, async ({ page, base }) => {
    const busy = { ...stats, by_day: [{ day_unix: D, runs: 3000, bytes: 1 }] };
    await openDashboard(page, base, { extra: { GetStats: { type: 'Stats', data: busy } }, storage: { locale } });
    const card = page.getByTestId('chart30-card');
    await card.locator('g.bar').first().waitFor();
    assert.ok((await card.innerText()).includes(figure), await card.innerText());
  });
}

test('dashboard: what stayed in the trash is said in the user’s language, the engine’s detail after it', async ({ page, base }) => {
  page.on('dialog', (d) => d.accept());
  const detail = 'projekt stayed in the trash: it cannot be read: Permission denied';
  await openDashboard(page, base, { extra: { EmptyTrash: { type: 'Error', data: { message: detail } } }, storage: { locale: 'de' } });
  await page.getByTestId('trash-browse').click();
  await page.getByTestId('trash-list').waitFor();
  await page.getByTestId('trash-empty').click();
  await errToast(page).waitFor();
  const text = await errToast(page).innerText();
  assert.ok(text.includes('Nicht alles konnte aus dem Papierkorb entfernt werden.'), text);
  assert.ok(text.includes(detail), text);
});
