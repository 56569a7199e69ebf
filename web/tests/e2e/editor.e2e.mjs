// Browser tests of the rule editor and the preview dialog. They run on a small
// page built only for these tests (tests/e2e/editor-host), which mounts the
// editor on a rule handed over by the test, with the fake bridge underneath.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { testReal } from './realdaemon.mjs';
import { test, serve, fakeBridgeScript } from './harness.mjs';
import { requests, shots, waitFor } from './support.mjs';
import { buildHost } from './editor-host/build.mjs';
import { ruleFixture } from '../fixtures/rule.mjs';

let hostBase = null;
async function hostUrl() {
  if (!hostBase) {
    const root = await buildHost();
    const server = await serve(root);
    server.unref();
    hostBase = `http://127.0.0.1:${server.address().port}/`;
  }
  return hostBase;
}

export async function openEditor(
  page,
  { rule, groups, rules, theme = 'dark', connected = true, answers, dialog, preview = false, viewport } = {}
) {
  if (viewport) await page.setViewportSize(viewport);
  // Answers by request type (a list answers in turn, its last entry repeating);
  // the open dialog answers the paths in `dialog`, one list per call.
  await page.addInitScript(
    fakeBridgeScript({ responses: { TraceRule: { type: 'Plan', data: { steps: [], capped: false } }, ...answers } })
  );
  await page.addInitScript((d) => {
    window.__answer = (cmd) => (cmd === 'plugin:dialog|open' ? (d.length ? d.shift() : null) : undefined);
  }, dialog ?? []);
  await page.addInitScript((h) => (window.__host = h), { rule, groups, rules, theme, connected, preview });
  await page.goto(await hostUrl());
  await page.locator(preview ? '[data-preview-dialog]' : '[data-rule-editor]').waitFor();
}

const events = (page) => page.evaluate(() => window.__editorEvents);
const sent = async (page, type) => (await requests(page, type)).map((c) => c.args.req);
const editorOpen = async (page) => (await page.locator('[data-rule-editor]').count()) === 1;
const tab = (page, name) => page.getByRole('tab', { name, exact: true });
const checks = (page) => page.locator('[data-check]').allInnerTexts();

const baseRule = (over = {}) => ruleFixture(over);

test('editor: a new rule is built on the four tabs and sent whole with CreateRule', async ({ page }) => {
  await openEditor(page);
  // Focus starts in the name field; the blocking problem names the field to fill first: the folder to watch.
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Rename rule');
  assert.equal(
    await page.locator('[data-blocking]').innerText(),
    'Add a folder under “Watch folders” — this rule reacts to files there and never runs without one.'
  );
  assert.ok(await page.getByRole('button', { name: 'Save rule' }).isDisabled());
  assert.equal(await tab(page, 'When').locator('[data-mark="error"]').count(), 1);
  assert.equal(await page.locator('[data-summary]').innerText(), 'When a file is added');
  await page.screenshot({ path: path.join(shots, 'editor-no-folder.png') });

  await page.getByPlaceholder('/home/…/Downloads').fill('/home/ann/Downloads');
  assert.equal(await page.locator('[data-summary]').innerText(), 'When a file is added in Downloads');
  // Then the empty destination.
  assert.equal(await page.locator('[data-blocking]').innerText(), 'Set a destination folder for every Move/Copy action.');
  assert.equal(await tab(page, 'When').locator('[data-mark="error"]').count(), 0);
  assert.equal(await tab(page, 'Do').locator('[data-mark="error"]').count(), 1);
  await page.locator('[data-blocking]').click();
  assert.equal(await tab(page, 'Do').getAttribute('aria-selected'), 'true');
  await page.getByRole('textbox', { name: 'Destination' }).fill('/home/ann/Documents/{year}');
  assert.equal(await page.locator('[data-blocking]').count(), 0);
  assert.equal(
    await page.locator('[data-do-sentence]').innerText(),
    "When a file is added in Downloads, if it's a pdf file, move it to /home/ann/Documents/{year}."
  );

  await page.keyboard.press('Control+4');
  assert.equal(await tab(page, 'Options').getAttribute('aria-selected'), 'true');
  await page.getByRole('button', { name: "Observe only — don't touch files yet" }).click();
  await page.getByText('Observe-only: runs on real events and logs what it would do — no files move until you turn this off.').waitFor();
  // A group name keeps its inner spaces while typed; it is sent trimmed.
  const group = page.getByPlaceholder('(none)');
  await group.pressSequentially(' My photos ');
  assert.equal(await group.inputValue(), ' My photos ');

  await page.getByRole('button', { name: 'Save rule' }).click();
  await waitFor(async () => (await events(page)).includes('saved'), 'onsaved');
  const [create] = await sent(page, 'CreateRule');
  assert.deepEqual(create.rule, {
    ...baseRule({ id: '', name: 'New rule' }),
    actions: [
      { type: 'Place', folder: '/home/ann/Documents/{year}', name: null, keep_original: false, with_companions: [], conflict: 'rename' }
    ],
    shadow: true,
    group: 'My photos'
  });
  assert.equal((await sent(page, 'UpdateRule')).length, 0);
});

test('editor: Escape closes only the innermost menu and never drops unsaved changes', async ({ page }) => {
  await openEditor(page, { rule: baseRule() });
  // A clean editor closes on Escape.
  await page.keyboard.press('Escape');
  await waitFor(async () => !(await editorOpen(page)), 'closed');
  assert.deepEqual(await events(page), ['close']);

  await page.locator('#opener').click();
  await page.locator('[data-rule-editor]').waitFor();
  // The schedule's unit list is a menu inside the editor.
  await page.getByRole('button', { name: 'Every…' }).click();
  await page.getByRole('button', { name: 'minutes' }).click();
  await page.getByRole('option', { name: 'hours' }).waitFor();
  await page.keyboard.press('Escape');
  assert.equal(await page.getByRole('option', { name: 'hours' }).count(), 0);
  assert.ok(await editorOpen(page));
  // The rule now has a schedule: Escape keeps it and says how to leave.
  await page.keyboard.press('Escape');
  assert.ok(await editorOpen(page));
  assert.equal(await page.locator('[data-notice]').innerText(), 'Unsaved changes — Save rule keeps them, Cancel discards them.');
  // The add-action menu and a template field's token menu close the same way.
  await page.keyboard.press('Control+3');
  await page.getByRole('button', { name: '+ Add action' }).click();
  await page.getByRole('option', { name: 'Notify' }).waitFor();
  await page.keyboard.press('Escape');
  assert.equal(await page.getByRole('option', { name: 'Notify' }).count(), 0);
  const dest = page.getByRole('textbox', { name: 'Destination' });
  await dest.click();
  await dest.press('End');
  await dest.pressSequentially('/{ye');
  await page.getByRole('option', { name: /\{year\}/ }).waitFor();
  await page.keyboard.press('Escape');
  assert.equal(await page.getByRole('option', { name: /\{year\}/ }).count(), 0);
  assert.ok(await editorOpen(page));
  assert.deepEqual(await events(page), ['close']);
  // Cancel discards at once.
  await page.getByRole('button', { name: 'Cancel' }).click();
  await waitFor(async () => !(await editorOpen(page)), 'cancelled');
  assert.equal((await sent(page, 'UpdateRule')).length, 0);
});

