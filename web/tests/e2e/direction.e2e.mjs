// Browser tests of paths in a right-to-left language: a path is read left to
// right wherever it is shown or typed, each name in it set in its own
// direction, and Arabic names in the monospace faces keep their joining.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { test } from './harness.mjs';
import { shots } from './support.mjs';
import { openEditor } from './editor.e2e.mjs';
import { ruleFixture } from '../fixtures/rule.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const ar = JSON.parse(fs.readFileSync(path.resolve(here, '../../src/lib/i18n/messages/ar.json'), 'utf8'));

const arabicFolder = '/home/ann/مستندات';
const arabicFile = `${arabicFolder}/تقرير.pdf`;

// The left edge of the first letter of each of `words` inside `el`, in the order given.
function leftEdges(el, words) {
  const text = [];
  const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) text.push(n);
  return words.map((w) => {
    for (const n of text) {
      const at = n.data.indexOf(w);
      if (at < 0) continue;
      const r = document.createRange();
      r.setStart(n, at);
      r.setEnd(n, at + w.length);
      return Math.round(r.getBoundingClientRect().left);
    }
    return null;
  });
}

test('paths in Arabic: the folder field and the preview read left to right, name after name', async ({ page }) => {
  await page.addInitScript(() => localStorage.setItem('locale', 'ar'));
  const plan = {
    type: 'Plan',
    data: {
      capped: false,
      steps: [
        {
          file: '/home/ann/Downloads/x.pdf',
          action: 'Move',
          description: 'Move → /home/ann/Documents/x.pdf',
          from: '/home/ann/Downloads/x.pdf',
          to: '/home/ann/Documents/x.pdf',
          skipped: false
        },
        {
          file: '/home/ann/Downloads/تقرير.pdf',
          action: 'Move',
          description: `Move → ${arabicFile}`,
          from: '/home/ann/Downloads/تقرير.pdf',
          to: arabicFile,
          skipped: false
        }
      ]
    }
  };
  await openEditor(page, {
    rule: ruleFixture({ watch: { folders: ['~/Downloads', arabicFolder], recursive: false } }),
    answers: { DryRun: plan }
  });
  assert.equal(await page.evaluate(() => document.documentElement.dir), 'rtl');

  // Typed: every folder field is left to right, in the Arabic page too.
  await page.keyboard.press('Control+1');
  const fields = page.locator('[data-field="watch-folder"]');
  await fields.first().waitFor();
  assert.deepEqual(await fields.evaluateAll((els) => els.map((e) => getComputedStyle(e).direction)), ['ltr', 'ltr']);
  // Its text starts at the field's left edge, as "~/Downloads" is read.
  const start = await fields.first().evaluate((e) => {
    e.setSelectionRange(0, 0);
    return { align: getComputedStyle(e).textAlign, dir: getComputedStyle(e).direction };
  });
  assert.ok(['start', 'left'].includes(start.align) && start.dir === 'ltr', JSON.stringify(start));
  await page.screenshot({ path: path.join(shots, 'direction-ar-folders.png') });

  // Shown: the preview's line of where a file goes.
  await page.getByRole('button', { name: ar.editor.runNow, exact: true }).click();
  await page.locator('[data-step]').nth(1).waitFor();
  const lines = page.locator('[data-step]');
  const first = await lines.filter({ hasText: 'Documents' }).locator('.path').last().evaluate(leftEdges, ['~', 'Documents', 'x.pdf']);
  assert.ok(first.every((x) => x !== null) && first[0] < first[1] && first[1] < first[2], `~/Documents/x.pdf laid out as ${first}`);
  const second = await lines.filter({ hasText: 'مستندات' }).locator('.path').last().evaluate(leftEdges, ['~', 'مستندات', 'تقرير', '.pdf']);
  assert.ok(
    second.every((x) => x !== null) && second[0] < second[1] && second[1] < second[2] && second[2] < second[3],
    `~/مستندات/تقرير.pdf laid out as ${second}`
  );
  await page.screenshot({ path: path.join(shots, 'direction-ar-preview.png') });
});

test('Arabic names in the monospace faces keep their joining', async ({ page }) => {
  await openEditor(page, { rule: ruleFixture() });
  const widths = await page.evaluate(() => {
    const name = 'مستندات';
    const probe = (cls, style = '') => {
      const s = document.createElement('span');
      s.className = cls;
      s.setAttribute('style', style);
      s.textContent = name;
      document.body.append(s);
      const w = s.getBoundingClientRect().width;
      s.remove();
      return w;
    };
    // The joined word as the Arabic face sets it, at each face's size.
    return {
      chip: [probe('path-chip'), probe('path-chip', "font-family: 'Noto Sans Arabic'")],
      mono: [probe('font-mono text-xs'), probe('font-mono text-xs', "font-family: 'Noto Sans Arabic'")],
      label: [probe('chip'), probe('chip', "font-family: 'Noto Sans Arabic'")]
    };
  });
  for (const [face, [got, joined]] of Object.entries(widths)) {
    assert.ok(Math.abs(got - joined) < 1.5, `${face}: ${got.toFixed(1)} px wide, joined ${joined.toFixed(1)} px`);
  }
});
