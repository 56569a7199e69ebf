// Browser tests of paths in a right-to-left language: a path is read left to
// right wherever it is shown or typed, each name in it set in its own
// direction, and Arabic names in the monospace faces keep their joining.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { test } from './harness.mjs';
import { open, shots } from './support.mjs';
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

// The paths, file names and patterns a view shows or holds in a field that are
// not set left to right and apart: each word of the page's text that looks like
// one must sit in an isolated left-to-right element (or a left-to-right field).
// Runs in the page; returns "where: the word (its text)" for each one found.
function unisolatedPaths() {
  const arabic = /[\u0600-\u06ff]/;
  const latin = /[A-Za-z]/;
  // What a word is wrapped in: quotes, brackets, a sentence's punctuation.
  const trim = (w) => w.replace(/^[\s"'“”„«»‹›([:،؛]+/u, '').replace(/[\s"'“”„«»‹›)\]:;,،؛.…!?؟]+$/u, '');
  const looksLikePath = (w) => {
    if (w.length < 2) return false;
    if (w.includes('/') && (w.startsWith('/') || w.startsWith('~') || latin.test(w)) && !/^[\d/]+$/.test(w)) return true;
    if (w.includes('*') && w.length > 1) return true;
    if (/^(\.|~\$)[\p{L}_$*]/u.test(w)) return true;
    if (/[{}]/.test(w) && /[./]/.test(w)) return true;
    return /^[^\s.]+\.[A-Za-z][A-Za-z0-9]{1,4}$/.test(w) && (latin.test(w.split('.')[0]) || arabic.test(w.split('.')[0]));
  };
  // The words that look like paths, each with whether isolate marks
  // (U+2066 … U+2069) already set it apart within the text.
  const words = (text) => {
    const out = [];
    for (const m of text.matchAll(/[^\s\u00a0"“”„«»‹›]+/g)) {
      const before = text.slice(0, m.index);
      const open = before.split('\u2066').length - before.split('\u2069').length;
      const core = trim(m[0]);
      const marked = open > 0 || core.startsWith('\u2066');
      const w = trim(core.replace(/[\u2066\u2069]/g, ''));
      if (looksLikePath(w)) out.push({ w, marked });
    }
    return out;
  };
  const isolatedLtr = (el) => {
    for (let e = el; e && e !== document.documentElement; e = e.parentElement) {
      const cs = getComputedStyle(e);
      if (['isolate', 'isolate-override', 'plaintext'].includes(cs.unicodeBidi) || e.tagName === 'BDI') return cs.direction === 'ltr';
    }
    return false;
  };
  const where = (el) => {
    const v = el.closest('[data-view],[data-rule-editor],[role=dialog],[data-testid]');
    return v ? v.getAttribute('data-view') || v.getAttribute('data-testid') || v.tagName.toLowerCase() : 'page';
  };
  const found = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const el = n.parentElement;
    if (!el || el.closest('script,style,[hidden],[aria-hidden=true]') || !el.getClientRects().length) continue;
    for (const { w, marked } of words(n.data))
      if (!marked && !isolatedLtr(el)) found.push(`${where(el)}: ${w} (${n.data.trim().slice(0, 80)})`);
  }
  for (const field of document.querySelectorAll('input, textarea')) {
    if (!field.getClientRects().length || ['checkbox', 'radio', 'range'].includes(field.type)) continue;
    for (const text of [field.value, field.placeholder])
      for (const { w } of words(text))
        if (getComputedStyle(field).direction !== 'ltr') found.push(`${where(field)} field: ${w} (${text.slice(0, 80)})`);
  }
  return [...new Set(found)];
}

test('Arabic: every path, file name and pattern any view shows or holds is set left to right and apart', async ({ page, base }) => {
  const home = '/home/ann';
  const folder = `${home}/مستندات`;
  const at = Math.floor(Date.now() / 1000) - 60;
  const rule = ruleFixture({
    id: 'r-paths',
    name: 'تقارير',
    watch: { folders: [`${home}/Downloads`, folder], recursive: false },
    condition: {
      type: 'All',
      nodes: [
        { type: 'Text', target: 'Name', op: 'Matches', value: '*.crdownload', case_sensitive: false, negate: false },
        { type: 'FileType', any_of: ['pdf', 'xmp'], negate: false },
        { type: 'Duplicate', folder: `${home}/Archive` }
      ]
    },
    actions: [
      {
        type: 'Place',
        folder: `${folder}/{year}`,
        name: '{name}-final.{ext}',
        keep_original: false,
        with_companions: ['xmp'],
        conflict: 'rename'
      },
      { type: 'RunScript', program: '/usr/bin/ocrmypdf', args: ['--output', `${home}/OCR/{name}.pdf`], capture_output: false }
    ]
  });
  const move = (from, to) => ({ action: 'Move', from, to, undo: { type: 'Move', from: to, to: from } });
  const entry = (run_id, file, to, p = {}) => ({
    run_id,
    batch_id: '',
    rule_id: 'r-paths',
    rule_name: 'تقارير',
    file,
    at_unix: at,
    status: 'ok',
    error: null,
    undone: false,
    simulated: false,
    tags: [],
    records: [move(file, to)],
    ...p
  });
  const responses = {
    ListRules: { type: 'Rules', data: [rule] },
    GetHistory: {
      type: 'History',
      data: [
        entry('a', `${home}/Downloads/report.pdf`, `${folder}/2026/report-final.pdf`),
        entry('b', `${folder}/تقرير.pdf`, `${home}/Documents/تقرير.pdf`, {
          status: 'error',
          error: `permission denied: ${home}/Documents`,
          undo_snags: [{ run_id: 'b', file: `${home}/Documents/تقرير.pdf`, reason: 'gone', settled: true }]
        })
      ]
    },
    GetStats: {
      type: 'Stats',
      data: {
        total_runs: 2,
        total_bytes: 2048,
        undone: 0,
        errors: 1,
        simulated: 0,
        total_batches: 0,
        by_rule: [{ rule_id: 'r-paths', rule_name: 'تقارير', runs: 2, bytes: 2048, simulated: 0 }],
        by_day: [],
        by_month: [],
        recent_failures: [{ rule_name: 'تقارير', error: `permission denied: ${home}/Documents`, file: `${folder}/تقرير.pdf`, at_unix: at }],
        by_action: [{ action: 'Move', count: 2 }],
        by_filetype: [{ ext: 'pdf', count: 2 }],
        by_tag: []
      }
    },
    TrashStats: { type: 'TrashStats', data: { items: 2, bytes: 1536, path: `${home}/.local/share/quarrin/trash` } },
    TrashList: {
      type: 'TrashList',
      data: [
        { name: '1765700000-report.pdf', bytes: 1024, at_unix: at },
        { name: '.DS_Store', bytes: 512, at_unix: at }
      ]
    },
    GetTrashConfig: { type: 'TrashConfig', data: { max_age_days: 30, max_bytes: 5368709120 } },
    GetIgnoreGlobs: { type: 'IgnoreGlobs', data: ['*.crdownload', '.DS_Store', '~$*', '*.part'] },
    CountUndoable: { type: 'Count', data: { count: 1 } }
  };
  await open(page, base, {
    storage: { locale: 'ar', 'quarrin:notesSeen': '0.7.3' },
    bridge: { status: { waiting_for_room: [{ folder: `${home}/Small`, files: 2 }] }, responses }
  });
  assert.equal(await page.evaluate(() => document.documentElement.dir), 'rtl');
  await page.getByTestId('room-banner').waitFor();

  const found = [];
  const look = async (what) => {
    for (const f of await page.evaluate(unisolatedPaths)) found.push(`${what} · ${f}`);
  };
  for (const view of ['rules', 'activity', 'dashboard', 'settings', 'gallery', 'help']) {
    await page.locator(`[data-nav="${view}"]`).click();
    await page.locator(`[data-view="${view}"]`).waitFor();
    if (view === 'rules') await page.locator('[data-rule-id="r-paths"]').waitFor();
    if (view === 'activity') await page.getByTestId('activity-row').first().waitFor();
    if (view === 'dashboard') {
      await page.getByTestId('trash-browse').click();
      await page.getByText('.DS_Store').waitFor();
    }
    if (view === 'settings') await page.getByText('~$*').waitFor();
    if (view === 'gallery') await page.locator('[data-recipe]').first().waitFor();
    await look(view);
  }
  // The rule editor, tab by tab.
  await page.locator('[data-nav="rules"]').click();
  await page.locator('[data-rule-id="r-paths"]').click();
  await page.locator('[data-rule-editor]').waitFor();
  for (const n of ['1', '2', '3', '4']) {
    await page.keyboard.press(`Control+${n}`);
    await page.waitForTimeout(50);
    await look(`editor tab ${n}`);
  }
  await page.screenshot({ path: path.join(shots, 'direction-ar-editor-do.png') });
  if (found.length) console.log(found.join('\n'));
  assert.deepEqual(found, []);
});