test('editor: number fields send whole numbers (1.005 MB, 1.01 minutes, fractional days), and refuse a fraction of a pixel and a negative', async ({
  page
}) => {
  await openEditor(page, { rule: baseRule({ condition: { type: 'All', nodes: [{ type: 'FileType', any_of: ['jpg'], negate: false }] } }) });
  await page.getByRole('button', { name: 'Every…' }).click();
  await page.getByRole('textbox', { name: 'Run every (interval)' }).fill('1.01');
  await page.keyboard.press('Control+2');
  for (const field of ['Size', 'Age', 'Dimensions']) {
    await page.getByRole('button', { name: '+ Condition' }).click();
    const pill = page.locator('[data-pill]').last();
    await pill.getByRole('button', { name: 'Name' }).click();
    await page.getByRole('option', { name: field, exact: true }).click();
  }
  await page.getByPlaceholder('min MB').fill('1.005');
  await page.locator('[data-pill="Age"]').getByPlaceholder('0').fill('1.00001');
  // A negative size and a fraction of a pixel are refused beside their
  // fields, never clamped to 0 or rounded to 801 without a word.
  await page.getByPlaceholder('max MB').fill('-4');
  await page.getByPlaceholder('min width').fill('800.6');
  const refusals = page.locator('[data-number-refused]');
  await waitFor(async () => (await refusals.count()) === 2, 'two refusals');
  assert.deepEqual(await refusals.allInnerTexts(), ['Not below 0 — type 0 or more.', 'Whole numbers only — type a figure such as 2.']);
  await page.getByPlaceholder('min width').scrollIntoViewIfNeeded();
  await page.screenshot({ path: path.join(shots, 'editor-number-refused-pixels.png') });
  await page.evaluate(() => (document.documentElement.style.zoom = '1.5'));
  await page.getByPlaceholder('min width').scrollIntoViewIfNeeded();
  await page.screenshot({ path: path.join(shots, 'editor-number-refused-pixels-150.png') });
  await page.evaluate(() => (document.documentElement.style.zoom = ''));
  await page.getByRole('button', { name: 'Save rule' }).click();
  assert.equal((await sent(page, 'UpdateRule')).length, 0, 'nothing sent while a field is refused');
  await page.getByPlaceholder('max MB').fill('');
  // A width of 1000–2 px matches no image: the group says so.
  await page.getByPlaceholder('min width').fill('1000');
  await page.getByPlaceholder('max width').fill('2');
  await page.locator('[data-never-matches]').waitFor();
  await page.getByPlaceholder('max width').fill('');
  assert.equal(await page.locator('[data-never-matches]').count(), 0);
  await page.getByPlaceholder('min width').fill('801');
  await page.getByPlaceholder('max MB').fill('0');
  // The field keeps what was typed while it has the focus, then shows what the rule holds.
  await page.getByPlaceholder('max height').fill('1e12');
  assert.equal(await page.getByPlaceholder('min width').inputValue(), '801');
  await page.getByRole('button', { name: 'Save rule' }).click();
  await waitFor(async () => (await events(page)).includes('saved'), 'saved');
  const [upd] = await sent(page, 'UpdateRule');
  assert.equal(upd.rule.schedule_secs, 61);
  assert.deepEqual(upd.rule.condition.nodes.slice(1), [
    { type: 'Size', min_bytes: 1005000, max_bytes: 0 },
    { type: 'Age', op: 'OlderThan', seconds: 86401 },
    { type: 'Dimensions', min_w: 801, max_w: null, min_h: null, max_h: 4294967295 }
  ]);
});

test('editor: number fields read the language’s decimal comma, and text that is no number is refused, never read as 0', async ({
  page
}) => {
  await page.addInitScript(() => localStorage.setItem('locale', 'de'));
  await openEditor(page, { rule: baseRule({ condition: { type: 'All', nodes: [{ type: 'FileType', any_of: ['jpg'], negate: false }] } }) });
  await page.keyboard.press('Control+2');
  for (const field of ['Größe', 'Alter']) {
    await page.locator('[data-pill]').last().waitFor();
    await page.getByRole('button', { name: '+ Bedingung' }).click();
    await page.locator('[data-pill]').last().getByRole('button', { name: 'Name' }).click();
    await page.getByRole('option', { name: field, exact: true }).click();
  }
  const size = page.locator('[data-pill="Size"] [data-number-field]').first();
  const age = page.locator('[data-pill="Age"] [data-number-field]');
  await size.fill('1,5');
  await age.fill('2,5');
  assert.equal(await page.locator('[data-number-refused]').count(), 0);
  // Text that is no number: said beside the field, and the rule is not sent.
  await size.fill('5 MB');
  const refused = page.locator('[data-pill="Size"] [data-number-refused]');
  await refused.waitFor();
  assert.match(await refused.innerText(), /Keine Zahl/);
  await page.screenshot({ path: path.join(shots, 'editor-number-refused-de.png') });
  const save = page.locator('[data-rule-editor] .btn-primary');
  await save.click();
  assert.equal(
    await page.evaluate(() => document.activeElement?.hasAttribute('data-number-field')),
    true,
    'the field to mend has the focus'
  );
  assert.equal((await sent(page, 'UpdateRule')).length, 0, 'nothing sent');
  await size.fill('1,5');
  await age.click();
  assert.equal(await size.inputValue(), '1,5', 'shown again in the language’s format');
  await save.click();
  await waitFor(async () => (await events(page)).includes('saved'), 'saved');
  const [upd] = await sent(page, 'UpdateRule');
  assert.deepEqual(upd.rule.condition.nodes.slice(1), [
    { type: 'Size', min_bytes: 1500000, max_bytes: null },
    { type: 'Age', op: 'OlderThan', seconds: 216000 }
  ]);
});

test('editor: conditions and actions from a newer version come back unchanged', async ({ page }) => {
  const future = { type: 'Unknown' };
  const rule = baseRule({
    condition: {
      type: 'All',
      nodes: [
        future,
        { type: 'Not', node: { type: 'FileType', any_of: ['tmp'], negate: false } },
        { type: 'FileType', any_of: ['pdf'], negate: false }
      ]
    },
    actions: [{ type: 'Unknown' }, baseRule().actions[0]],
    triggers: ['Created', 'Unknown'],
    system_triggers: ['Unknown']
  });
  await openEditor(page, { rule });
  await page.getByRole('textbox', { name: 'Rename rule' }).fill('Sort PDFs 2');
  await page.keyboard.press('Control+2');
  assert.equal(await page.locator('[data-pill="readonly"]').count(), 2);
  assert.equal(await page.locator('[data-pill="readonly"]').nth(1).innerText(), "not (it's a tmp file)\n×");
  await page.keyboard.press('Control+3');
  assert.equal(await page.locator('[data-action-row]').first().innerText(), '1\nUnknown\n✕');
  await page.locator('[data-action-row="1"]').click();
  await page.getByRole('textbox', { name: 'Destination' }).fill('/home/ann/Papers');
  await page.getByRole('button', { name: 'Save rule' }).click();
  await waitFor(async () => (await events(page)).includes('saved'), 'saved');
  const [upd] = await sent(page, 'UpdateRule');
  const expected = structuredClone(rule);
  expected.name = 'Sort PDFs 2';
  expected.actions[1].folder = '/home/ann/Papers';
  assert.deepEqual(upd.rule, expected);
});

test('editor: an unknown root condition is sent back as it came', async ({ page }) => {
  const rule = baseRule({ condition: { type: 'Unknown' } });
  await openEditor(page, { rule });
  await page.getByRole('textbox', { name: 'Rename rule' }).fill('Renamed');
  await page.getByRole('button', { name: 'Save rule' }).click();
  await waitFor(async () => (await events(page)).includes('saved'), 'saved');
  const [upd] = await sent(page, 'UpdateRule');
  assert.deepEqual(upd.rule, { ...rule, name: 'Renamed' });
});

