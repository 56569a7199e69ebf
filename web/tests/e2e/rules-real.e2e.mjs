// The whole road of a new rule on the real page against a real quarrind: the
// rules list's New rule button, the editor, Run now, the preview, the run, and
// the saved rule back in the list.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { testReal } from './realdaemon.mjs';
import { open, shots, waitFor } from './support.mjs';

testReal(
  'rules with a real daemon: a new rule is made, previewed and run from the list, and moves the file',
  async ({ page, base, daemon }) => {
    const downloads = path.join(daemon.home, 'Downloads');
    const documents = path.join(daemon.home, 'Documents');
    fs.writeFileSync(path.join(downloads, 'invoice.pdf'), 'x'.repeat(100));
    fs.writeFileSync(path.join(downloads, 'notes.txt'), 'x'.repeat(100));
    await daemon.attach(page);
    await open(page, base, { bridge: null });
    await page.getByRole('button', { name: 'New rule' }).first().click();
    await page.locator('[data-rule-editor]').waitFor();

    await page.getByRole('textbox', { name: 'Rename rule' }).fill('File invoices');
    await page.getByPlaceholder('/home/…/Downloads').fill(downloads);
    await page.keyboard.press('Control+3');
    await page.getByRole('textbox', { name: 'Destination' }).fill(documents);
    await page.getByRole('button', { name: 'Run now' }).click();

    await page.locator('[data-preview-count]').getByText('Preview: 1 file would be handled').waitFor();
    const preview = page.getByRole('dialog').filter({ has: page.locator('[data-preview-count]') });
    await preview.getByRole('button', { name: 'Run', exact: true }).click();
    await waitFor(() => fs.existsSync(path.join(documents, 'invoice.pdf')), 'invoice.pdf moved');
    assert.ok(fs.existsSync(path.join(downloads, 'notes.txt')), 'the text file stays');

    await page.getByRole('button', { name: 'Save rule' }).click();
    await waitFor(async () => (await page.locator('[data-rule-editor]').count()) === 0, 'the editor closing');
    await page.getByText('File invoices').first().waitFor();
    const rules = (await daemon.request({ type: 'ListRules' })).data;
    assert.deepEqual(
      rules.map((r) => r.name),
      ['File invoices']
    );
    assert.deepEqual(rules[0].watch.folders, [downloads]);
    await page.screenshot({ path: path.join(shots, 'rules-real.png') });
  }
);

testReal(
  'rules with a real daemon: 300 rules are counted after the first answer, windowed, and End reaches the last',
  async ({ page, base, daemon }) => {
    const inbox = path.join(daemon.home, 'Downloads');
    for (let i = 0; i < 300; i++) {
      const rule = {
        id: '',
        name: `Sort ${i}`,
        enabled: true,
        group: i < 150 ? null : 'Later',
        watch: { folders: [inbox], recursive: false },
        triggers: ['Created'],
        schedule_secs: null,
        schedule_at: null,
        system_triggers: [],
        active_window: null,
        condition: { type: 'All', nodes: [{ type: 'FileType', any_of: [`x${i}`], negate: false }] },
        actions: [{ type: 'Tag', tags: ['t'] }],
        continue_matching: false,
        shadow: false
      };
      assert.equal((await daemon.request({ type: 'CreateRule', rule })).type, 'Ok');
    }
    const ids = (await daemon.request({ type: 'ListRules' })).data.map((r) => r.id);
    assert.equal(ids.length, 300);
    await daemon.attach(page);
    await page.setViewportSize({ width: 1000, height: 800 });
    await open(page, base, { bridge: null });
    await waitFor(async () => (await page.getByTestId('rules-count').innerText()) === '300 rule(s)', 'the count');
    await page.locator('[data-rule-id]').first().waitFor();
    const n = await page.locator('[data-rule-id]').count();
    assert.ok(n > 0 && n < 60, `${n} rows in the page`);
    // Two groups: 302 lines, the first a head.
    const first = page.locator('[role="listitem"]').first();
    assert.equal(await first.getAttribute('aria-setsize'), '302');
    await first.focus();
    await page.keyboard.press('End');
    await waitFor(() => page.evaluate(() => document.activeElement?.getAttribute('aria-posinset') === '302'), 'the last line');
    assert.equal(await page.locator(`[data-section-of="Later"] [data-rule-id="${ids[299]}"]`).count(), 1);
    // A search narrows the 300 to the ones that match.
    await page.getByRole('searchbox', { name: 'Search rules…' }).fill('sort 29');
    await waitFor(async () => (await page.locator('[data-rule-id]').count()) === 11, 'sort 29 and sort 290–299');
    await page.screenshot({ path: path.join(shots, 'rules-real-300.png') });
  }
);

testReal(
  'rules with a real daemon: "~" in a folder is the home folder, from the editor and from a client',
  async ({ page, base, daemon }) => {
    const downloads = path.join(daemon.home, 'Downloads');
    await daemon.attach(page);
    await open(page, base, { bridge: null });
    await page.getByRole('button', { name: 'New rule' }).first().click();
    await page.locator('[data-rule-editor]').waitFor();
    await page.getByRole('textbox', { name: 'Rename rule' }).fill('PDFs by year');
    await page.getByPlaceholder('/home/…/Downloads').fill('~/Downloads');
    await page.keyboard.press('Control+3');
    await page.getByRole('textbox', { name: 'Destination' }).fill('~/Documents/PDF/{year}');
    await page.getByRole('button', { name: 'Save rule' }).click();
    await waitFor(async () => (await page.locator('[data-rule-editor]').count()) === 0, 'the editor closing');
    let rules = (await daemon.request({ type: 'ListRules' })).data;
    assert.deepEqual(rules[0].watch.folders, [downloads]);
    assert.equal(rules[0].actions[0].folder, path.join(daemon.home, 'Documents/PDF/{year}'));

    // A rule that arrives with "~" from another client is stored the same way.
    const fromClient = { ...rules[0], id: '', name: 'From a client', watch: { folders: ['~/Desktop'], recursive: false } };
    fromClient.actions = [{ ...rules[0].actions[0], folder: '~/Documents/Desk' }];
    await daemon.request({ type: 'CreateRule', rule: fromClient });
    rules = (await daemon.request({ type: 'ListRules' })).data;
    assert.deepEqual(rules[1].watch.folders, [path.join(daemon.home, 'Desktop')]);
    assert.equal(rules[1].actions[0].folder, path.join(daemon.home, 'Documents/Desk'));

    // A new PDF lands in the home folder's Documents, and no folder named "~" appears.
    fs.writeFileSync(path.join(downloads, 'report.pdf'), 'x'.repeat(100));
    const year = String(new Date().getFullYear());
    await waitFor(() => fs.existsSync(path.join(daemon.home, 'Documents/PDF', year, 'report.pdf')), 'report.pdf filed', 30000);
    assert.ok(!fs.existsSync(path.join(daemon.home, '~')));
  }
);
