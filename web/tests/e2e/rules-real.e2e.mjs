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