test('editor: flow lines come from TraceRule on a sample file and are cached', async ({ page }) => {
  const plan = {
    type: 'Plan',
    data: {
      capped: false,
      steps: [
        {
          file: 'example.pdf',
          action: 'Copy',
          description: 'copy → /home/ann/Backup',
          from: 'example.pdf',
          to: '/home/ann/Backup/example.pdf',
          skipped: false
        },
        {
          file: 'example.pdf',
          action: 'Move',
          description: 'move → /home/ann/Documents/{m.1}',
          from: '/home/ann/Documents/{m.1}/example.pdf',
          to: null,
          skipped: true
        }
      ]
    }
  };
  const rule = baseRule({
    condition: {
      type: 'All',
      nodes: [
        { type: 'FileType', any_of: ['.PDF'], negate: false },
        { type: 'Text', target: 'Name', op: 'Matches', value: '(\\d{4})', case_sensitive: false, negate: false, capture_as: 'm' }
      ]
    },
    actions: [
      { type: 'Place', folder: '/home/ann/Backup', name: null, keep_original: true, with_companions: [], conflict: 'rename' },
      { type: 'Place', folder: '/home/ann/Documents/{m.1}', name: null, keep_original: false, with_companions: [], conflict: 'rename' }
    ]
  });
  await openEditor(page, { rule, answers: { TraceRule: plan } });
  await page.keyboard.press('Control+3');
  await page.locator('[data-flow]').nth(1).waitFor();
  assert.deepEqual(await page.locator('[data-flow]').allInnerTexts(), ['receives example.pdf', 'receives 7777/example.pdf']);
  assert.equal(
    await page
      .locator('[data-flow]')
      .nth(1)
      .evaluate((e) => getComputedStyle(e).opacity),
    '0.6'
  );
  const traces = await sent(page, 'TraceRule');
  assert.equal(traces.length, 1);
  assert.equal(traces[0].sample, 'example.pdf');
  assert.deepEqual(traces[0].rule.actions, rule.actions);
  // A change that leaves the actions alone reuses the cached plan.
  await page.keyboard.press('Control+1');
  await page.getByRole('button', { name: 'A file is changed' }).click();
  await page.keyboard.press('Control+3');
  assert.equal((await sent(page, 'TraceRule')).length, 1);
  // The grip moves an action with the keyboard; the reordered list is traced anew.
  await page.locator('[data-action-row="0"]').getByRole('button', { name: 'Drag to reorder' }).press('ArrowDown');
  assert.deepEqual(
    await page
      .locator('[data-action-row]')
      .allInnerTexts()
      .then((t) => t.map((x) => x.split('\n')[1])),
    ['Move to', 'Copy to']
  );
  await waitFor(async () => (await sent(page, 'TraceRule')).length === 2, 'second trace');
});

test('editor: actions are reordered by drag and drop', async ({ page }) => {
  const rule = baseRule({
    actions: [{ type: 'Tag', tags: ['a'] }, { type: 'Notify', title: 'Quarrin', body: '{name} processed' }, { type: 'Delete' }]
  });
  await openEditor(page, { rule });
  await page.keyboard.press('Control+3');
  const labels = async () => (await page.locator('[data-action-row]').allInnerTexts()).map((x) => x.split('\n')[1]);
  assert.deepEqual(await labels(), ['Add tags', 'Notify', 'Move to Trash']);
  const grip = page.locator('[data-action-row="2"]').getByRole('button', { name: 'Drag to reorder' });
  const target = page.locator('[data-action-row="0"]');
  const box = await target.boundingBox();
  await grip.dragTo(target, { targetPosition: { x: 20, y: 4 } });
  assert.deepEqual(await labels(), ['Move to Trash', 'Add tags', 'Notify']);
  assert.ok((await checks(page)).some((c) => c.includes('Actions after “Move to Trash” never run')));
  await page
    .locator('[data-action-row="2"]')
    .getByRole('button', { name: 'Drag to reorder' })
    .dragTo(target, { targetPosition: { x: 20, y: box.height - 3 } });
  assert.deepEqual(await labels(), ['Move to Trash', 'Notify', 'Add tags']);
  // A middle press removes a row.
  await page.locator('[data-action-row="1"]').click({ button: 'middle' });
  assert.deepEqual(await labels(), ['Move to Trash', 'Add tags']);
});

