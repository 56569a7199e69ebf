// Browser tests of the rules list: groups, switches, renaming, deleting,
// reordering by drag and by keys, filters, failures, suggestions and templates.
import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from './harness.mjs';
import { testReal } from './realdaemon.mjs';
import { emit, open, requests, shots, waitFor } from './support.mjs';
import { ruleFixture } from '../fixtures/rule.mjs';

const rule = (id, patch = {}) => ruleFixture({ id, name: `Rule ${id}`, ...patch });

// A small stand-in for the background program's rule list: it answers and
// applies the rule requests, and fails the types listed in window.__failing.
function fakeDaemon(rules, suggestions = null) {
  return `(() => {
    window.__rules = ${JSON.stringify(rules)};
    window.__suggestions = ${JSON.stringify(suggestions)};
    window.__failing = {};
    window.__respond = (req) => {
      const fail = window.__failing[req.type];
      if (fail) return { type: 'Error', data: { message: fail } };
      const rs = window.__rules;
      switch (req.type) {
        case 'ListRules': {
          const answer = { type: 'Rules', data: JSON.parse(JSON.stringify(rs)) };
          return window.__listGate ? window.__listGate.then(() => answer) : answer;
        }
        case 'CreateRule': rs.push({ ...req.rule, id: req.rule.id || 'made-by-engine' }); return { type: 'Ok' };
        case 'SetRuleEnabled': rs.find((r) => r.id === req.id).enabled = req.enabled; return { type: 'Ok' };
        case 'UpdateRule': rs[rs.findIndex((r) => r.id === req.rule.id)] = req.rule; return { type: 'Ok' };
        case 'DeleteRule': window.__rules = rs.filter((r) => r.id !== req.id); return { type: 'Ok' };
        case 'ReorderRules': window.__rules = req.ids.map((id) => rs.find((r) => r.id === id)); return { type: 'Ok' };
        case 'AnalyzePatterns':
          if (window.__scanGate) return window.__scanGate.then(() => ({ type: 'Suggestions', data: window.__suggestions }));
          return { type: 'Suggestions', data: window.__suggestions };
      }
      return undefined;
    };
  })();`;
}

async function openRules(page, base, rules, { suggestions = null, storage = {}, bridge = {} } = {}) {
  await page.addInitScript(fakeDaemon(rules, suggestions));
  // Tall enough that a drag never has to leave the window.
  await page.setViewportSize({ width: 1000, height: 1200 });
  await open(page, base, { storage, bridge });
  await page.locator('[data-view="rules"]').waitFor();
  if (rules.length) await page.locator('[data-rule-id]').first().waitFor();
}

const order = (page) => page.$$eval('[data-rule-id]', (els) => els.map((e) => e.dataset.ruleId));
const sent = async (page, type) => (await requests(page, type)).map((c) => c.args.req);
// Requests that change something (the editor's trace of a sample file and its
// reading of the ignore patterns only read).
const readOnly = new Set(['Status', 'ListRules', 'TraceRule', 'GetIgnoreGlobs']);
const sentTypes = async (page) => (await requests(page)).map((c) => c.args.req.type).filter((t) => !readOnly.has(t));
const forget = (page) => page.evaluate(() => (window.__calls.length = 0));
const row = (page, id) => page.locator(`[data-rule-id="${id}"]`);
const handle = (page, id) => page.locator(`[data-handle="${id}"]`);
const toastTexts = (page) => page.getByTestId('toast').allInnerTexts();
const textOf = async (loc) => (await loc.textContent()).replace(/\s+/g, ' ').trim();
const settle = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 30))));

// Drags a rule's handle onto a target with the real mouse. The new-group zones
// appear once the drag is under way and move the rows, so the target's box is
// read only then. `where`: 'upper' or 'lower' half, or 'middle'.
async function drag(page, id, target, where = 'middle') {
  const h = await handle(page, id).boundingBox();
  await page.mouse.move(h.x + h.width / 2, h.y + h.height / 2);
  await page.mouse.down();
  await page.mouse.move(h.x + h.width / 2, h.y + h.height / 2 + 6, { steps: 3 });
  await page.locator('[data-zone]').first().waitFor();
  const box = await target.boundingBox();
  const y = where === 'upper' ? box.y + box.height * 0.25 : where === 'lower' ? box.y + box.height * 0.75 : box.y + box.height / 2;
  await page.mouse.move(box.x + Math.min(box.width / 2, 300), y, { steps: 6 });
  await page.mouse.move(box.x + Math.min(box.width / 2, 300) + 1, y, { steps: 1 });
  await page.mouse.up();
  await settle(page);
}

const grouped = () => [
  rule('a', { name: 'Photos', group: 'Media', condition: { type: 'All', nodes: [{ type: 'FileType', any_of: ['png'], negate: false }] } }),
  rule('b', { name: 'Songs', group: 'Media', triggers: ['Modified'] }),
  rule('c', { name: 'Invoices', enabled: false }),
  rule('d', { name: 'Backups', group: 'Archive', shadow: true })
];

// The name in the open rule editor's header field.
const editorName = (page) => page.locator('[data-rule-editor]').getByRole('textbox', { name: 'Rename rule' }).inputValue();

test('rules: groups, counts, sentences and the never-runs hint', async ({ page, base }) => {
  const catchAll = rule('x', { name: 'Catch all', condition: { type: 'All', nodes: [] } });
  await openRules(page, base, [catchAll, ...grouped()]);
  assert.equal(await page.getByTestId('rules-count').innerText(), '5 rule(s)');
  assert.deepEqual(await page.getByTestId('group-label').allInnerTexts(), ['Ungrouped', 'Media', 'Archive']);
  assert.deepEqual(await order(page), ['x', 'c', 'a', 'b', 'd']);
  // Groups gather rules out of their turn: each row says its place in the run order.
  assert.equal(
    await page.getByTestId('precedence').innerText(),
    'Rules run in the order of their numbers, across groups — the first match wins (unless a rule continues to others).'
  );
  assert.deepEqual(await page.getByTestId('run-order').allInnerTexts(), ['#1', '#4', '#2', '#3', '#5']);
  assert.equal(await row(page, 'c').getByTestId('run-order').getAttribute('title'), 'Place in the run order: 4');
  const sentence = row(page, 'b').getByTestId('rule-sentence');
  assert.equal(await textOf(sentence), "When a file is changed in Downloads, if it's a pdf file, move it to ~/Documents.");
  assert.deepEqual(await sentence.locator('.path-chip').allInnerTexts(), ['Downloads', '~/Documents']);
  assert.equal(
    await sentence.getAttribute('title'),
    "When a file is changed in Downloads, if it's a pdf file, move it to /home/ann/Documents."
  );
  // Every enabled rule below the catch-all in the same folder never runs; the disabled one is not marked.
  const marks = page.getByTestId('never-runs');
  assert.equal(await marks.count(), 3);
  assert.equal(await row(page, 'c').getByTestId('never-runs').count(), 0);
  assert.equal(
    await row(page, 'a').getByTestId('never-runs').getAttribute('title'),
    'Never runs — "Catch all" above it matches the same files and doesn\'t continue.'
  );
  assert.equal(await row(page, 'd').locator('.chip').innerText(), 'shadow');
  // Collapsing a group keeps its header and count and is remembered.
  const media = page.locator('[data-section="Media"]');
  assert.match(await media.locator('.section-head').innerText(), /Media\s*· 2/);
  await media.locator('button[aria-expanded]').click();
  // The group's rows follow its head in the list: folded, they leave the page.
  assert.equal(await page.locator('[data-section-of="Media"] [data-rule-id]').count(), 0);
  assert.deepEqual(await order(page), ['x', 'c', 'd']);
  assert.equal(await media.locator('button[aria-expanded]').getAttribute('aria-expanded'), 'false');
  assert.equal(await page.evaluate(() => localStorage.getItem('quarrin.collapsedGroups')), '["Media"]');
});

test('rules: the list marks every rule that can never run, with the reason', async ({ page, base }) => {
  const pdfs = (id, name, patch = {}) =>
    rule(id, { name, condition: { type: 'All', nodes: [{ type: 'FileType', any_of: ['pdf', 'docx'], negate: false }] }, ...patch });
  await openRules(page, base, [
    pdfs('first', 'Documents first'),
    // Stored with a trailing slash: still the folder of the rule above.
    pdfs('later', 'PDFs later', { watch: { folders: ['/home/ann/Downloads/'], recursive: false } }),
    rule('nowhere', { name: 'Nowhere', watch: { folders: [''], recursive: false } }),
    rule('elsewhere', { name: 'Elsewhere', watch: { folders: ['/srv/in'], recursive: false } })
  ]);
  const mark = (id) => row(page, id).getByTestId('never-runs');
  await mark('nowhere').waitFor();
  assert.equal(await mark('nowhere').getAttribute('data-reason'), 'noFolder');
  assert.equal(await mark('nowhere').innerText(), 'never runs');
  assert.equal(
    await mark('nowhere').getAttribute('title'),
    'Never runs — it has no folder to watch. Edit the rule and add one under “Watch folders”.'
  );
  assert.equal(await mark('later').getAttribute('data-reason'), 'taken');
  assert.equal(
    await mark('later').getAttribute('title'),
    'Never runs — "Documents first" above it matches the same files and doesn\'t continue.'
  );
  assert.equal(await mark('first').count(), 0);
  assert.equal(await mark('elsewhere').count(), 0);
  await page.screenshot({ path: path.join(shots, 'rules-never-run-marks.png') });
});

test('rules: a list without named groups is flat, and an empty group counts as none', async ({ page, base }) => {
  await openRules(page, base, [rule('a', { group: '' }), rule('b')]);
  assert.equal(await page.locator('[data-section]').count(), 0);
  assert.deepEqual(await order(page), ['a', 'b']);
});