test('editor: Run now saves with a client-made id, previews, checks files and runs', async ({ page }) => {
  const plan = {
    type: 'Plan',
    data: {
      capped: false,
      steps: [
        {
          file: '/home/ann/Downloads/a.pdf',
          action: 'Move',
          description: 'Move → /home/ann/Documents/a.pdf',
          from: '/home/ann/Downloads/a.pdf',
          to: '/home/ann/Documents/a.pdf',
          skipped: false
        },
        { file: '/home/ann/Downloads/a.pdf', action: 'Tag', description: 'tag: work', from: null, to: null, skipped: false },
        {
          file: '/home/ann/Downloads/b.pdf',
          action: 'Move',
          description: 'Move → /home/ann/Documents/b.pdf',
          from: null,
          to: null,
          skipped: false
        }
      ]
    }
  };
  const checksAnswer = {
    type: 'MatchChecks',
    data: [
      { path: '/home/ann/Downloads/a.pdf', matched: true, steps: [], ignored: false, exists: true },
      { path: '/home/ann/Downloads/gone.pdf', matched: false, steps: [], ignored: false, exists: false },
      { path: '/home/ann/Downloads/x.part', matched: false, steps: [], ignored: true, exists: true },
      { path: '/home/ann/Downloads/c.txt', matched: false, steps: [], ignored: false, exists: true }
    ]
  };
  const picked = checksAnswer.data.map((c) => c.path);
  await openEditor(page, {
    rule: { ...baseRule(), id: '', name: '' },
    answers: { DryRun: plan, CheckMatches: checksAnswer, RunRuleNow: { type: 'RunStarted', data: { run_id: 'run-1' } } },
    dialog: [null, picked]
  });
  await page.getByRole('button', { name: 'Run now' }).click();
  await page.locator('[data-preview-dialog]').waitFor();
  const [create] = await sent(page, 'CreateRule');
  assert.match(create.rule.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.equal(create.rule.name, 'New rule');
  // Saved switched off: nothing acts by itself while the preview is open.
  assert.equal(create.rule.enabled, false);
  await page.locator('[data-preview-held-off]').waitFor();
  await page.locator('[data-preview-heading]').waitFor();
  assert.deepEqual(await sent(page, 'DryRun'), [{ type: 'DryRun', id: create.rule.id }]);
  assert.equal(await page.locator('[data-preview-heading]').innerText(), 'Preview — nothing was changed (3 steps)');
  assert.equal(await page.locator('[data-preview-count]').innerText(), 'Preview: 2 files would be handled');
  assert.deepEqual(await page.locator('[data-step]').allInnerTexts(), [
    'Move\na.pdf\n→ /home/ann/Documents/a.pdf',
    'Tag\na.pdf\ntag: work',
    'Move\nb.pdf\n→ /home/ann/Documents/b.pdf'
  ]);
  await page.screenshot({ path: path.join(shots, 'editor-preview-dark.png') });
  // A cancelled picker sends nothing; then four files are checked.
  await page.getByRole('button', { name: 'Check specific files…' }).click();
  await page.getByRole('button', { name: 'Check specific files…' }).click();
  await page.locator('[data-match-check]').nth(3).waitFor();
  assert.deepEqual(await sent(page, 'CheckMatches'), [{ type: 'CheckMatches', rule: create.rule, paths: picked }]);
  assert.deepEqual(await page.locator('[data-match-check]').allInnerTexts(), [
    '✓\na.pdf\nwill be handled',
    '✗\ngone.pdf\nnot found',
    '✗\nx.part\nignored',
    "✗\nc.txt\nwon't match"
  ]);
  // Escape closes only the preview; the editor stays with its saved rule.
  await page.keyboard.press('Escape');
  await waitFor(async () => (await page.locator('[data-preview-dialog]').count()) === 0, 'preview closed');
  assert.ok(await editorOpen(page));
  // The editor says that Run now saved the rule switched off, and how it goes on.
  assert.equal(
    await page.locator('[data-held-off]').innerText(),
    'Saved switched off: it acts on no file until you switch it on — with Save rule, or its switch in the list.'
  );
  await page.getByRole('button', { name: 'Run now' }).click();
  await page.getByRole('button', { name: 'Run', exact: true }).click();
  await waitFor(async () => (await page.locator('[data-preview-dialog]').count()) === 0, 'closed after run');
  // The engine switches it on when the run ends, whether or not the window is there then.
  assert.deepEqual(await sent(page, 'RunRuleNow'), [{ type: 'RunRuleNow', id: create.rule.id, enable_after: true }]);
  const updates = await sent(page, 'UpdateRule');
  assert.equal(updates.length, 1);
  assert.equal(updates[0].rule.id, create.rule.id);
  assert.equal(updates[0].rule.enabled, false);
  // Run switches it on once its run has finished; the editor says Run now saved it.
  assert.equal(await page.locator('[data-held-off]').count(), 0);
  assert.equal(
    await page.locator('[data-run-now-saved]').innerText(),
    'Run now saved this rule — it stays in your list even if you cancel.'
  );
  // Saved by Run now, so a second Escape closes the editor.
  await page.keyboard.press('Escape');
  await waitFor(async () => !(await editorOpen(page)), 'editor closed');
});

test('editor preview: failures, an empty plan and offline', async ({ page }) => {
  await openEditor(page, {
    preview: true,
    rule: baseRule(),
    answers: {
      DryRun: {
        type: 'Plan',
        data: { steps: [{ file: '/a', action: 'Move', description: 'x', from: null, to: null, skipped: true }], capped: true }
      }
    }
  });
  await page.locator('[data-preview-heading]').waitFor();
  assert.equal(
    await page.locator('[data-preview-heading]').innerText(),
    'Preview — showing the first 1 step; more files match (nothing changed)'
  );
  assert.equal(await page.locator('[data-preview-count]').innerText(), 'Preview: 0+ files would be handled');
  const run = page.getByRole('button', { name: 'Run', exact: true });
  assert.ok(await run.isDisabled());
  assert.equal(await run.getAttribute('title'), 'No files in the folder match right now.');
});

test("editor preview: a dry run of a deleted rule shows the daemon's message", async ({ page }) => {
  await openEditor(page, {
    preview: true,
    rule: baseRule(),
    connected: false,
    answers: { DryRun: { type: 'Error', data: { message: 'rule not found' } } }
  });
  await page.locator('[data-preview-body] [data-error]').waitFor();
  assert.equal(await page.locator('[data-preview-body] [data-error]').innerText(), 'Error: rule not found');
  assert.equal(await page.locator('[data-preview-count]').innerText(), 'Daemon offline');
  assert.equal(await page.getByRole('button', { name: 'Run', exact: true }).getAttribute('title'), 'Daemon offline');
});

test("editor: a refused save keeps the editor and shows the daemon's message", async ({ page }) => {
  await openEditor(page, { rule: baseRule(), answers: { UpdateRule: { type: 'Error', data: { message: 'rule not found' } } } });
  await page.getByRole('button', { name: 'Save rule' }).click();
  await page.locator('[data-checks] [data-error]').waitFor();
  assert.equal(await page.locator('[data-checks] [data-error]').innerText(), 'Error: rule not found');
  assert.ok(!(await page.getByRole('button', { name: 'Save rule' }).isDisabled()));
  assert.deepEqual(await events(page), []);
});

test('editor: after a failed Run now, Save rule still creates the rule', async ({ page }) => {
  await openEditor(page, {
    rule: { ...baseRule(), id: '' },
    answers: { CreateRule: [{ reject: 'could not reach daemon on quarrin.daemon.sock: refused' }, { type: 'Ok' }] }
  });
  await page.getByRole('button', { name: 'Run now' }).click();
  // The engine being away is said in the editor's own words, pointing at nothing the editor covers.
  await page.locator('[data-engine-away]').waitFor();
  assert.equal(
    await page.locator('[data-engine-away]').innerText(),
    "The background engine isn't running, so this rule can't be saved yet. Your changes stay here — Save works again once the engine is back."
  );
  assert.equal(await page.locator('[data-checks] [data-error]').count(), 0);
  assert.equal(await page.locator('[data-preview-dialog]').count(), 0);
  await page.getByRole('button', { name: 'Save rule' }).click();
  await waitFor(async () => (await events(page)).includes('saved'), 'saved');
  const creates = await sent(page, 'CreateRule');
  assert.equal(creates.length, 2);
  assert.equal(creates[1].rule.id, creates[0].rule.id);
  assert.equal((await sent(page, 'UpdateRule')).length, 0);
});

test('editor: while the engine is away Save waits with the reason, and the note goes when it is back', async ({ page }) => {
  await openEditor(page, {
    rule: baseRule(),
    answers: { UpdateRule: [{ reject: 'daemon closed the connection without responding' }, { type: 'Ok' }] }
  });
  const save = page.getByRole('button', { name: 'Save rule' });
  const away = page.locator('[data-engine-away]');
  assert.equal(await away.count(), 0);
  await page.evaluate(() => window.__setConnected(false));
  await away.waitFor();
  assert.ok(await save.isDisabled());
  assert.equal(await save.getAttribute('title'), "Needs the background engine, which isn't running right now.");
  await page.screenshot({ path: path.join(shots, 'editor-engine-away.png') });
  await page.evaluate(() => window.__setConnected(true));
  await waitFor(async () => (await away.count()) === 0, 'the note gone');
  assert.ok(!(await save.isDisabled()));
  // A save that meets an engine that just went: the note, not an error that stays after it is back.
  await save.click();
  await away.waitFor();
  assert.equal(await page.locator('[data-checks] [data-error]').count(), 0);
  await page.evaluate(() => window.__setConnected(false));
  await page.evaluate(() => window.__setConnected(true));
  await waitFor(async () => (await away.count()) === 0, 'the note gone once the engine is back');
  await save.click();
  await waitFor(async () => (await events(page)).includes('saved'), 'saved');
});

test('editor: offline, Run now is disabled and there are no flow lines', async ({ page }) => {
  await openEditor(page, { rule: baseRule(), connected: false });
  const runNow = page.getByRole('button', { name: 'Run now' });
  assert.ok(await runNow.isDisabled());
  assert.equal(await runNow.getAttribute('title'), 'Daemon offline');
  await page.keyboard.press('Control+3');
  assert.equal(await page.locator('[data-flow]').count(), 0);
  assert.equal((await sent(page, 'TraceRule')).length, 0);
});

test('editor: screenshot-only event hides conditions and folders until a file event is added', async ({ page }) => {
  await openEditor(page, { rule: baseRule({ triggers: [], system_triggers: ['OnScreenshot'] }) });
  assert.equal(await page.locator('[data-watch-card]').getAttribute('inert'), '');
  await page.keyboard.press('Control+2');
  await page.locator('[data-conditions-optional]').waitFor();
  await page.keyboard.press('Control+1');
  await page.getByRole('button', { name: 'A file is added' }).click();
  assert.equal(await page.locator('[data-watch-card]').getAttribute('inert'), null);
  await page.keyboard.press('Control+2');
  await page.locator('[data-pill="FileType"]').waitFor();
});

test('editor: condition pills, token menu, folders, choices and keys behave as a user expects', async ({ page }) => {
  await openEditor(page, { rule: baseRule() });
  // Tab bar keys and the Tab cycle stay inside the dialog.
  await page.keyboard.press('Control+Tab');
  assert.equal(await tab(page, 'If').getAttribute('aria-selected'), 'true');
  await tab(page, 'If').focus();
  await page.keyboard.press('End');
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'tab-options');
  await page.keyboard.press('ArrowRight');
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'tab-when');
  await page.getByRole('button', { name: 'Save rule' }).focus();
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Rename rule');
  await page.keyboard.press('Shift+Tab');
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Save rule');
  // The desktop's web view reports Shift+Tab with the key "Unidentified" and the code Tab.
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Rename rule');
  const kept = await page.evaluate(() =>
    document.activeElement.dispatchEvent(
      new KeyboardEvent('keydown', { key: 'Unidentified', code: 'Tab', shiftKey: true, bubbles: true, cancelable: true })
    )
  );
  assert.equal(kept, false, 'the trap takes the key');
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Save rule');

  // Folders: Add folder puts an empty row on top and focuses it; the last row stays.
  await page.keyboard.press('Control+1');
  await page.getByRole('button', { name: '+ Add folder' }).click();
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('placeholder')), '/home/…/Downloads');
  assert.equal(await page.locator('[data-folder-count]').innerText(), '· 1');
  await page.getByRole('button', { name: 'Remove folder' }).first().click();
  assert.equal(await page.getByRole('button', { name: 'Remove folder' }).count(), 0);

  // Conditions: the Condition link adds a Name condition beside the type filter,
  // whose field list no longer offers File type; types are cleaned as typed.
  await page.keyboard.press('Control+2');
  await page.locator('[data-pill="FileType"] input').pressSequentially('.JPG {Images} ');
  assert.deepEqual(
    await page
      .locator('[data-pill="FileType"] button[aria-label^="Remove "]')
      .evaluateAll((b) => b.map((x) => x.getAttribute('aria-label'))),
    ['Remove pdf', 'Remove jpg', 'Remove {images}']
  );
  await page.getByRole('button', { name: '+ Condition' }).click();
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('placeholder')), 'text…');
  await page.keyboard.type('invoice');
  await page.locator('[data-pill="Name"]').getByRole('button', { name: 'Name' }).click();
  const offered = await page.getByRole('option').allInnerTexts();
  assert.ok(!offered.includes('File type') && offered.includes('Contents') && offered.includes('Location'), offered.join());
  await page.getByRole('option', { name: 'Contents' }).click();
  assert.equal(await page.locator('[data-pill="Contents"] input').first().inputValue(), 'invoice');
  await page.locator('[data-pill="Contents"]').getByRole('button', { name: 'Contents' }).click();
  await page.getByRole('option', { name: 'Size' }).click();
  assert.equal(await page.locator('[data-pill="Size"]').getAttribute('data-incomplete'), 'true');

  // Actions: the token menu, and a changed choice starts from its default.
  await page.keyboard.press('Control+3');
  const dest = page.getByRole('textbox', { name: 'Destination' });
  await dest.fill('');
  await dest.pressSequentially('{da');
  assert.deepEqual(
    await page
      .getByRole('option')
      .allInnerTexts()
      .then((o) => o.map((x) => x.split('\n')[0])),
    ['{date}', '{day}', '{datetime}']
  );
  await page.keyboard.press('Enter');
  assert.equal(await dest.inputValue(), '{date}');
  assert.equal(await dest.evaluate((e) => e.selectionStart), 6);
  await page.locator('[data-action-editor]').locator('..').getByRole('button', { name: 'Move to' }).click();
  await page.getByRole('option', { name: 'Copy to', exact: true }).click();
  assert.equal(await dest.inputValue(), '');
  assert.equal(await page.locator('[data-blocking]').innerText(), 'Set a destination folder for every Move/Copy action.');
  await page.getByRole('button', { name: '+ Add action' }).click();
  await page.keyboard.type('ren');
  await page.keyboard.press('Enter');
  assert.equal(await page.getByRole('textbox', { name: 'New name' }).inputValue(), '{name}-{date}.{ext}');
  await page.getByRole('textbox', { name: 'New name' }).fill('a/b');
  assert.equal(await page.locator('[data-name-error]').innerText(), 'A file name cannot contain "/".');
  assert.equal(await page.locator('[data-action-row="1"] [data-action-warn]').count(), 1);
  assert.equal(await page.locator('[data-blocking]').innerText(), 'Fix the invalid rename name before saving.');
});

for (const theme of ['light', 'dark']) {
  test(`editor: every tab in the ${theme} theme (screenshots)`, async ({ page }) => {
    const rule = baseRule({
      watch: { folders: ['/home/ann/Downloads', '/home/ann'], recursive: true },
      schedule_secs: 3600,
      active_window: { start_min: 1320, end_min: 360, days: [1, 2, 3, 4, 5] },
      system_triggers: ['OnLogin'],
      condition: {
        type: 'All',
        nodes: [
          { type: 'FileType', any_of: ['{images}', 'pdf'], negate: false },
          { type: 'Text', target: 'Name', op: 'Matches', value: '^IMG_(\\d{4})', case_sensitive: false, negate: false, capture_as: 'm' },
          {
            type: 'Any',
            nodes: [
              { type: 'Size', min_bytes: 1500000, max_bytes: null },
              { type: 'Age', op: 'OlderThan', seconds: 2592000 }
            ]
          }
        ]
      },
      actions: [
        {
          type: 'Place',
          folder: '/home/ann/Pictures/{m.1}/{nmae}',
          name: null,
          keep_original: false,
          with_companions: ['xmp'],
          conflict: 'rename'
        },
        { type: 'Notify', title: 'Quarrin', body: '{name} processed' }
      ],
      group: 'Photos'
    });
    await openEditor(page, {
      rule,
      theme,
      groups: ['Photos', 'Work'],
      answers: {
        TraceRule: {
          type: 'Plan',
          data: {
            capped: false,
            steps: [
              {
                file: 'example.png',
                action: 'Move',
                description: '',
                from: 'example.png',
                to: '/home/ann/Pictures/7777/example.png',
                skipped: false
              },
              { file: 'x', action: 'Notify', description: '', from: '/home/ann/Pictures/7777/example.png', to: null, skipped: false }
            ]
          }
        }
      }
    });
    await page.locator('[data-overnight]').waitFor();
    assert.equal(await page.locator('[data-time-range] [data-fill]').count(), 2);
    assert.match(await page.locator('[data-risky]').innerText(), /^⚠ Watching \/home\/ann with subfolders included is a very large tree/);
    assert.equal(await tab(page, 'When').locator('[data-mark="warn"]').count(), 1);
    for (const [i, name] of ['when', 'if', 'do', 'options'].entries()) {
      await page.keyboard.press(`Control+${i + 1}`);
      await page.locator(`#tabpanel-${name}`).waitFor();
      await page.screenshot({ path: path.join(shots, `editor-${name}-${theme}.png`) });
      if (name === 'when') {
        await page.locator('#tabpanel-when').evaluate((e) => (e.scrollTop = 260));
        await page.screenshot({ path: path.join(shots, `editor-when-mid-${theme}.png`) });
      }
      if (name === 'when' || name === 'if') {
        await page.locator(`#tabpanel-${name}`).evaluate((e) => (e.scrollTop = e.scrollHeight));
        await page.screenshot({ path: path.join(shots, `editor-${name}-end-${theme}.png`) });
      }
    }
    await page.keyboard.press('Control+3');
    assert.ok(
      (await checks(page)).includes(
        "⚠\nUnknown template field “nmae” — it'll be written literally. Use the variable menu to see the fields you can use (regex captures need a “capture as” name)."
      )
    );
    assert.equal(await page.locator('[data-token="unknown"]').first().innerText(), '{nmae}');
    assert.equal(await page.locator('[data-token="known"]').first().innerText(), '{m.1}');
  });
}

test('editor: narrow window (screenshots)', async ({ page }) => {
  await openEditor(page, { rule: baseRule(), viewport: { width: 560, height: 520 } });
  await page.screenshot({ path: path.join(shots, 'editor-when-narrow.png') });
  await page.keyboard.press('Control+3');
  await page.screenshot({ path: path.join(shots, 'editor-do-narrow.png') });
});