test('rules: switch, rename and delete send exactly their requests', async ({ page, base }) => {
  await openRules(page, base, grouped());
  await forget(page);
  await row(page, 'b').getByRole('button', { name: 'Toggle rule' }).click();
  await waitFor(async () => (await sent(page, 'SetRuleEnabled')).length === 1, 'SetRuleEnabled');
  assert.deepEqual(await sent(page, 'SetRuleEnabled'), [{ type: 'SetRuleEnabled', id: 'b', enabled: false }]);
  // The switch follows the daemon's answer, not a local guess.
  assert.equal(await row(page, 'b').getByRole('button', { name: 'Toggle rule' }).getAttribute('aria-pressed'), 'true');
  await emit(page, 'daemon-event', { type: 'RulesChanged' });
  await waitFor(
    async () => (await row(page, 'b').getByRole('button', { name: 'Toggle rule' }).getAttribute('aria-pressed')) === 'false',
    'switch off'
  );

  // Rename by click: the field takes focus with the text selected; Enter commits.
  await forget(page);
  await row(page, 'a').getByTestId('rule-name').click();
  const field = row(page, 'a').getByRole('textbox', { name: 'Rename rule' });
  assert.equal(
    await field.evaluate((el) => document.activeElement === el && el.selectionStart === 0 && el.selectionEnd === el.value.length),
    true
  );
  await page.keyboard.type('  Pictures  ');
  await page.keyboard.press('Enter');
  await waitFor(async () => (await sent(page, 'UpdateRule')).length === 1, 'UpdateRule');
  const expected = { ...grouped()[0], name: 'Pictures' };
  assert.deepEqual(await sent(page, 'UpdateRule'), [{ type: 'UpdateRule', rule: expected }]);
  assert.equal(await sentTypes(page).then((t) => t.join()), 'UpdateRule');
  // No editor opened by that click.
  assert.equal(await page.locator('[data-rule-editor]').count(), 0);

  // Blank, unchanged-after-trimming and Escape send nothing; F2 starts a rename too.
  await forget(page);
  await row(page, 'b').getByTestId('rule-name').focus();
  await page.keyboard.press('F2');
  await page.keyboard.press('Control+A');
  await page.keyboard.type('   ');
  await page.keyboard.press('Enter');
  await row(page, 'b').getByTestId('rule-name').click();
  await page.keyboard.press('End');
  await page.keyboard.type('  ');
  await row(page, 'c').getByTestId('rule-name').click(); // leaving the field commits
  await page.keyboard.type('Zzz');
  await page.keyboard.press('Escape');
  await settle(page);
  assert.deepEqual(await sentTypes(page), []);
  assert.equal(await row(page, 'c').getByTestId('rule-name').innerText(), 'Invoices');

  // Delete asks first; Cancel sends nothing, Delete sends DeleteRule.
  await row(page, 'c').hover();
  await row(page, 'c').getByRole('button', { name: 'Delete' }).click();
  const dialog = page.getByRole('dialog', { name: "Delete this rule? This can't be undone." });
  await dialog.waitFor();
  assert.match(await dialog.innerText(), /Invoices/);
  assert.match(await dialog.innerText(), /When a file is added in Downloads, if it's a pdf file, move it to \/home\/ann\/Documents\./);
  await dialog.getByRole('button', { name: 'Cancel' }).click();
  assert.equal(await dialog.count(), 0);
  await row(page, 'c').hover();
  await row(page, 'c').getByRole('button', { name: 'Delete' }).click();
  await page.keyboard.press('Escape');
  assert.equal(await dialog.count(), 0);
  assert.deepEqual(await sentTypes(page), []);
  await row(page, 'c').hover();
  await row(page, 'c').getByRole('button', { name: 'Delete' }).click();
  await dialog.getByRole('button', { name: 'Delete' }).click();
  await waitFor(async () => (await sent(page, 'DeleteRule')).length === 1, 'DeleteRule');
  assert.deepEqual(await sent(page, 'DeleteRule'), [{ type: 'DeleteRule', id: 'c' }]);
});

test('rules: F2 on a focused line renames, and the line keeps the focus after; dialogs start and end on their opener', async ({
  page,
  base
}) => {
  await openRules(page, base, grouped());
  const line = (id) => row(page, id).locator('xpath=ancestor::*[@role="listitem"][1]');
  const lineHasFocus = (id) => line(id).evaluate((el) => document.activeElement === el);
  await line('a').focus();
  await forget(page);
  // F2 on the line itself, not only on the name four arrows away.
  await page.keyboard.press('F2');
  const field = row(page, 'a').getByRole('textbox', { name: 'Rename rule' });
  assert.equal(await field.evaluate((el) => document.activeElement === el), true);
  await page.keyboard.type('Pictures');
  await page.keyboard.press('Enter');
  await waitFor(async () => (await sent(page, 'UpdateRule')).length === 1, 'UpdateRule');
  assert.equal((await sent(page, 'UpdateRule'))[0].rule.name, 'Pictures');
  await waitFor(() => lineHasFocus('a'), 'the line focused after Enter');
  // Still there after the daemon's reload, and the arrows go on from it.
  await emit(page, 'daemon-event', { type: 'RulesChanged' });
  await settle(page);
  assert.equal(await lineHasFocus('a'), true);
  await page.keyboard.press('F2');
  await page.keyboard.press('Escape');
  await waitFor(() => lineHasFocus('a'), 'the line focused after Escape');
  // A group's head: F2 renames the group.
  const head = page.locator('[role="listitem"]').filter({ has: page.locator('[data-section="Media"]') });
  await head.focus();
  await page.keyboard.press('F2');
  assert.equal(await page.getByRole('textbox', { name: 'Group name' }).evaluate((el) => document.activeElement === el), true);
  await page.keyboard.press('Escape');
  await waitFor(() => head.evaluate((el) => document.activeElement === el), 'the head focused after Escape');

  // The delete question starts on Cancel, a keyboard user's safe answer, and gives the focus back.
  await line('b').focus();
  for (let i = 0; i < 10 && (await page.evaluate(() => document.activeElement?.textContent?.trim())) !== 'Delete'; i++)
    await page.keyboard.press('ArrowRight');
  assert.equal(await page.evaluate(() => document.activeElement?.textContent?.trim()), 'Delete');
  await page.keyboard.press('Enter');
  const dialog = page.getByRole('dialog', { name: "Delete this rule? This can't be undone." });
  await dialog.waitFor();
  assert.equal(await page.evaluate(() => document.activeElement?.textContent?.trim()), 'Cancel');
  for (const key of ['Shift+Tab', 'Shift+Tab', 'Tab', 'Tab', 'Tab']) {
    await page.keyboard.press(key);
    assert.equal(await dialog.evaluate((d) => d.contains(document.activeElement)), true, `focus left the dialog on ${key}`);
  }
  await page.keyboard.press('Escape');
  assert.equal(await dialog.count(), 0);
  assert.equal(await page.evaluate(() => document.activeElement?.textContent?.trim()), 'Delete');
  assert.equal(await row(page, 'b').evaluate((r) => r.contains(document.activeElement)), true);
});

test('rules: dragging reorders the full list and changes groups', async ({ page, base }) => {
  const rules = [rule('a', { group: 'G' }), rule('b', { group: 'G' }), rule('c', { group: 'G' }), rule('d', { group: 'H' })];
  await openRules(page, base, rules);
  await forget(page);
  // Onto the lower half of the row just above, or the upper half of its successor: nothing.
  await drag(page, 'b', row(page, 'a'), 'lower');
  await drag(page, 'b', row(page, 'c'), 'upper');
  assert.deepEqual(await sentTypes(page), []);
  assert.equal(await page.locator('[data-zone]').count(), 0);

  // Below c in the same group: only the new order.
  await drag(page, 'a', row(page, 'c'), 'lower');
  await waitFor(async () => (await sent(page, 'ReorderRules')).length === 1, 'ReorderRules');
  assert.deepEqual(await sent(page, 'ReorderRules'), [{ type: 'ReorderRules', ids: ['b', 'c', 'a', 'd'] }]);
  assert.deepEqual(await sentTypes(page), ['ReorderRules']);
  assert.deepEqual(await order(page), ['b', 'c', 'a', 'd']);

  // Onto the upper half of the next group's first row: the same place, another group.
  await forget(page);
  await drag(page, 'a', row(page, 'd'), 'upper');
  await waitFor(async () => (await sent(page, 'ReorderRules')).length === 1, 'ReorderRules 2');
  assert.deepEqual(await sentTypes(page), ['UpdateRule', 'ReorderRules']);
  assert.deepEqual((await sent(page, 'UpdateRule'))[0].rule, { ...rules[0], group: 'H' });
  assert.deepEqual((await sent(page, 'ReorderRules'))[0].ids, ['b', 'c', 'a', 'd']);
  assert.deepEqual(await page.locator('[data-section-of="H"] [data-rule-id]').evaluateAll((els) => els.map((e) => e.dataset.ruleId)), [
    'a',
    'd'
  ]);

  // A drop on a section's header moves the rule into that group in place.
  await forget(page);
  await drag(page, 'd', page.locator('[data-section="G"] .section-head'));
  await waitFor(async () => (await sent(page, 'ReorderRules')).length === 1, 'ReorderRules 3');
  assert.deepEqual(await sentTypes(page), ['UpdateRule', 'ReorderRules']);
  assert.equal((await sent(page, 'UpdateRule'))[0].rule.group, 'G');
  assert.deepEqual((await sent(page, 'ReorderRules'))[0].ids, ['b', 'c', 'a', 'd']);
});

test('rules: with a filter active a drag sends every rule in the new full order', async ({ page, base }) => {
  const rules = [
    rule('a', { name: 'keep one' }),
    rule('b', { name: 'hidden' }),
    rule('c', { name: 'keep two' }),
    rule('d', { name: 'hidden too' })
  ];
  await openRules(page, base, rules);
  await page.getByRole('searchbox', { name: 'Search rules…' }).fill('keep');
  assert.deepEqual(await order(page), ['a', 'c']);
  await forget(page);
  await drag(page, 'a', row(page, 'c'), 'lower');
  await waitFor(async () => (await sent(page, 'ReorderRules')).length === 1, 'ReorderRules');
  assert.deepEqual((await sent(page, 'ReorderRules'))[0].ids, ['b', 'c', 'a', 'd']);
});

test('rules: arrow keys on a handle move the rule and keep the focus', async ({ page, base }) => {
  await openRules(page, base, [rule('a'), rule('b'), rule('c')]);
  await forget(page);
  await handle(page, 'a').focus();
  await page.keyboard.press('ArrowUp');
  await settle(page);
  assert.deepEqual(await sentTypes(page), []);
  await page.keyboard.press('ArrowDown');
  await waitFor(async () => (await sent(page, 'ReorderRules')).length === 1, 'ReorderRules');
  assert.deepEqual(await order(page), ['b', 'a', 'c']);
  assert.equal(await page.evaluate(() => document.activeElement?.dataset.handle), 'a');
  await page.keyboard.press('ArrowDown');
  await waitFor(async () => (await sent(page, 'ReorderRules')).length === 2, 'second');
  // On the last rule ArrowDown sends the unchanged order.
  await page.keyboard.press('ArrowDown');
  await waitFor(async () => (await sent(page, 'ReorderRules')).length === 3, 'third');
  assert.deepEqual(
    (await sent(page, 'ReorderRules')).map((r) => r.ids),
    [
      ['b', 'a', 'c'],
      ['b', 'c', 'a'],
      ['b', 'c', 'a']
    ]
  );
  await page.keyboard.press('ArrowUp');
  await waitFor(async () => (await sent(page, 'ReorderRules')).length === 4, 'fourth');
  assert.deepEqual((await sent(page, 'ReorderRules'))[3].ids, ['b', 'a', 'c']);
  assert.deepEqual(await sentTypes(page), ['ReorderRules', 'ReorderRules', 'ReorderRules', 'ReorderRules']);
});

test('rules: the focus stays with its rule when a reload moves the rule', async ({ page, base }) => {
  await openRules(
    page,
    base,
    ['a', 'b', 'c', 'd', 'e'].map((id) => rule(id))
  );
  const where = () =>
    page.evaluate(() => {
      const el = document.activeElement;
      const line = el?.closest('[role="listitem"]');
      return {
        rule: line?.querySelector('[data-rule-id]')?.dataset.ruleId,
        row: el === line,
        label: el?.getAttribute('aria-label'),
        tab: line?.tabIndex
      };
    });
  // The row itself, then a control inside it (reached by the side arrows).
  for (const [ids, inside] of [
    [['c', 'd', 'b', 'a', 'e'], false],
    [['b', 'e', 'a', 'c', 'd'], true]
  ]) {
    await page.locator('[role="listitem"]', { has: row(page, 'b') }).focus();
    if (inside) {
      await page.keyboard.press('ArrowRight');
      await page.keyboard.press('ArrowRight');
    }
    const before = await where();
    assert.equal(before.rule, 'b');
    await page.evaluate((want) => (window.__rules = want.map((id) => window.__rules.find((r) => r.id === id))), ids);
    await emit(page, 'daemon-event', { type: 'RulesChanged' });
    await waitFor(async () => (await order(page)).join() === ids.join(), 'the new order');
    await settle(page);
    assert.deepEqual(await where(), { ...before, tab: inside ? before.tab : 0 }, ids.join());
  }
});

test('rules: a drop on a new-group zone asks for the group name', async ({ page, base }) => {
  const rules = [rule('a'), rule('b'), rule('c')];
  await openRules(page, base, rules);
  await forget(page);
  await drag(page, 'c', page.locator('[data-zone="0"]'));
  await waitFor(async () => (await sent(page, 'ReorderRules')).length === 1, 'ReorderRules');
  assert.deepEqual(await sentTypes(page), ['UpdateRule', 'ReorderRules']);
  assert.equal((await sent(page, 'UpdateRule'))[0].rule.group, '');
  assert.deepEqual((await sent(page, 'ReorderRules'))[0].ids, ['c', 'a', 'b']);
  const name = page.getByRole('textbox', { name: 'New group…' });
  await name.waitFor();
  assert.equal(await name.evaluate((el) => document.activeElement === el), true);
  // A reload meanwhile keeps the name field.
  await emit(page, 'daemon-event', { type: 'RulesChanged' });
  await settle(page);
  await name.fill('  Work ');
  await page.keyboard.press('Enter');
  await waitFor(async () => (await sent(page, 'UpdateRule')).length === 2, 'second UpdateRule');
  assert.deepEqual((await sent(page, 'UpdateRule'))[1].rule, { ...rules[2], group: 'Work' });
  await page.locator('[data-section="Work"]').waitFor();

  // Escape gives the rule back its previous group.
  await forget(page);
  await drag(page, 'a', page.locator('[data-zone]').last());
  await name.waitFor();
  await page.keyboard.type('Nope');
  await page.keyboard.press('Escape');
  await waitFor(async () => (await sent(page, 'UpdateRule')).length === 2, 'restore');
  assert.deepEqual(
    (await sent(page, 'UpdateRule')).map((r) => r.rule.group),
    ['', null]
  );
});

test('rules: renaming and deleting groups', async ({ page, base }) => {
  const rules = [rule('a', { group: 'Media' }), rule('b', { group: 'Docs' }), rule('c', { group: 'Media' })];
  await openRules(page, base, rules);
  await forget(page);
  const media = page.locator('[data-section="Media"]');
  await media.getByTestId('group-label').click();
  const field = media.getByRole('textbox', { name: 'Group name' });
  assert.equal(await field.inputValue(), 'Media');
  await page.keyboard.press('Escape');
  assert.deepEqual(await sentTypes(page), []);
  // Renaming onto another group's name merges them, one UpdateRule per rule in list order.
  await media.getByTestId('group-label').focus();
  await page.keyboard.press('F2');
  await field.fill('Docs');
  await page.keyboard.press('Enter');
  await waitFor(async () => (await sent(page, 'UpdateRule')).length === 2, 'two updates');
  assert.deepEqual(
    (await sent(page, 'UpdateRule')).map((r) => [r.rule.id, r.rule.group]),
    [
      ['a', 'Docs'],
      ['c', 'Docs']
    ]
  );
  assert.equal(await page.locator('[data-section]').count(), 1);
  await forget(page);
  await page.getByRole('button', { name: 'Delete group' }).click();
  await waitFor(async () => (await sent(page, 'UpdateRule')).length === 3, 'three updates');
  assert.deepEqual(
    (await sent(page, 'UpdateRule')).map((r) => [r.rule.id, r.rule.group]),
    [
      ['a', null],
      ['b', null],
      ['c', null]
    ]
  );
  assert.deepEqual(await order(page), ['a', 'b', 'c']);
  assert.equal(await page.locator('[data-section]').count(), 0);
});

test('rules: search and filters', async ({ page, base }) => {
  const rules = [
    ...grouped(),
    rule('e', {
      name: 'Videos',
      watch: { folders: ['/srv/Movies'], recursive: false },
      condition: { type: 'FileType', any_of: ['mkv'], negate: false }
    })
  ];
  await openRules(page, base, rules);
  const search = page.getByRole('searchbox', { name: 'Search rules…' });
  for (const [text, want] of [
    ['IMAGES', ['a']],
    ['{photos}', ['a']],
    ['movies', ['e']],
    ['video', ['e']],
    ['songs', ['b']]
  ]) {
    await search.fill(text);
    assert.deepEqual(await order(page), want, text);
  }
  assert.equal(await page.getByTestId('rules-count').innerText(), '1 of 5 rules');
  assert.equal(await page.getByTestId('precedence').count(), 0);
  assert.equal(await page.getByTestId('filter-count').innerText(), '1');
  await search.fill('');
  await page.getByRole('button', { name: 'Filters' }).click();
  const panel = page.getByTestId('filter-panel');
  assert.deepEqual(await panel.getByRole('group', { name: 'Has action' }).getByRole('button').allInnerTexts(), [
    'Move to',
    'Copy to',
    'Rename',
    'Create link in',
    'Move to Trash',
    'Create folder',
    'Remove empty folders',
    'Extract archive',
    'Convert image to',
    'Copy to clipboard',
    'Run',
    'Add tags',
    'Notify'
  ]);
  await panel.getByRole('button', { name: 'A file is changed' }).click();
  assert.equal(await panel.getByRole('button', { name: 'A file is changed' }).getAttribute('aria-pressed'), 'true');
  assert.deepEqual(await order(page), ['b']);
  await panel.getByRole('button', { name: 'A file is changed' }).click();
  await panel.getByRole('button', { name: 'Disabled' }).click();
  assert.deepEqual(await order(page), ['c']);
  await panel.getByRole('button', { name: 'All' }).click();
  await panel.getByRole('textbox').fill('.PNG');
  await page.keyboard.press('Enter');
  assert.deepEqual(await order(page), ['a']);
  await panel.getByRole('button', { name: 'Move to Trash' }).click();
  assert.equal(await page.getByTestId('filter-count').innerText(), '2');
  assert.equal(await page.getByText('No rules match your filters.').count(), 1);
  await page.locator('[data-view="rules"] .link').click();
  assert.deepEqual(await order(page), ['a', 'b', 'c', 'e', 'd']);
  assert.equal(await page.getByTestId('filter-count').count(), 0);
  assert.equal(await page.getByRole('button', { name: 'Clear' }).count(), 0);
});

test('rules: a search for a file type finds the rules acting on it, and the count says how many of all', async ({ page, base }) => {
  const types = (...any_of) => ({ type: 'All', nodes: [{ type: 'FileType', any_of, negate: false }] });
  const rules = [
    rule('pdf', { name: 'PDFs', condition: types('pdf') }),
    rule('office', { name: 'Office files', condition: types('txt', 'docx', 'csv', 'xlsx') }),
    rule('group', { name: 'All documents', condition: types('{documents}') }),
    rule('png', { name: 'Pictures', condition: types('png') })
  ];
  await openRules(page, base, rules);
  const search = page.getByRole('searchbox', { name: 'Search rules…' });
  await search.fill('pdf');
  await waitFor(async () => (await order(page)).length === 2, 'the search');
  assert.deepEqual(await order(page), ['pdf', 'group']);
  assert.equal(await page.getByTestId('rules-count').innerText(), '2 of 4 rules');
  await search.fill('xlsx');
  await waitFor(async () => (await order(page)).join() === 'office,group', 'xlsx');
  await search.fill('Pictures');
  await waitFor(async () => (await order(page)).join() === 'png', 'by name');
  assert.equal(await page.getByTestId('rules-count').innerText(), '1 of 4 rules');
  await search.fill('');
  await waitFor(async () => (await page.getByTestId('rules-count').innerText()) === '4 rule(s)', 'all again');
});

test('rules: a refused change is shown and the list goes back to the daemon', async ({ page, base }) => {
  const rules = [rule('a', { group: 'G' }), rule('b', { group: 'G' }), rule('c', { group: 'H' })];
  await openRules(page, base, rules);
  // A refused reorder puts the daemon's order back, even with the daemon then unreachable.
  await page.evaluate(() => {
    window.__failing.ReorderRules = 'disk full';
    window.__failing.ListRules = 'could not reach daemon';
  });
  await handle(page, 'a').focus();
  await page.keyboard.press('ArrowDown');
  await waitFor(async () => (await toastTexts(page)).length === 1, 'toast');
  assert.deepEqual(await toastTexts(page), ["Couldn't save the change: disk full"]);
  await waitFor(async () => (await order(page)).join() === 'a,b,c', 'order restored');

  // A refused group move: the rule goes back to its group.
  await page.evaluate(() => {
    window.__failing = { UpdateRule: 'rule not found' };
  });
  await drag(page, 'a', row(page, 'c'), 'lower');
  await waitFor(async () => (await toastTexts(page)).includes("Couldn't save the change: rule not found"), 'toast 2');
  await waitFor(async () => (await page.locator('[data-section-of="G"] [data-rule-id]').count()) === 2, 'back in G');
  assert.deepEqual(await order(page), ['a', 'b', 'c']);
  // The reorder was never sent after the refused group change.
  assert.equal((await sent(page, 'ReorderRules')).length, 1);

  // A refused rename shows the old name again.
  await row(page, 'b').getByTestId('rule-name').click();
  await page.keyboard.type('New name');
  await page.keyboard.press('Enter');
  await waitFor(async () => (await row(page, 'b').getByTestId('rule-name').innerText()) === 'Rule b', 'name restored');
  // A refused switch and delete are reported too.
  await page.evaluate(() => {
    window.__failing = { SetRuleEnabled: 'settings are read-only', DeleteRule: 'busy' };
  });
  await row(page, 'c').getByRole('button', { name: 'Toggle rule' }).click();
  await waitFor(async () => (await toastTexts(page)).includes("Couldn't save the change: settings are read-only"), 'toast 3');
  await row(page, 'c').hover();
  await row(page, 'c').getByRole('button', { name: 'Delete' }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Delete' }).click();
  await waitFor(async () => (await toastTexts(page)).includes("Couldn't save the change: busy"), 'toast 4');
  assert.deepEqual(await order(page), ['a', 'b', 'c']);
  assert.equal(await row(page, 'c').getByRole('button', { name: 'Toggle rule' }).getAttribute('aria-pressed'), 'true');
});

test('rules: a list answer that predates a move never puts the old order back', async ({ page, base }) => {
  await openRules(page, base, [rule('a'), rule('b'), rule('c')]);
  await page.evaluate(() => {
    window.__listGate = new Promise((r) => (window.__openList = r));
  });
  const lists = async () => (await requests(page, 'ListRules')).length;
  const before = await lists();
  await emit(page, 'daemon-event', { type: 'RulesChanged' });
  await waitFor(async () => (await lists()) === before + 1, 'slow reload asked');
  await handle(page, 'a').focus();
  await page.keyboard.press('ArrowDown');
  await waitFor(async () => (await sent(page, 'ReorderRules')).length === 1, 'ReorderRules');
  // The slow answer carries the old order; the list asks again once the move is through.
  await page.evaluate(() => {
    window.__listGate = null;
    window.__openList();
  });
  await waitFor(async () => (await lists()) === before + 2, 'asked again');
  await settle(page);
  assert.deepEqual(await order(page), ['b', 'a', 'c']);
});

test('rules: reloads on RulesChanged and on reconnection end a rename unsaved', async ({ page, base }) => {
  await openRules(page, base, [rule('a'), rule('b')]);
  const lists = async () => (await requests(page, 'ListRules')).length;
  // The reload on the connection told as the page becomes ready is done first.
  await waitFor(() => page.evaluate(() => window.__readyCalls > 0), 'the page to listen');
  let before = -1;
  await waitFor(async () => {
    const n = await lists();
    await settle(page);
    await settle(page);
    if (n === (await lists())) before = n;
    return before >= 0;
  }, 'the list loads to end');
  await row(page, 'a').getByTestId('rule-name').click();
  await page.keyboard.type('Half typed');
  await page.evaluate(() => window.__rules.push({ ...window.__rules[0], id: 'n', name: 'Added elsewhere' }));
  await emit(page, 'daemon-event', { type: 'RulesChanged' });
  await row(page, 'n').waitFor();
  assert.equal(await lists(), before + 1);
  assert.equal(await page.getByRole('textbox', { name: 'Rename rule' }).count(), 0);
  assert.equal(await row(page, 'a').getByTestId('rule-name').innerText(), 'Rule a');
  assert.equal((await sent(page, 'UpdateRule')).length, 0);
  const statuses = (await requests(page, 'Status')).length;
  await emit(page, 'daemon-event', { type: 'Acted', data: { rule_name: 'x', file: 'y', ok: true, simulated: false, batch_id: '' } });
  // The status the event asks for is in before the connection goes: an
  // answer after it would be the engine back.
  await waitFor(async () => (await requests(page, 'Status')).length > statuses, 'the status after the event');
  await settle(page);
  await emit(page, 'daemon-connection', false);
  await settle(page);
  assert.equal(await lists(), before + 1);
  await emit(page, 'daemon-connection', true);
  await waitFor(async () => (await lists()) === before + 2, 'reload on reconnection');
  assert.equal(await page.getByTestId('rules-count').innerText(), '3 rule(s)');
});

test('rules: an unreachable daemon at start never shows the empty state, and the list once it comes back', async ({ page, base }) => {
  await page.addInitScript(fakeDaemon([]));
  await open(page, base, { bridge: { failRequests: ['ListRules'] } });
  // The rules cannot be read: no invitation to start over, no endless Loading….
  await page.getByTestId('rules-unavailable').waitFor();
  assert.equal(await page.getByText("Your rules can't be shown right now.").count(), 1);
  assert.equal(await page.getByText('No rules yet.').count(), 0);
  assert.equal(await page.getByText('Loading…').count(), 0);
  assert.equal(await page.getByRole('searchbox').count(), 0);
  // New rules can still be started from the header.
  await page.getByRole('button', { name: 'New rule' }).last().click();
  const editor = page.locator('[data-rule-editor]');
  await editor.waitFor();
  assert.equal(await editorName(page), '');
  await editor.getByRole('button', { name: 'Cancel' }).click();
  assert.equal(await editor.count(), 0);
  // Back: an empty list now is the user's, and says so.
  await page.evaluate(() => (window.__fakeCfg.failRequests = []));
  await emit(page, 'daemon-connection', true);
  await page.getByText('No rules yet.').waitFor();
  assert.equal(await page.getByTestId('rules-unavailable').count(), 0);
  await page.getByRole('button', { name: 'Browse the Gallery' }).click();
  await page.locator('[data-view="gallery"]').waitFor();
});

// The page can find the engine back before the desktop program's stream is
// open again (an event's status answer turns the chip green): the list that
// could not be read loads then too, not only on the next connection event.
test('rules: a list that could not be read loads once the page finds the engine back by itself', async ({ page, base }) => {
  await page.addInitScript(fakeDaemon([rule('a')]));
  await open(page, base, { bridge: { failRequests: ['ListRules', 'Status'] } });
  await page.getByTestId('rules-unavailable').waitFor();
  await emit(page, 'daemon-connection', false);
  await page.evaluate(() => (window.__fakeCfg.failRequests = []));
  await emit(page, 'daemon-event', { type: 'StatusChanged' });
  await row(page, 'a').waitFor();
  assert.equal(await page.getByTestId('rules-unavailable').count(), 0);
});

test('rules: the editor and the preview open with the rule', async ({ page, base }) => {
  await openRules(page, base, grouped());
  await row(page, 'b')
    .locator('.main')
    .click({ position: { x: 5, y: 30 } });
  const editor = page.locator('[data-rule-editor]');
  await editor.waitFor();
  assert.equal(await editorName(page), 'Songs');
  // The group field offers the groups the list uses.
  await page.keyboard.press('Control+4');
  await editor.getByPlaceholder('(none)').fill('');
  assert.deepEqual(await page.getByRole('option').allInnerTexts(), ['Media', 'Archive']);
  await page.keyboard.press('Escape');
  const lists = (await requests(page, 'ListRules')).length;
  await editor.getByRole('button', { name: 'Save rule' }).click();
  await waitFor(async () => (await editor.count()) === 0, 'the editor closing after the save');
  await waitFor(async () => (await requests(page, 'ListRules')).length === lists + 1, 'reload after save');
  // Enter on a row and the Edit button open it too.
  await row(page, 'c').locator('.main').focus();
  await page.keyboard.press('Enter');
  await editor.waitFor();
  assert.equal(await editorName(page), 'Invoices');
  await page.keyboard.press('Escape');
  await waitFor(async () => (await editor.count()) === 0, 'Escape closing the unchanged editor');
  await row(page, 'd').hover();
  await row(page, 'd').getByRole('button', { name: 'Edit' }).click();
  await editor.waitFor();
  assert.equal(await editorName(page), 'Backups');
  await editor.getByRole('button', { name: 'Cancel' }).click();
  // The header's New rule opens a blank rule.
  await page.getByRole('button', { name: 'New rule' }).click();
  await editor.waitFor();
  assert.equal(await editorName(page), '');
  await page.keyboard.press('Escape');
  await waitFor(async () => (await editor.count()) === 0, 'Escape closing the untouched new rule');
  // Run opens the preview while connected and is disabled while not.
  await row(page, 'a').hover();
  const run = row(page, 'a').getByRole('button', { name: 'Run' });
  assert.equal(await run.getAttribute('title'), 'Shows a preview first — nothing changes until you confirm.');
  await run.click();
  const preview = page.locator('[data-preview-dialog]');
  assert.equal(await preview.locator('h2').innerText(), 'Photos');
  await page.keyboard.press('Escape');
  await emit(page, 'daemon-connection', false);
  await waitFor(() => run.isDisabled(), 'Run disabled');
  assert.equal(await run.getAttribute('title'), 'Daemon offline');
  assert.equal(await page.getByRole('button', { name: 'Find rule suggestions' }).isDisabled(), true);
});

// The engine answers before the desktop program holds its event stream (a
// window started with the engine, say): Run waits for the stream, so the end
// of the run it starts is told.
test('rules: Run is offered once the engine’s events reach the page, and its end is told', async ({ page, base }) => {
  await openRules(page, base, grouped(), {
    bridge: {
      connection: false,
      responses: {
        DryRun: {
          type: 'Plan',
          data: {
            steps: [
              { file: '/home/ann/Downloads/a.png', action: 'Move', description: 'Move to ~/Pictures', skipped: false, from: null },
              { file: '/home/ann/Downloads/b.png', action: 'Move', description: 'Move to ~/Pictures', skipped: false, from: null }
            ],
            capped: false
          }
        },
        RunRuleNow: { type: 'RunStarted', data: { run_id: 'run-1' } }
      }
    }
  });
  const run = row(page, 'a').getByRole('button', { name: 'Run' });
  await row(page, 'a').hover();
  // The list shows and the engine answers, but its events do not flow yet.
  await waitFor(async () => (await requests(page, 'Status')).length > 0, 'the status asked');
  assert.equal(await run.isDisabled(), true);
  assert.equal(await row(page, 'a').getByRole('button', { name: 'Toggle rule' }).isDisabled(), true);
  await emit(page, 'daemon-connection', true);
  await waitFor(() => run.isEnabled(), 'Run offered');
  await run.click();
  const preview = page.getByRole('dialog').filter({ has: page.locator('[data-preview-count]') });
  await preview.locator('[data-preview-count]').getByText('Preview: 2 files would be handled').waitFor();
  await preview.getByRole('button', { name: 'Run', exact: true }).click();
  await waitFor(async () => (await requests(page, 'RunRuleNow')).length === 1, 'the run asked for');
  await emit(page, 'daemon-event', { type: 'RunStarted', data: { run_id: 'run-1', rule_name: 'Photos' } });
  await emit(page, 'daemon-event', { type: 'RunFinished', data: { run_id: 'run-1', count: 2, cancelled: false } });
  await page.getByTestId('toast').getByText('“Photos” — organized 2 files').waitFor();
});

const suggestion = (signature, patch = {}) => ({
  signature,
  regex: '^inv-\\d+\\.pdf$',
  dest: '/home/ann/Documents/Invoices',
  rule: rule('', {
    name: `Suggested ${signature}`,
    actions: [
      { type: 'Place', folder: '/home/ann/Documents/Invoices', name: null, keep_original: false, with_companions: [], conflict: 'rename' }
    ]
  }),
  support: 12,
  miss_count: 3,
  samples: ['inv-001.pdf', 'inv-002.pdf', 'inv-003.pdf'],
  confidence: 0.9,
  ...patch
});

test('suggestions: scanning, cards, create and dismiss', async ({ page, base }) => {
  await openRules(page, base, [rule('a')], {
    suggestions: [
      suggestion('s1'),
      suggestion('s2', { miss_count: 1, samples: ['scan-9.pdf'], support: 1 }),
      // Every file already filed: the rule would never see one, so it is not offered.
      suggestion('s3', { miss_count: 0, samples: ['filed.pdf'], support: 4 })
    ]
  });
  await page.evaluate(() => {
    let open;
    window.__scanGate = new Promise((r) => (open = r));
    window.__openScan = open;
  });
  const find = page.getByRole('button', { name: 'Find rule suggestions' });
  assert.equal(
    await find.getAttribute('title'),
    'Scan your folders for patterns in how you already organize files, and suggest rules — all on your device.'
  );
  await find.click();
  const scanning = page.getByRole('button', { name: 'Scanning…' });
  await scanning.waitFor();
  assert.equal(await scanning.isDisabled(), true);
  await page.evaluate(() => window.__openScan());
  const block = page.getByTestId('suggestions');
  await block.waitFor();
  assert.deepEqual(await sent(page, 'AnalyzePatterns'), [{ type: 'AnalyzePatterns' }]);
  assert.equal(await block.locator('h2').innerText(), 'Suggested rules');
  assert.equal(await block.locator('h2 + p').innerText(), 'Spotted from how you already organize files — all on your device.');
  const first = block.locator('[data-signature="s1"]');
  assert.equal(await first.getByTestId('suggestion-name').innerText(), 'Suggested s1');
  assert.equal(
    await first.getByTestId('suggestion-sentence').innerText(),
    "When a file is added in Downloads, if it's a pdf file, move it to /home/ann/Documents/Invoices."
  );
  assert.equal(
    (await first.getByTestId('suggestion-counts').innerText()).replace(/\s+/g, ' '),
    '3 waiting to file e.g. inv-001.pdf, inv-002.pdf 12 already filed'
  );
  assert.equal(
    (await block.locator('[data-signature="s2"]').getByTestId('suggestion-counts').innerText()).replace(/\s+/g, ' ').trim(),
    '1 waiting to file e.g. scan-9.pdf 1 already filed'
  );
  assert.equal(await block.locator('[data-signature="s3"]').count(), 0);
  // Create rule opens the editor with the suggested rule and hides the card;
  // Cancel brings the card back, only saving (or Dismiss) takes it away.
  await first.getByRole('button', { name: 'Create rule' }).click();
  await page.locator('[data-rule-editor]').waitFor();
  assert.equal(await editorName(page), 'Suggested s1');
  assert.equal(await first.count(), 0);
  await page.locator('[data-rule-editor]').getByRole('button', { name: 'Cancel' }).click();
  await first.waitFor();
  await first.getByRole('button', { name: 'Create rule' }).click();
  await page.locator('[data-rule-editor]').getByRole('button', { name: 'Save rule' }).click();
  await page.locator('[data-rule-editor]').waitFor({ state: 'detached' });
  assert.equal((await sent(page, 'CreateRule')).length, 1);
  assert.equal(await first.count(), 0);
  // Its three waiting files stay: a rule acts on files arriving from now on,
  // which the list says, with the run that files them (through the preview).
  const note = page.getByTestId('waiting-note');
  assert.equal(
    (await note.locator('p').innerText()).trim(),
    '“Suggested s1” acts on files that arrive from now on. The files waiting to be filed (3) stay where they are until you run it on them.'
  );
  await page.setViewportSize({ width: 832, height: 565 });
  await note.scrollIntoViewIfNeeded();
  await page.screenshot({ path: path.join(shots, 'rules-waiting-note.png') });
  await page.evaluate(() => (document.documentElement.style.zoom = '1.5'));
  await note.scrollIntoViewIfNeeded();
  await page.screenshot({ path: path.join(shots, 'rules-waiting-note-150.png') });
  await page.evaluate(() => (document.documentElement.style.zoom = ''));
  await page.setViewportSize({ width: 1000, height: 1200 });
  await note.getByRole('button', { name: 'Run it on them' }).click();
  await page.locator('[data-preview-dialog]').waitFor();
  await waitFor(async () => (await sent(page, 'DryRun')).length === 1, 'the preview');
  assert.deepEqual(await sent(page, 'DryRun'), [{ type: 'DryRun', id: 'made-by-engine' }]);
  await page.locator('[data-preview-dialog]').getByRole('button', { name: 'Close' }).click();
  assert.equal(await note.count(), 0);
  await block.locator('[data-signature="s2"]').getByRole('button', { name: 'Dismiss' }).click();
  assert.equal(await block.count(), 0);
  assert.equal(await page.getByTestId('suggestions-none').innerText(), 'No new patterns found.');
  // Dismissed ones stay hidden after a new scan that returns them.
  await page.evaluate(() => (window.__scanGate = null));
  await find.click();
  await waitFor(async () => (await sent(page, 'AnalyzePatterns')).length === 2, 'second scan');
  await waitFor(() => find.isEnabled(), 'scan done');
  assert.equal(await block.count(), 0);
  assert.equal(await page.getByTestId('suggestions-none').count(), 1);
});

test('suggestions: a failed scan shows its message and keeps what was there', async ({ page, base }) => {
  await openRules(page, base, [rule('a')]);
  await page.evaluate(() => (window.__failing.AnalyzePatterns = 'pattern mining is busy'));
  await page.getByRole('button', { name: 'Find rule suggestions' }).click();
  await waitFor(async () => (await toastTexts(page)).length === 1, 'toast');
  assert.deepEqual(await toastTexts(page), ['pattern mining is busy']);
  assert.equal(await page.getByTestId('suggestions-none').count(), 0);
  assert.equal(await page.getByRole('button', { name: 'Find rule suggestions' }).isEnabled(), true);
});

test('templates: the menu opens the editor with the translated name', async ({ page, base }) => {
  await openRules(page, base, [rule('a')]);
  const button = page.getByRole('button', { name: 'From template' });
  await button.click();
  const menu = page.getByTestId('template-menu');
  assert.deepEqual(
    (await menu.getByRole('button').allInnerTexts()).map((s) => s.split('\n')[0]),
    ['Sort documents', 'Photos by date', 'Tidy screenshots', 'Extract archives', 'Archive old files']
  );
  assert.match(await menu.innerText(), /Move files older than 30 days into an _archive folder\./);
  // A press outside closes it; the button toggles it.
  await page.mouse.click(5, 300);
  assert.equal(await menu.count(), 0);
  await button.click();
  await button.click();
  assert.equal(await menu.count(), 0);
  await button.click();
  await menu.getByRole('button', { name: /Photos by date/ }).click();
  assert.equal(await menu.count(), 0);
  await page.locator('[data-rule-editor]').waitFor();
  assert.equal(await editorName(page), 'Photos by date');
  // Nothing is stored until the editor saves.
  assert.deepEqual(await sentTypes(page), []);
});

test('rules: screenshots of the list in both themes and a narrow window', async ({ page, base }) => {
  const catchAll = rule('x', {
    name: 'Everything in Downloads',
    condition: { type: 'All', nodes: [] },
    actions: [{ type: 'Tag', tags: ['inbox'] }]
  });
  await openRules(page, base, [catchAll, ...grouped()], {
    suggestions: [suggestion('s1'), suggestion('s2', { miss_count: 1, samples: ['scan-9.pdf'] })]
  });
  await page.getByRole('button', { name: 'Find rule suggestions' }).click();
  await page.getByTestId('suggestions').waitFor();
  await page.getByRole('button', { name: 'From template' }).click();
  await page.setViewportSize({ width: 1100, height: 900 });
  await row(page, 'a').hover();
  await page.screenshot({ path: path.join(shots, 'rules-dark.png') });
  await page.evaluate(() => document.documentElement.classList.add('light'));
  await page.screenshot({ path: path.join(shots, 'rules-light.png') });
  await page.getByRole('button', { name: 'From template' }).click();
  await page.getByRole('button', { name: 'Filters' }).click();
  await page.setViewportSize({ width: 640, height: 900 });
  await page.screenshot({ path: path.join(shots, 'rules-narrow-light.png') });
  await page.evaluate(() => document.documentElement.classList.remove('light'));
  await row(page, 'b').scrollIntoViewIfNeeded();
  await row(page, 'b').hover();
  await page.screenshot({ path: path.join(shots, 'rules-narrow-dark.png') });
  // Drag in progress: zones and the drop marker.
  await page.setViewportSize({ width: 1100, height: 1400 });
  await page.getByRole('button', { name: 'Filters' }).click();
  const h = await handle(page, 'b').boundingBox();
  await page.mouse.move(h.x + 4, h.y + 4);
  await page.mouse.down();
  await page.mouse.move(h.x + 4, h.y + 12, { steps: 3 });
  await page.locator('[data-zone]').first().waitFor();
  const box = await row(page, 'd').boundingBox();
  await page.mouse.move(box.x + 200, box.y + 6, { steps: 4 });
  await page.mouse.move(box.x + 201, box.y + 8, { steps: 2 });
  await page.getByTestId('drop-marker').waitFor();
  await page.screenshot({ path: path.join(shots, 'rules-drag-dark.png') });
  await page.mouse.up();
});

// ---- against a real quarrind ----

testReal(
  'rules (real daemon): rename, reorder, switch and delete change the daemon, and changes elsewhere show',
  async ({ page, base, daemon }) => {
    const mk = (name, folder) => ({ ...rule('', { name }), watch: { folders: [path.join(daemon.home, folder)], recursive: false } });
    for (const [name, folder] of [
      ['First', 'Downloads'],
      ['Second', 'Documents'],
      ['Third', 'Downloads']
    ]) {
      assert.equal((await daemon.request({ type: 'CreateRule', rule: mk(name, folder) })).type, 'Ok');
    }
    const daemonRules = async () => (await daemon.request({ type: 'ListRules' })).data;
    const ids = (await daemonRules()).map((r) => r.id);
    await daemon.attach(page);
    await page.setViewportSize({ width: 1000, height: 1000 });
    await open(page, base, { bridge: null });
    await waitFor(async () => (await order(page)).length === 3, 'three rows');
    assert.deepEqual(await order(page), ids);

    await row(page, ids[1]).getByTestId('rule-name').click();
    await page.keyboard.type('Renamed');
    await page.keyboard.press('Enter');
    await waitFor(async () => (await daemonRules())[1].name === 'Renamed', 'renamed in the daemon');

    await handle(page, ids[0]).focus();
    await page.keyboard.press('ArrowDown');
    await waitFor(async () => (await daemonRules()).map((r) => r.id).join() === [ids[1], ids[0], ids[2]].join(), 'reordered in the daemon');
    assert.deepEqual(await order(page), [ids[1], ids[0], ids[2]]);

    await row(page, ids[2]).getByRole('button', { name: 'Toggle rule' }).click();
    await waitFor(async () => (await daemonRules())[2].enabled === false, 'switched off in the daemon');
    await waitFor(
      async () => (await row(page, ids[2]).getByRole('button', { name: 'Toggle rule' }).getAttribute('aria-pressed')) === 'false',
      'switch follows'
    );

    // A rule deleted elsewhere leaves the list through the daemon's event.
    await daemon.request({ type: 'DeleteRule', id: ids[2] });
    await waitFor(async () => (await order(page)).length === 2, 'reloaded after the outside delete');
    await row(page, ids[0]).hover();
    await row(page, ids[0]).getByRole('button', { name: 'Delete' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Delete' }).click();
    await waitFor(async () => (await daemonRules()).length === 1, 'deleted in the daemon');
    await waitFor(async () => (await order(page)).join() === ids[1], 'one row left');
  }
);

// ---- a long list ----

const many = (n, patch = () => ({})) => Array.from({ length: n }, (_, i) => rule(`r${i}`, { name: `Rule ${i}`, ...patch(i) }));
const focused = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    return {
      pos: el?.getAttribute('aria-posinset') ?? null,
      handle: el?.dataset?.handle ?? null,
      label: el?.getAttribute('aria-label') ?? null,
      inList: !!el?.closest('[data-testid="rule-list"]')
    };
  });

test('rules: the count says loading, never "0 rules", until the first answer', async ({ page, base }) => {
  await page.addInitScript(fakeDaemon(many(3)));
  await page.addInitScript(() => {
    window.__listGate = new Promise((r) => (window.__openListGate = r));
  });
  await open(page, base);
  await page.getByTestId('rules-count').waitFor();
  await waitFor(async () => (await requests(page, 'ListRules')).length >= 1, 'the list asked for');
  await settle(page);
  assert.equal(await page.getByTestId('rules-count').innerText(), 'Loading…');
  await page.evaluate(() => window.__openListGate());
  await waitFor(async () => (await page.getByTestId('rules-count').innerText()) === '3 rule(s)', 'the count');
});

test('rules: 300 rules keep only the rows near the screen, one Tab stop each, and End reaches the last', async ({ page, base }) => {
  await openRules(page, base, many(300));
  await page.setViewportSize({ width: 1000, height: 900 });
  assert.equal(await page.getByTestId('rules-count').innerText(), '300 rule(s)');
  const rendered = () => page.locator('[data-rule-id]').count();
  const n = await rendered();
  assert.ok(n > 5 && n < 60, `${n} rows in the page`);
  const first = page.locator('[role="listitem"]').first();
  assert.deepEqual([await first.getAttribute('aria-setsize'), await first.getAttribute('aria-posinset')], ['300', '1']);
  assert.equal(
    await first.getAttribute('aria-label'),
    "Rule 0: When a file is added in Downloads, if it's a pdf file, move it to /home/ann/Documents."
  );

  // From the filter bar one Tab reaches the list, the next leaves it.
  await page.getByRole('button', { name: 'Filters' }).focus();
  await page.keyboard.press('Tab');
  assert.deepEqual(await focused(page), { pos: '1', handle: null, label: await first.getAttribute('aria-label'), inList: true });
  await page.keyboard.press('Tab');
  assert.equal((await focused(page)).inList, false);
  await page.keyboard.press('Shift+Tab');
  assert.equal((await focused(page)).pos, '1');

  // The side arrows walk the row's controls; Escape and ArrowLeft come back to the row.
  await page.keyboard.press('ArrowRight');
  assert.equal((await focused(page)).handle, 'r0');
  await page.keyboard.press('ArrowRight');
  assert.equal((await focused(page)).label, 'Toggle rule');
  await page.keyboard.press('ArrowLeft');
  await page.keyboard.press('ArrowLeft');
  assert.equal((await focused(page)).pos, '1');
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('Escape');
  assert.equal((await focused(page)).pos, '1');
  // Up and down from a control go to the rows; the handle keeps them for moving its rule.
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowDown');
  await waitFor(async () => (await focused(page)).pos === '2', 'the second row');
  assert.deepEqual(await sentTypes(page), []);

  await page.keyboard.press('End');
  await waitFor(async () => (await focused(page)).pos === '300', 'the last row focused');
  assert.equal(await row(page, 'r299').count(), 1);
  // On screen, though the rows brought in were taller than first assumed.
  await waitFor(
    () => row(page, 'r299').evaluate((el) => el.getBoundingClientRect().bottom <= innerHeight + 1 && el.getBoundingClientRect().top >= 0),
    'the last row on screen'
  );
  assert.ok((await rendered()) < 60, 'still only the rows near the screen');
  await page.keyboard.press('Home');
  await waitFor(async () => (await focused(page)).pos === '1', 'the first row again');
  await page.screenshot({ path: path.join(shots, 'rules-300.png') });
});

test('rules: 300 rules in groups are windowed too, heads included', async ({ page, base }) => {
  await openRules(
    page,
    base,
    many(300, (i) => ({ group: `Group ${Math.floor(i / 30)}` }))
  );
  await page.setViewportSize({ width: 1000, height: 900 });
  const n = await page.locator('[data-rule-id]').count();
  assert.ok(n > 5 && n < 60, `${n} rows in the page`);
  const heads = await page.locator('[data-section]').count();
  assert.ok(heads >= 1 && heads < 10, `${heads} heads in the page`);
  // Heads and rows are lines of one list: 10 heads and 300 rules.
  const first = page.locator('[role="listitem"]').first();
  assert.deepEqual([await first.getAttribute('aria-setsize'), await first.getAttribute('aria-label')], ['310', 'Group 0 · 30']);
  await first.focus();
  await page.keyboard.press('End');
  await waitFor(async () => (await focused(page)).pos === '310', 'the last line focused');
  assert.equal(await page.locator('[data-section-of="Group 9"] [data-rule-id="r299"]').count(), 1);
  await page.keyboard.press('Home');
  await waitFor(async () => (await focused(page)).pos === '1', 'the first line again');
  // A folded group's rules leave the list; its head and count stay.
  await page.locator('[data-section="Group 0"] button[aria-expanded]').click();
  await waitFor(async () => (await row(page, 'r0').count()) === 0, 'Group 0 folded');
  assert.equal(await page.locator('[role="listitem"]').first().getAttribute('aria-setsize'), '280');
  assert.match(await page.locator('[data-section="Group 0"]').innerText(), /Group 0\s*· 30/);
  assert.equal(await page.locator('[data-rule-id]').first().getAttribute('data-rule-id'), 'r30');
  await page.locator('[data-section="Group 0"] button[aria-expanded]').click();
  await row(page, 'r0').waitFor();
  await page.screenshot({ path: path.join(shots, 'rules-300-groups.png') });
});

// What the list should show for a search over `rules`: group heads and rules
// in list order, as the lines of the windowed list (heads first in their group).
function expectedLines(rules, query) {
  const q = query.trim().toLowerCase();
  const sections = new Map();
  for (const r of rules) {
    if (q && !r.name.toLowerCase().includes(q)) continue;
    const key = r.group || 'Ungrouped';
    if (!sections.has(key)) sections.set(key, []);
    sections.get(key).push(r);
  }
  return [...sections].flatMap(([key, rs]) => [{ head: `${key} · ${rs.length}` }, ...rs.map((r) => ({ rule: r }))]);
}

// Every line in the page against what it should show: its place in the whole
// list, and for a rule its name, switch, sentence, handle and screen-reader
// label, so a row refilled with another rule cannot keep the last one's parts.
async function checkLines(page, rules, query) {
  const want = expectedLines(rules, query);
  const got = await page.$$eval('[data-testid="rule-list"] > [role="listitem"]', (els) =>
    els.map((el) => ({
      pos: Number(el.getAttribute('aria-posinset')),
      size: Number(el.getAttribute('aria-setsize')),
      label: el.getAttribute('aria-label'),
      id: el.querySelector('[data-rule-id]')?.getAttribute('data-rule-id') ?? null,
      name: el.querySelector('[data-testid="rule-name"]')?.textContent.trim() ?? null,
      pressed: el.querySelector('button[aria-label="Toggle rule"]')?.getAttribute('aria-pressed') ?? null,
      handle: el.querySelector('[data-handle]')?.getAttribute('data-handle') ?? null,
      chips: [...el.querySelectorAll('[data-testid="rule-sentence"] .path-chip')].map((c) => c.textContent.trim()),
      faded: !!el.querySelector('.disabled-rule')
    }))
  );
  assert.ok(got.length > 0, `no line shown for "${query}"`);
  got.forEach((line, i) => {
    const what = `"${query}" line ${line.pos}`;
    assert.equal(line.size, want.length, what);
    if (i > 0) assert.equal(line.pos, got[i - 1].pos + 1, `${what}: the lines shown are one run`);
    const w = want[line.pos - 1];
    if (w.head) {
      assert.deepEqual([line.label, line.id], [w.head, null], what);
      return;
    }
    const r = w.rule;
    assert.deepEqual(
      [line.id, line.name, line.pressed, line.handle, line.faded, line.chips],
      [r.id, r.name, String(r.enabled), r.id, !r.enabled, ['Downloads', `~/Sorted/${r.id}`]],
      what
    );
    assert.ok(line.label.startsWith(`${r.name}: When a file is added in Downloads`), `${what}: ${line.label}`);
  });
  return { got, want };
}

test('rules: typing fast over 300 rules shows exactly the matching rules in order, and clearing restores the list where it was', async ({
  page,
  base
}) => {
  // Some rules off and half in a group, so a row refilled with another rule
  // changes its switch, and lines change between group heads and rules.
  const rules = many(300, (i) => ({
    enabled: i % 7 !== 3,
    group: i >= 150 ? 'Later' : null,
    actions: [
      { type: 'Place', folder: `/home/ann/Sorted/r${i}`, name: null, keep_original: false, with_companions: [], conflict: 'rename' }
    ]
  }));
  await openRules(page, base, rules);
  await page.setViewportSize({ width: 1000, height: 900 });
  const main = page.locator('main');
  const firstTop = () =>
    page
      .locator('[role="listitem"]')
      .first()
      .evaluate((el) => Math.round(el.getBoundingClientRect().top));
  const before = { scroll: await main.evaluate((el) => el.scrollTop), top: await firstTop() };
  await checkLines(page, rules, '');
  const search = page.getByRole('searchbox', { name: 'Search rules…' });
  await search.focus();
  const settled = (n) =>
    waitFor(
      async () =>
        Number(
          await page
            .getByTestId('rule-list')
            .getAttribute('data-total')
            .catch(() => -1)
        ) === n,
      `${n} lines`
    );

  // Each stretch typed without waiting between keys; then every line is checked.
  let typed = '';
  for (const [keys, lines] of [
    ['Rule 2', 113],
    ['9', 13],
    ['\b', 113],
    ['\b\b\b\b\b\bRule 1', 113],
    ['5', 13],
    ['1', 2]
  ]) {
    for (const k of keys) {
      if (k === '\b') {
        await page.keyboard.press('Backspace');
        typed = typed.slice(0, -1);
      } else {
        await page.keyboard.type(k);
        typed += k;
      }
    }
    await settled(lines);
    await settle(page);
    const { got } = await checkLines(page, rules, typed);
    // A short result is in the page whole; a long one only near the screen.
    if (lines <= 40) assert.equal(got.length, lines, typed);
    else assert.ok(got.length < 40, `${got.length} lines in the page for "${typed}"`);
  }
  assert.equal(await page.locator('[data-rule-id="r151"]').count(), 1);

  // Cleared: the whole list again, from where it was, with the focus still in the field.
  for (let i = 0; i < typed.length; i++) await page.keyboard.press('Backspace');
  await settled(302);
  await settle(page);
  const { got } = await checkLines(page, rules, '');
  assert.equal(got[0].pos, 1);
  assert.deepEqual({ scroll: await main.evaluate((el) => el.scrollTop), top: await firstTop() }, before);
  assert.equal(await search.evaluate((el) => el === document.activeElement), true);
  assert.equal(await page.getByTestId('precedence').count(), 1);

  // With a search on, scrolling moves the lines by exactly the scroll: rows
  // refilled with rules never shown before were measured under their own
  // rules, so none leaves a step behind when it goes out of the page above.
  await search.fill('rule 2');
  await settled(113);
  await settle(page);
  const steps = await page.evaluate(async () => {
    const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    const main = document.querySelector('main');
    const out = [];
    for (let step = 0; step < 8; step++) {
      const lines = [...document.querySelectorAll('[data-testid="rule-list"] > [role="listitem"]')];
      const ref = lines.find((el) => el.getBoundingClientRect().top > 300) ?? lines[lines.length - 1];
      const key = ref.dataset.key;
      const [top, scroll] = [ref.getBoundingClientRect().top, main.scrollTop];
      main.scrollTop += 200;
      for (let f = 0; f < 4; f++) await frame();
      const now = document.querySelector(`[data-key="${CSS.escape(key)}"]`);
      out.push({ key, scrolled: main.scrollTop - scroll, moved: now ? top - now.getBoundingClientRect().top : null });
    }
    return out;
  });
  for (const { key, scrolled, moved } of steps)
    assert.ok(scrolled > 0 && Math.abs(moved - scrolled) < 1, `${key}: scrolled ${scrolled}, moved ${moved}`);
  await checkLines(page, rules, 'rule 2');

  // End reaches the last matching rule, on screen, its row measured where it landed.
  await main.evaluate((el) => (el.scrollTop = 0));
  await page.locator('[role="listitem"]').first().focus();
  await page.keyboard.press('End');
  await waitFor(async () => (await focused(page)).pos === '113', 'the last line focused');
  await waitFor(
    () => row(page, 'r299').evaluate((el) => el.getBoundingClientRect().bottom <= innerHeight + 1 && el.getBoundingClientRect().top >= 0),
    'the last rule on screen'
  );
  await checkLines(page, rules, 'rule 2');
  await page.screenshot({ path: path.join(shots, 'rules-300-search.png') });
});

test('rules: the start view draws no character the page fonts lack, so no fallback font is loaded', async ({ page, base }) => {
  // A missing character (a braille grip, a triangle) makes the web view try
  // every fallback font, the large CJK faces too, and keep them: megabytes.
  await openRules(
    page,
    base,
    many(300, (i) => ({ group: i >= 150 ? 'Later' : null }))
  );
  await page.locator('[data-rule-id]').first().waitFor();
  await page.getByRole('button', { name: 'From template' }).click();
  await page.getByTestId('template-menu').waitFor();
  const text = await page.evaluate(() => document.body.innerText);
  // Latin, its extensions and the general punctuation (… — “ ” ·) are in the Latin faces.
  const foreign = [
    ...new Set([...text].filter((c) => (c.codePointAt(0) > 0x24f && c.codePointAt(0) < 0x2000) || c.codePointAt(0) > 0x206f))
  ];
  assert.deepEqual(foreign, [], `characters outside the Latin faces: ${foreign.map((c) => `U+${c.codePointAt(0).toString(16)}`)}`);
});

test('rules: a very long name takes two lines, the whole name on hover', async ({ page, base }) => {
  const words = Array.from({ length: 80 }, (_, i) => `word${i}`).join(' ');
  const long = `${words} ${'x'.repeat(560 - words.length - 1)}`;
  assert.equal(long.length, 560);
  await openRules(page, base, [rule('a', { name: long }), rule('b', { name: 'Short' })]);
  await page.setViewportSize({ width: 1000, height: 900 });
  const name = row(page, 'a').getByTestId('rule-name');
  const { height, lineHeight, title } = await name.evaluate((el) => ({
    height: el.getBoundingClientRect().height,
    lineHeight: parseFloat(getComputedStyle(el).lineHeight) || parseFloat(getComputedStyle(el).fontSize) * 1.5,
    title: el.getAttribute('title')
  }));
  assert.ok(height <= lineHeight * 2 + 2, `name ${height}px tall, a line ${lineHeight}px`);
  assert.equal(title.split('\n')[0], long);
  const short = await row(page, 'b')
    .getByTestId('rule-name')
    .evaluate((el) => el.getBoundingClientRect().height);
  assert.ok(height > short * 1.5, 'the long name still shows two lines');
  await page.screenshot({ path: path.join(shots, 'rules-long-name.png') });
});

// How a row's sentence is laid out: the destination cut short, a line with
// only the final ".", and how much of the row the sentence may use.
const rowLayout = (page, id) =>
  row(page, id).evaluate((r) => {
    const sentence = r.querySelector('[data-testid=rule-sentence]');
    const chips = [...sentence.querySelectorAll('.path-chip')];
    const dest = chips[chips.length - 1];
    const text = dest.lastElementChild;
    const range = document.createRange();
    const last = [...sentence.querySelectorAll('*')]
      .flatMap((e) => [...e.childNodes])
      .concat([...sentence.childNodes])
      .filter((n) => n.nodeType === 3 && n.textContent.includes('.'))
      .pop();
    range.setStart(last, last.textContent.lastIndexOf('.'));
    range.setEnd(last, last.textContent.lastIndexOf('.') + 1);
    const dot = range.getBoundingClientRect();
    const d = dest.getBoundingClientRect();
    const box = r.getBoundingClientRect();
    return {
      destinationCut: text.scrollWidth > text.clientWidth + 0.5,
      dotAlone: dot.top >= d.bottom - 1,
      // Room between the sentence's box and the row's edge.
      freeAtEnd: Math.round(box.right - parseFloat(getComputedStyle(r).paddingRight) - sentence.getBoundingClientRect().right)
    };
  });

for (const width of [800, 832]) {
  test(`rules: at ${width} px a row's sentence has the row's width and its "." stays on its line`, async ({ page, base }) => {
    const long = rule('long', {
      name: 'Invoices',
      actions: [
        {
          type: 'Place',
          folder: '/home/ann/Documents/Invoices/{year}/{month}',
          name: null,
          keep_original: false,
          with_companions: [],
          conflict: 'rename'
        }
      ]
    });
    await openRules(page, base, [long]);
    await page.setViewportSize({ width, height: 565 });
    await settle(page);
    const layout = await rowLayout(page, 'long');
    assert.equal(layout.destinationCut, false, 'the destination is whole');
    assert.equal(layout.dotAlone, false, 'the "." follows the destination');
    assert.ok(layout.freeAtEnd < 8, `${layout.freeAtEnd} px of the row left blank beside the sentence`);
    // Under the pointer the buttons show over the row's end, within it.
    await row(page, 'long').hover();
    const edit = row(page, 'long').getByRole('button', { name: 'Edit', exact: true });
    await waitFor(() => edit.evaluate((b) => getComputedStyle(b.parentElement).opacity === '1'), 'the buttons shown');
    const [r, b] = [await row(page, 'long').boundingBox(), await edit.boundingBox()];
    assert.ok(b.y >= r.y && b.y + b.height <= r.y + r.height && b.x + b.width <= r.x + r.width, 'the buttons lie in the row');
    if (width === 832) await page.screenshot({ path: path.join(shots, 'rules-row-832-hover.png') });
  });
}

// The row's buttons: seen whenever the row holds the keyboard focus, never
// pressed where they could not be seen, and never over the rule's sentence.
for (const zoom of [1, 1.5]) {
  test(`rules: a row's buttons show by Tab, a press where they are hidden only shows them, and they leave the sentence clear (${zoom * 100}%)`, async ({
    page,
    base
  }) => {
    const long = rule('a', {
      name: 'Invoices',
      actions: [{ type: 'Move', folder: '/home/ann/Documents/Accounting/Invoices/Received/2026', name: null }]
    });
    await openRules(page, base, [long, rule('b')], { storage: { 'quarrin:zoom': String(zoom) } });
    await page.setViewportSize({ width: 832, height: 565 });
    const first = row(page, 'a');
    const actions = first.getByTestId('row-actions');
    const opacity = () => actions.evaluate((el) => getComputedStyle(el).opacity);
    await page.mouse.move(1, 1);
    // At 150 % the row is too narrow to hold them beside the sentence: they
    // get a line of their own and are always shown.
    if (zoom === 1) await waitFor(async () => (await opacity()) === '0', 'hidden without hover or focus');
    else assert.equal(await opacity(), '1', 'on their own line, always shown');

    // By Tab: the focus reaches the row itself, and its buttons come with it.
    await page.locator('[data-view="rules"]').click({ position: { x: 2, y: 2 } });
    for (let i = 0; i < 40; i++) {
      if (await page.evaluate(() => document.activeElement?.getAttribute('role') === 'listitem')) break;
      await page.keyboard.press('Tab');
    }
    assert.equal(await page.evaluate(() => document.activeElement?.querySelector('[data-rule-id]')?.getAttribute('data-rule-id')), 'a');
    await waitFor(async () => (await opacity()) === '1', 'shown while the row holds the focus');
    await page.screenshot({ path: path.join(shots, `rules-row-tab-${zoom * 100}.png`) });

    // Shown, the buttons stand beside the sentence, never over it.
    const sentence = await first.getByTestId('rule-sentence').boundingBox();
    const buttons = await actions.boundingBox();
    const overlaps = !(
      buttons.x >= sentence.x + sentence.width ||
      buttons.x + buttons.width <= sentence.x ||
      buttons.y >= sentence.y + sentence.height ||
      buttons.y + buttons.height <= sentence.y
    );
    assert.ok(!overlaps, `buttons ${JSON.stringify(buttons)} clear of the sentence ${JSON.stringify(sentence)}`);

    if (zoom !== 1) return;
    // A tap where the hidden Delete is shows the buttons and deletes nothing.
    await page.locator('[data-view="rules"]').click({ position: { x: 2, y: 2 } });
    await page.evaluate(() => document.activeElement instanceof HTMLElement && document.activeElement.blur());
    await page.mouse.move(1, 1);
    await waitFor(async () => (await opacity()) === '0', 'hidden again');
    const del = first.getByRole('button', { name: 'Delete' });
    const box = await del.boundingBox();
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Emulation.setTouchEmulationEnabled', { enabled: true, maxTouchPoints: 1 });
    const tap = async () => {
      const point = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
      await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [point] });
      await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
    };
    await tap();
    await waitFor(async () => (await opacity()) === '1', 'the tap showed the buttons');
    assert.equal(await page.locator('[role="dialog"]').count(), 0, 'no confirmation from a button nobody saw');
    // Now seen, the same tap asks to delete.
    await tap();
    await page.locator('[role="dialog"]').waitFor();
  });
}

test('rules: the Run button’s preview tooltip goes while its preview dialog is open', async ({ page, base }) => {
  await openRules(page, base, [rule('a')]);
  const run = row(page, 'a').locator('[data-row-run]');
  await row(page, 'a').hover();
  assert.equal(await run.getAttribute('title'), 'Shows a preview first — nothing changes until you confirm.');
  await run.click();
  await page.locator('[role="dialog"]').waitFor();
  assert.equal(await run.getAttribute('title'), null);
});

test('Tab past the rules list comes round to the first control, never to a stop that shows nothing', async ({ page, base }) => {
  await openRules(page, base, [rule('a'), rule('b')]);
  const focused = () =>
    page.evaluate(() => {
      const e = document.activeElement;
      return e && e !== document.body && e.getClientRects().length > 0 ? e.outerHTML.slice(0, 80) : 'nothing';
    });
  // The title bar's first control starts the page's order.
  const first = await page.evaluate(() => document.querySelector('button').outerHTML.slice(0, 80));
  await page.locator('[role=listitem]').last().focus();
  await page.keyboard.press('Tab');
  assert.equal(await focused(), first);
  await page.keyboard.press('Shift+Tab');
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('role')), 'listitem');
});