testReal('editor with a real daemon: a rule made in the editor is previewed, run, and moves the file', async ({ page, daemon }) => {
  const downloads = path.join(daemon.home, 'Downloads');
  const documents = path.join(daemon.home, 'Documents');
  fs.writeFileSync(path.join(downloads, 'report.pdf'), 'x'.repeat(100));
  fs.writeFileSync(path.join(downloads, 'tiny.pdf'), 'x'.repeat(10));
  fs.writeFileSync(path.join(downloads, 'notes.txt'), 'x'.repeat(100));
  await daemon.attach(page);
  await page.addInitScript((h) => (window.__host = h), { connected: true });
  await page.goto(await hostUrl());
  await page.locator('[data-rule-editor]').waitFor();

  await page.getByRole('textbox', { name: 'Rename rule' }).fill('File reports');
  await page.getByPlaceholder('/home/…/Downloads').fill(downloads);
  await page.keyboard.press('Control+2');
  await page.getByRole('button', { name: '+ Condition' }).click();
  await page.locator('[data-pill="Name"]').getByRole('button', { name: 'Name' }).click();
  await page.getByRole('option', { name: 'Size', exact: true }).click();
  // 50.5 bytes: the daemon takes only whole byte counts.
  await page.getByPlaceholder('min MB').fill('0.0000505');
  await page.keyboard.press('Control+3');
  await page.getByRole('textbox', { name: 'Destination' }).fill(documents);
  await page.getByRole('button', { name: 'Run now' }).click();

  await page.locator('[data-preview-count]').getByText('Preview: 1 file would be handled').waitFor();
  assert.deepEqual(
    await page
      .locator('[data-step]')
      .allInnerTexts()
      .then((t) => t.map((x) => x.split('\n').slice(0, 2))),
    [['Move', 'report.pdf']]
  );
  const rules = (await daemon.request({ type: 'ListRules' })).data;
  assert.equal(rules.length, 1);
  assert.equal(rules[0].name, 'File reports');
  assert.deepEqual(rules[0].condition.nodes[1], { type: 'Size', min_bytes: 51, max_bytes: null });
  await page.getByRole('button', { name: 'Run', exact: true }).click();
  await waitFor(() => fs.existsSync(path.join(documents, 'report.pdf')), 'report.pdf moved');
  assert.ok(!fs.existsSync(path.join(downloads, 'report.pdf')));
  assert.ok(fs.existsSync(path.join(downloads, 'tiny.pdf')));
  assert.ok(fs.existsSync(path.join(downloads, 'notes.txt')));
  // Save rule now updates the rule Run now created.
  await page.getByRole('button', { name: 'Save rule' }).click();
  await waitFor(async () => (await events(page)).includes('saved'), 'saved');
  assert.equal((await daemon.request({ type: 'ListRules' })).data.length, 1);
});

test('editor: "~" in folder fields is saved as the home folder, and a folder named "~" is warned about', async ({ page }) => {
  await openEditor(page, {
    rule: baseRule({
      id: '',
      name: 'PDFs home',
      watch: { folders: ['~/Downloads'], recursive: false },
      actions: [
        { type: 'Place', folder: '~/Documents/PDF/{year}', name: null, keep_original: false, with_companions: [], conflict: 'rename' },
        { type: 'MakeDir', path: 'Archive/~/old' }
      ]
    })
  });
  assert.deepEqual(await page.locator('[data-check]').evaluateAll((els) => els.map((e) => e.dataset.check)), ['tildeFolder']);
  assert.match((await checks(page))[0], /A folder named “~” would be made/);
  // The live trace asks about the full paths too.
  await waitFor(async () => (await sent(page, 'TraceRule')).length > 0, 'a trace');
  assert.deepEqual((await sent(page, 'TraceRule')).at(-1).rule.watch.folders, ['/home/ann/Downloads']);
  await page.getByRole('button', { name: 'Save rule' }).click();
  await waitFor(async () => (await sent(page, 'CreateRule')).length === 1, 'CreateRule');
  const [{ rule }] = await sent(page, 'CreateRule');
  assert.deepEqual(rule.watch.folders, ['/home/ann/Downloads']);
  assert.equal(rule.actions[0].folder, '/home/ann/Documents/PDF/{year}');
  // Only a leading "~" is the home folder.
  assert.equal(rule.actions[1].path, 'Archive/~/old');
});

test('editor: a file name inside a shell script is warned about and made safe in one click', async ({ page }) => {
  await openEditor(page, {
    rule: baseRule({
      name: 'Log arrivals',
      actions: [{ type: 'RunScript', program: 'sh', args: ['-c', 'echo arrived: {name} >> log'], capture_output: false }]
    })
  });
  const item = page.locator('[data-check="shellToken"]');
  assert.equal(
    await item.innerText(),
    '⚠\n{name} is put inside a shell script, so a file whose name holds shell syntax (like “a;rm x”) would run as a command. Hand it to the script as an argument instead: sh -c \'… "$1" …\' sh {name}.'
  );
  assert.equal(await tab(page, 'Do').locator('[data-mark="warn"]').count(), 1);
  await page.screenshot({ path: path.join(shots, 'editor-shell-token.png') });
  await page.locator('[data-fix="shellToken"]').click();
  await waitFor(async () => (await item.count()) === 0, 'the warning gone');
  assert.equal(await page.locator('[data-fix="shellToken"]').count(), 0);
  await page.getByRole('button', { name: 'Save rule' }).click();
  await waitFor(async () => (await sent(page, 'UpdateRule')).length === 1, 'UpdateRule');
  const [{ rule }] = await sent(page, 'UpdateRule');
  assert.deepEqual(rule.actions[0], {
    type: 'RunScript',
    program: 'sh',
    args: ['-c', 'echo arrived: "$1" >> log', 'sh', '{name}'],
    capture_output: false
  });
});

test('editor: no safe form where the script is not made of programs that take data, a guess said as one, a plain argument not warned', async ({
  page
}) => {
  const script = (program, args) => ({ type: 'RunScript', program, args, capture_output: false });
  await openEditor(page, {
    rule: baseRule({
      name: 'Pack arrivals',
      actions: [
        script('sh', ['-c', 'echo "gzip {path}" | sh']),
        script('tidy-tool', ['--hook={path};sync']),
        script('cp', ['{path}', '/home/ann/My Files/{name}'])
      ]
    })
  });
  assert.deepEqual(await page.locator('[data-check]').evaluateAll((els) => els.map((e) => e.dataset.check)), [
    'shellTokenHand',
    'shellTokenGuess'
  ]);
  assert.match(await page.locator('[data-check="shellTokenHand"]').innerText(), /check this script by hand/);
  assert.match(await page.locator('[data-check="shellTokenGuess"]').innerText(), /a guess from the command line/);
  assert.doesNotMatch(await page.locator('[data-check="shellTokenGuess"]').innerText(), /sh -c/);
  assert.equal(await page.locator('[data-fix="shellToken"]').count(), 0);
  await page.screenshot({ path: path.join(shots, 'editor-shell-token-hand.png') });
  await page.evaluate(() => (document.documentElement.style.fontSize = '24px'));
  await page.screenshot({ path: path.join(shots, 'editor-shell-token-hand-150.png') });
});

test('editor: an earlier rule that takes every file this one would is named', async ({ page }) => {
  const gallery = baseRule({
    id: 'g1',
    name: 'Downloaded docs → Documents',
    condition: { type: 'FileType', any_of: ['pdf', 'docx'], negate: false }
  });
  const mine = baseRule({ id: 'm1', name: 'My PDFs' });
  await openEditor(page, { rule: mine, rules: [gallery, mine] });
  await page.locator('[data-check="takenEarlier"]').waitFor();
  assert.equal(
    await page.locator('[data-check="takenEarlier"]').innerText(),
    '⚠\n“Downloaded docs → Documents” comes earlier in the run order and takes every file this rule would, so this rule never runs on new files. Move it above “Downloaded docs → Documents” or narrow that rule.'
  );
  assert.equal(await tab(page, 'When').locator('[data-mark="warn"]').count(), 1);
});

test('editor: the earlier rule is named also when the folder is typed with "~"', async ({ page }) => {
  const gallery = baseRule({
    id: 'g1',
    name: 'Downloaded docs → Documents',
    condition: { type: 'FileType', any_of: ['pdf'], negate: false }
  });
  await openEditor(page, {
    rule: baseRule({ id: '', name: 'My PDFs', watch: { folders: ['~/Downloads/'], recursive: false } }),
    rules: [gallery]
  });
  await page.locator('[data-check="takenEarlier"]').waitFor();
  await page.getByPlaceholder('/home/…/Downloads').fill('~/Pictures');
  await waitFor(async () => (await page.locator('[data-check="takenEarlier"]').count()) === 0, 'no warning for another folder');
  await page.getByPlaceholder('/home/…/Downloads').fill(' ~/Downloads');
  await page.locator('[data-check="takenEarlier"]').waitFor();
});

test('editor: placed above the rule that takes the same files, nothing is said', async ({ page }) => {
  const gallery = baseRule({
    id: 'g1',
    name: 'Downloaded docs → Documents',
    condition: { type: 'FileType', any_of: ['pdf', 'docx'], negate: false }
  });
  const mine = baseRule({ id: 'm1', name: 'My PDFs' });
  await openEditor(page, { rule: mine, rules: [mine, gallery] });
  await page.locator('[data-rule-editor]').waitFor();
  assert.equal(await page.locator('[data-check]').count(), 0);
});

test("editor preview: outside the rule's hours the preview says so and Run waits", async ({ page }) => {
  await page.clock.install({ time: new Date('2026-12-14T10:00:00') });
  await openEditor(page, {
    preview: true,
    rule: baseRule({ name: 'Nightly Downloads cleanup', active_window: { start_min: 0, end_min: 360, days: [0, 1, 2, 3, 4, 5, 6] } }),
    answers: {
      DryRun: {
        type: 'Plan',
        data: {
          capped: false,
          steps: [{ file: '/home/ann/Downloads/a.log', action: 'Delete', description: 'delete', from: null, to: null, skipped: false }]
        }
      }
    }
  });
  const note = page.locator('[data-preview-hours]');
  await note.waitFor();
  const text = 'Now is outside this rule’s hours (00:00–06:00), so Run would handle nothing. The rule acts within those hours.';
  assert.equal(await note.innerText(), text);
  const run = page.getByRole('button', { name: 'Run', exact: true });
  assert.ok(await run.isDisabled());
  assert.equal(await run.getAttribute('title'), text);
  // The footer agrees with the note: a run now would handle nothing.
  assert.equal(await page.locator('[data-preview-count]').innerText(), 'Preview: 0 files would be handled');
  await page.screenshot({ path: path.join(shots, 'preview-outside-hours.png') });
});

test("editor preview: within the rule's hours Run is offered", async ({ page }) => {
  await page.clock.install({ time: new Date('2026-12-14T03:00:00') });
  await openEditor(page, {
    preview: true,
    rule: baseRule({ active_window: { start_min: 0, end_min: 360, days: [] } }),
    answers: {
      DryRun: {
        type: 'Plan',
        data: {
          capped: false,
          steps: [{ file: '/home/ann/Downloads/a.pdf', action: 'Move', description: 'move', from: null, to: null, skipped: false }]
        }
      }
    }
  });
  await page.locator('[data-preview-heading]').waitFor();
  assert.equal(await page.locator('[data-preview-hours]').count(), 0);
  assert.ok(await page.getByRole('button', { name: 'Run', exact: true }).isEnabled());
  assert.equal(await page.locator('[data-preview-count]').innerText(), 'Preview: 1 file would be handled');
});

// Overlaps of the shown toasts with the named buttons, as "toast × button".
const toastOverlaps = (page, names) =>
  page.evaluate((names) => {
    const buttons = [...document.querySelectorAll('button')].filter((b) => names.includes(b.textContent.trim()) && b.offsetParent);
    const out = [];
    for (const t of document.querySelectorAll('[data-testid="toast"]')) {
      const a = t.getBoundingClientRect();
      for (const b of buttons) {
        const r = b.getBoundingClientRect();
        if (a.left < r.right && r.left < a.right && a.top < r.bottom && r.top < a.bottom)
          out.push(`${t.innerText.trim()} × ${b.textContent.trim()}`);
      }
    }
    return out;
  }, names);

for (const viewport of [
  { width: 832, height: 565 },
  { width: 666, height: 452 },
  { width: 1280, height: 800 }
]) {
  test(`editor: toasts never cover the editor's own buttons (${viewport.width}×${viewport.height})`, async ({ page }) => {
    const plan = {
      type: 'Plan',
      data: {
        capped: false,
        steps: [{ file: '/home/ann/Downloads/a.pdf', action: 'Move', description: 'Move', from: null, to: null, skipped: false }]
      }
    };
    await openEditor(page, {
      viewport,
      rule: { ...baseRule(), id: '', name: '' },
      answers: { DryRun: plan, RunRuleNow: { type: 'RunStarted', data: { run_id: 'run-1' } } }
    });
    const editorButtons = ['Run now', 'Cancel', 'Save rule'];
    const say = (text, kind) => page.evaluate(([t, k]) => window.__toast(t, k), [text, kind]);
    await say('Moved 1 file with “Sort PDFs”');
    await say("Couldn't reach the engine: the socket refused the connection, so nothing was saved.", 'error');
    await page.getByTestId('toast').nth(1).waitFor();
    assert.deepEqual(await toastOverlaps(page, editorButtons), []);
    // In the preview, and once its Run has closed it, as after a run.
    await page.getByRole('button', { name: 'Run now' }).click();
    await page.locator('[data-preview-heading]').waitFor();
    assert.deepEqual(await toastOverlaps(page, ['Cancel', 'Run', 'Check specific files…']), []);
    await page.getByRole('button', { name: 'Run', exact: true }).click();
    await waitFor(async () => (await page.locator('[data-preview-dialog]').count()) === 0, 'preview closed');
    await say('Started “New rule”');
    assert.deepEqual(await toastOverlaps(page, editorButtons), []);
    if (viewport.width === 832) await page.screenshot({ path: path.join(shots, 'editor-toasts.png') });
  });
}

// Every interface language: one catalogue per language beside the English one.
const languageIds = fs
  .readdirSync(path.resolve(import.meta.dirname, '../../src/lib/i18n/messages'))
  .filter((f) => f.endsWith('.json'))
  .map((f) => f.replace(/\.json$/, ''));

test('editor: the action-type menu is as wide as its longest entry, in every language', async ({ page }) => {
  assert.equal(languageIds.length, 25);
  await openEditor(page, { rule: baseRule() });
  const squeezed = [];
  for (const id of languageIds) {
    await page.evaluate((id) => window.__setLanguage(id), id);
    await waitFor(() => page.evaluate((id) => document.documentElement.lang === id, id), id);
    await page.getByRole('tab').nth(2).click();
    await page.locator('[role="tabpanel"] button[aria-haspopup="listbox"]').first().click();
    const menu = page.locator('[role="tabpanel"] div[role="listbox"]').first();
    await menu.waitFor();
    const found = await menu.evaluate((m) => {
      const out = [];
      // An entry on more than one line is squeezed.
      for (const o of m.querySelectorAll('[role="option"] > span:first-child'))
        if (o.getClientRects().length > 1) out.push(o.textContent.trim());
      // The search field shows its whole placeholder.
      const field = m.querySelector('input');
      const cs = getComputedStyle(field);
      const ctx = document.createElement('canvas').getContext('2d');
      ctx.font = `${cs.fontWeight} ${cs.fontSize} ${cs.fontFamily}`;
      const inner = field.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
      if (ctx.measureText(field.placeholder).width > inner) out.push(`search field: ${field.placeholder}`);
      const r = m.getBoundingClientRect();
      if (r.left < 0 || r.right > document.documentElement.clientWidth) out.push('past the window');
      return out;
    });
    if (found.length) squeezed.push(`${id}: ${found.join(' | ')}`);
    if (id === 'en' || id === 'de') await page.screenshot({ path: path.join(shots, `editor-action-menu-${id}.png`) });
    await page.keyboard.press('Escape');
    await menu.waitFor({ state: 'detached' });
  }
  assert.deepEqual(squeezed, []);
  // At 150 % too (the page scales by its root font size).
  await page.evaluate(() => window.__setLanguage('en'));
  await waitFor(() => page.evaluate(() => document.documentElement.lang === 'en'), 'English');
  await page.evaluate(() => (document.documentElement.style.fontSize = '24px'));
  await page.locator('[role="tabpanel"] button[aria-haspopup="listbox"]').first().click();
  const menu = page.locator('[role="tabpanel"] div[role="listbox"]').first();
  await menu.waitFor();
  const lines = await menu.evaluate((m) =>
    [...m.querySelectorAll('[role="option"] > span:first-child')].map((o) => o.getClientRects().length)
  );
  assert.ok(
    lines.every((n) => n === 1),
    'one line each at 150 %'
  );
  await page.screenshot({ path: path.join(shots, 'editor-action-menu-150.png') });
});

// In the smallest window the fourth condition's type menu would open below
// the editor's scroll area and show only its search field: it opens where its
// entries can be seen, at 100 % and at 150 %, in English and German.
test('editor: the condition type menu of the fourth condition opens where its entries show, at 832×565', async ({ page }) => {
  const cond = { type: 'All', nodes: [{ type: 'FileType', any_of: ['jpg'], negate: false }] };
  for (const [locale, zoom, add] of [
    ['en', 1, '+ Condition'],
    ['de', 1, '+ Bedingung'],
    ['en', 1.5, '+ Condition'],
    ['de', 1.5, '+ Bedingung']
  ]) {
    await page.addInitScript((l) => localStorage.setItem('locale', l), locale);
    await openEditor(page, { rule: baseRule({ condition: cond }), viewport: { width: 832, height: 565 } });
    // The page's zoom, as the page shell applies it.
    await page.evaluate((z) => (document.documentElement.style.fontSize = `${16 * z}px`), zoom);
    await page.keyboard.press('Control+2');
    for (let i = 0; i < 3; i++) await page.getByRole('button', { name: add }).click();
    const pill = page.locator('[data-pill]').nth(3);
    await pill.scrollIntoViewIfNeeded();
    await pill.getByRole('button', { name: 'Name' }).click();
    const listbox = pill.locator('[role=listbox]').first();
    await listbox.waitFor();
    // Every entry in sight is hit where it stands: nothing clips it.
    const seen = await listbox.evaluate((box) => {
      const options = [...box.querySelectorAll('[role=option]')];
      return options.filter((o) => {
        const r = o.getBoundingClientRect();
        const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        return at && o.contains(at);
      }).length;
    });
    await page.screenshot({ path: path.join(shots, `editor-condition-menu-4th-${locale}-${zoom * 100}.png`) });
    assert.ok(seen >= 4, `${locale} at ${zoom}: ${seen} entries in sight`);
  }
});

// The editor's own words in German and Arabic: none of the English ones they
// once kept, on any tab, in any action's fields, in the operator menu, nor in
// the message a new Notify action starts with.
const catalogue = (id) => JSON.parse(fs.readFileSync(new URL(`../../src/lib/i18n/messages/${id}.json`, import.meta.url), 'utf8'));
const englishWords = [
  /\b(Sun|Mon|Tue|Wed|Thu|Fri|Sat)\b/,
  /overnight|Start time|End time/,
  /\b(is|is not|contains|starts with|ends with|matches pattern)\b|doesn't/,
  /Destination|New name|Link name|\bTitle\b|\bMessage\b|supports \{name\}|processed|receives|capture as/
];
for (const locale of ['de', 'ar']) {
  test(`editor: no English word of the editor's own in ${locale}, on any tab`, async ({ page }) => {
    const t = catalogue(locale);
    await page.addInitScript((l) => localStorage.setItem('locale', l), locale);
    const rule = baseRule({
      active_window: { start_min: 1320, end_min: 360, days: [1, 5] },
      condition: {
        type: 'All',
        nodes: [
          { type: 'FileType', any_of: ['pdf'], negate: false },
          { type: 'Text', target: 'Name', op: 'EndsWith', value: 'x', case_sensitive: false, negate: true, capture_as: null },
          { type: 'Text', target: 'Contents', op: 'Matches', value: '(\\d{4})', case_sensitive: false, negate: false, capture_as: 'm' }
        ]
      },
      actions: [
        { type: 'Place', folder: '/home/ann/Documents', name: null, keep_original: false, with_companions: [], conflict: 'rename' },
        { type: 'Place', folder: null, name: '{name}.{ext}', keep_original: false, with_companions: [], conflict: 'rename' },
        { type: 'Link', folder: '/home/ann/Links', name: null, symbolic: true, conflict: 'rename' },
        { type: 'Extract', to: null },
        { type: 'Notify', title: 'Quarrin', body: '{name}' }
      ]
    });
    const step = (from) => ({ file: 'example.pdf', action: 'Move', description: '', from, to: null, skipped: false });
    await openEditor(page, {
      rule,
      answers: {
        TraceRule: { type: 'Plan', data: { capped: false, steps: [step('example.pdf'), step('/home/ann/Documents/example.pdf')] } }
      }
    });
    const seen = [];
    const look = async (where) => {
      const texts = await page.locator('[data-rule-editor]').evaluate((root) => {
        const out = [root.innerText];
        for (const el of root.querySelectorAll('*'))
          for (const a of ['aria-label', 'placeholder', 'title']) if (el.getAttribute(a)) out.push(el.getAttribute(a));
        for (const el of document.querySelectorAll('[role="option"]')) out.push(el.textContent);
        return out;
      });
      for (const text of texts) for (const word of englishWords) if (word.test(text)) seen.push(`${where}: ${text.match(word)[0]}`);
      await page.screenshot({ path: path.join(shots, `editor-words-${locale}-${where.replace(/\W+/g, '-')}.png`) });
    };
    await page.locator('[data-overnight]').waitFor();
    await look('When');
    await page.keyboard.press('Control+2');
    await page.locator('#tabpanel-if').waitFor();
    await look('If');
    // The operator menu of the name condition, open.
    await page.locator('[data-pill="Name"] [aria-haspopup="listbox"]').nth(1).click();
    await page.getByRole('option').nth(9).waitFor();
    await look('If, operators');
    await page.keyboard.press('Escape');
    await page.keyboard.press('Control+3');
    await page.locator('[data-flow]').nth(1).waitFor();
    for (let i = 0; i < rule.actions.length; i++) {
      await page.locator(`[data-action-row="${i}"]`).click();
      await page.locator(`[data-action-row="${i}"][aria-pressed="true"]`).waitFor();
      await look(`Do, action ${i + 1}`);
    }
    await page.getByRole('button', { name: `+ ${t.editor.addAction}` }).click();
    await page.getByRole('option', { name: t.vocab.action.Notify, exact: true }).click();
    const body = page.locator('[data-action-editor="Notify"]').getByRole('textbox').nth(1);
    await body.waitFor();
    const message = await body.inputValue();
    await look('Do, new Notify');
    await page.keyboard.press('Control+4');
    await page.locator('#tabpanel-options').waitFor();
    await look('Options');
    assert.deepEqual(seen, []);
    assert.equal(message, t.editorWords.notifyBody, 'a new Notify action says its message in the language, {name} kept');
  });
}
