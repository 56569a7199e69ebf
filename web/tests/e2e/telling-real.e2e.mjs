// What the user is told, on the real page against a real quarrind: the files
// an ignore pattern hides from a rule, the nightly cleanup recipe doing what
// its card says, an undo that can never work, the files a suggested rule
// would act on, and rules held while the history cannot be written.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { testReal } from './realdaemon.mjs';
import { open, shots, waitFor } from './support.mjs';
import { ruleFixture } from '../fixtures/rule.mjs';

const quiet = { 'quarrin:onboarding:welcome:v1': '1', 'quarrin:tipsEnabled': '0', 'quarrin:notesSeen': '0.7.3' };
const eightDaysAgo = new Date(Date.now() - 8 * 86400 * 1000);

function oldFile(p) {
  fs.writeFileSync(p, 'x');
  fs.utimesSync(p, eightDaysAgo, eightDaysAgo);
}

testReal(
  'telling-real: a rule whose files the ignore patterns hide is named in the checks and the preview, with the pattern',
  async ({ page, base, daemon }) => {
    const downloads = path.join(daemon.home, 'Downloads');
    oldFile(path.join(downloads, 'report.tmp'));
    oldFile(path.join(downloads, 'build.log'));
    await daemon.request({
      type: 'CreateRule',
      rule: ruleFixture({
        id: '',
        name: 'Clear temp files',
        watch: { folders: [downloads], recursive: false },
        condition: { type: 'All', nodes: [{ type: 'FileType', any_of: ['tmp', 'log'], negate: false }] },
        actions: [{ type: 'Delete' }]
      })
    });
    await daemon.attach(page);
    await open(page, base, { bridge: null, storage: quiet });

    // A row's buttons take clicks under the pointer, as a user's hover shows them.
    const ruleRow = page.locator('[data-rule-id]').first();
    await ruleRow.hover();
    await ruleRow.getByRole('button', { name: 'Edit' }).click();
    const check = page.locator('[data-check="ignoredFiles"]');
    await check.waitFor({ timeout: 15000 });
    const said = await check.innerText();
    assert.match(said, /\*\.tmp/, 'the pattern is named');
    assert.match(said, /\.tmp files/, 'the hidden kind is named');
    assert.doesNotMatch(said, /\.log/, 'a kind no pattern hides is not named');
    await page.screenshot({ path: path.join(shots, 'telling-checks.png') });

    // The preview: the daemon plans the .log file only, and the dialog says why the .tmp one is missing.
    await page.getByRole('button', { name: 'Run now' }).click();
    const hidden = page.locator('[data-preview-hidden]');
    await hidden.waitFor({ timeout: 15000 });
    assert.match(await hidden.innerText(), /\.tmp files .*\*\.tmp/);
    await page.locator('[data-preview-count]').getByText('Preview: 1 file would be handled').waitFor();
    await page.screenshot({ path: path.join(shots, 'telling-preview.png') });
  }
);

testReal(
  'telling-real: the nightly cleanup recipe acts on every kind of file its filter names, as its card says',
  async ({ page, base, daemon }) => {
    await daemon.attach(page);
    await open(page, base, { bridge: null, storage: quiet });
    await page.locator('[data-nav="gallery"]').click();
    const card = page.locator('[data-recipe="nightlyDownloadsCleanup"]');
    await card.getByRole('button', { name: 'Install' }).click();
    await card.getByText('Installed').waitFor({ timeout: 15000 });
    await card.scrollIntoViewIfNeeded();
    await page.screenshot({ path: path.join(shots, 'telling-gallery.png') });

    const [installed] = (await daemon.request({ type: 'ListRules' })).data;
    const typeFilter = installed.condition.nodes.find((n) => n.type === 'FileType');
    const downloads = installed.watch.folders[0];
    for (const ext of typeFilter.any_of) oldFile(path.join(downloads, `stale.${ext}`));
    oldFile(path.join(downloads, 'keep-me.log'));
    const plan = (await daemon.request({ type: 'DryRun', id: installed.id })).data;
    const planned = plan.steps.filter((s) => !s.skipped).map((s) => path.basename(s.file));
    // Every kind the card's rule names reaches it; none is hidden by the ignore patterns.
    assert.deepEqual(planned.sort(), typeFilter.any_of.map((e) => `stale.${e}`).sort());
    const card_text = await card.getByTestId('recipe-desc').innerText();
    for (const ext of typeFilter.any_of) assert.match(card_text, new RegExp(`\\.${ext}\\b`), `the card names .${ext}`);
  },
  { userDirs: ['XDG_DOWNLOAD_DIR="$HOME/Downloads"', 'XDG_DOCUMENTS_DIR="$HOME/Documents"'] }
);

testReal(
  "telling-real: an undo whose file left the trash says so in the user's words once, and the run is not called undone",
  async ({ page, base, daemon }) => {
    const downloads = path.join(daemon.home, 'Downloads');
    await daemon.request({
      type: 'CreateRule',
      rule: ruleFixture({
        id: '',
        name: 'Bin old logs',
        watch: { folders: [downloads], recursive: false },
        condition: { type: 'All', nodes: [{ type: 'FileType', any_of: ['log'], negate: false }] },
        actions: [{ type: 'Delete' }]
      })
    });
    await daemon.attach(page);
    await open(page, base, { bridge: null, storage: quiet });
    await page.locator('[data-nav="activity"]').click();
    await page.getByText('No activity yet.').waitFor({ timeout: 15000 });
    fs.writeFileSync(path.join(downloads, 'build.log'), 'log\n');
    const row = page.getByTestId('activity-row').first();
    await row.getByRole('button', { name: 'Undo' }).waitFor({ timeout: 30000 });

    const emptied = await daemon.request({ type: 'EmptyTrash' });
    assert.notEqual(emptied.type, 'Error');
    await row.getByRole('button', { name: 'Undo' }).click();
    const toast = page.getByTestId('toast').filter({ hasText: 'no longer holds it' });
    await toast.waitFor({ timeout: 15000 });
    // Nothing came back, so nothing else is said to have come back.
    assert.equal(await toast.getByTestId('toast-text').innerText(), '“build.log” could not be put back: the trash no longer holds it.');
    await page.screenshot({ path: path.join(shots, 'telling-undo-gone.png') });

    // What can never be put back is said once and kept with the run, which is
    // not called undone: its row says what happened and offers no Undo.
    await row.getByText('Not put back', { exact: true }).waitFor({ timeout: 15000 });
    assert.equal(await row.getByText('undone', { exact: true }).count(), 0);
    assert.equal(await row.getByRole('button', { name: 'Undo' }).count(), 0);
    const history = (await daemon.request({ type: 'GetHistory', limit: 10 })).data;
    assert.equal(history.length, 1);
    assert.equal(history[0].undone, false);
    assert.ok(!fs.existsSync(path.join(downloads, 'build.log')));
  }
);

testReal('telling-real: a suggestion counts and shows the files its rule would act on', async ({ page, base, daemon }) => {
  const filed = path.join(daemon.home, 'Invoices');
  const inbox = path.join(daemon.home, 'inbox');
  const older = path.join(inbox, 'older');
  for (const d of [filed, older]) fs.mkdirSync(d, { recursive: true });
  for (let n = 1; n <= 8; n++) fs.writeFileSync(path.join(filed, `Invoice_2023_00${n}.pdf`), 'x');
  for (const name of ['Invoice_2023_009.pdf', 'Invoice_2023_010.pdf']) fs.writeFileSync(path.join(inbox, name), 'x');
  fs.writeFileSync(path.join(older, 'Invoice_2022_011.pdf'), 'x');
  const words = ['alpha', 'bravo', 'charlie', 'delta', 'echo', 'foxtrot', 'golf', 'hotel', 'india', 'juliet'];
  for (const w of words) {
    fs.writeFileSync(path.join(inbox, `${w}.txt`), 'x');
    fs.writeFileSync(path.join(older, `${w}.txt`), 'x');
  }
  // Two switched-off rules only to make the two folders places the daemon looks at.
  for (const [name, folder] of [
    ['Look at invoices', filed],
    ['Look at the inbox', inbox]
  ])
    await daemon.request({
      type: 'CreateRule',
      rule: ruleFixture({ id: '', name, enabled: false, watch: { folders: [folder], recursive: false }, actions: [] })
    });
  await daemon.attach(page);
  await open(page, base, { bridge: null, storage: quiet });
  await page.getByRole('button', { name: 'Find rule suggestions' }).click();
  const card = page.locator('[data-signature="L:Invoice|S:_|D|S:_|D|"]');
  await card.waitFor({ timeout: 30000 });
  await page.screenshot({ path: path.join(shots, 'telling-suggestion.png') });

  const suggestion = (await daemon.request({ type: 'AnalyzePatterns' })).data.find((s) => s.signature === 'L:Invoice|S:_|D|S:_|D|');
  assert.deepEqual(suggestion.rule.watch.folders, [inbox]);
  // What the rule would act on: the two strays in the folder it watches (not the one a level down).
  const counts = card.getByTestId('suggestion-counts');
  await counts.getByText('2 waiting to file').waitFor();
  await counts.getByText('8 already filed').waitFor();
  const examples = await counts.getByTestId('suggestion-examples').innerText();
  assert.match(examples, /Invoice_2023_009\.pdf/);
  assert.match(examples, /Invoice_2023_010\.pdf/);
  // The examples stand right after the count they belong to.
  const order = await counts.evaluate((el) => [...el.children].map((c) => c.getAttribute('data-testid') ?? c.className));
  assert.equal(order.indexOf('suggestion-examples'), 1, `examples beside the waiting count: ${order}`);

  // The suggested rule passes the editor's own checks, and Cancel gives the card back.
  await card.getByRole('button', { name: 'Create rule' }).click();
  await page.locator('[data-rule-editor]').waitFor();
  assert.equal(await card.count(), 0);
  assert.deepEqual(await page.locator('[data-check]').allInnerTexts(), []);
  await page.locator('[data-rule-editor]').getByRole('button', { name: 'Cancel' }).click();
  await card.waitFor();
});

testReal(
  'telling-real: rules held while the history cannot be written show a banner with the reason, gone once it works',
  async ({ page, base, daemon }) => {
    const downloads = path.join(daemon.home, 'Downloads');
    const filed = path.join(daemon.home, 'Documents');
    await daemon.request({
      type: 'CreateRule',
      rule: ruleFixture({
        id: '',
        name: 'File notes',
        watch: { folders: [downloads], recursive: false },
        condition: { type: 'All', nodes: [{ type: 'FileType', any_of: ['txt'], negate: false }] },
        actions: [{ type: 'Place', folder: filed, name: null, keep_original: false, with_companions: [], conflict: 'rename' }]
      })
    });
    await daemon.attach(page);
    await open(page, base, { bridge: null, storage: quiet });
    await page.getByTestId('pause-chip').waitFor({ timeout: 15000 });
    assert.equal(await page.getByTestId('held-banner').count(), 0, 'no banner while rules act');

    // A runs table that takes no rows: the daemon puts the file back and holds its rules.
    const db = path.join(daemon.root, 'data/quarrin/history.sqlite');
    const sql = (text) => execFileSync('sqlite3', ['-cmd', '.timeout 5000', db, text], { encoding: 'utf8' });
    sql('ALTER TABLE runs RENAME TO runs_kept; CREATE TABLE runs (run_id TEXT PRIMARY KEY);');
    fs.writeFileSync(path.join(downloads, 'notes.txt'), 'x');
    const banner = page.getByTestId('held-banner');
    await banner.waitFor({ timeout: 30000 });
    const status = (await daemon.request({ type: 'Status' })).data;
    assert.match(status.held, /^history cannot be written: /);
    assert.equal(status.paused, false);
    assert.equal(
      (await banner.innerText()).replace(/^⚠\s*/, ''),
      `Your rules are on hold and will start again by themselves once this is fixed: ${status.held}`
    );
    assert.ok(fs.existsSync(path.join(downloads, 'notes.txt')), 'the file was put back');
    await page.screenshot({ path: path.join(shots, 'telling-held.png') });

    // Mended: the daemon finds out by itself, the banner goes and the file is filed.
    sql('DROP TABLE runs; ALTER TABLE runs_kept RENAME TO runs;');
    await banner.waitFor({ state: 'detached', timeout: 60000 });
    // While rules act, Status leaves `held` out altogether.
    assert.ok(!('held' in (await daemon.request({ type: 'Status' })).data), 'Status still says held');
    await waitFor(() => fs.existsSync(path.join(filed, 'notes.txt')), 'notes.txt filed once history works', 60000);
  }
);

testReal(
  'telling-real: emptying a trash that holds what cannot be removed says what stayed, never "Trash emptied"',
  async ({ page, base, daemon }) => {
    const trash = (await daemon.request({ type: 'TrashStats' })).data.path;
    const locked = path.join(trash, 'keep', 'locked.txt');
    fs.mkdirSync(path.dirname(locked), { recursive: true });
    fs.writeFileSync(path.join(trash, 'a.txt'), 'a\n');
    fs.writeFileSync(locked, 'locked\n');
    // A file nobody may remove, not even root: the engine cannot take it.
    try {
      execFileSync('chattr', ['+i', locked], { stdio: 'ignore' });
    } catch {
      console.log('  (skipped: no immutable files on this disk)');
      return;
    }
    try {
      await daemon.attach(page);
      await open(page, base, { bridge: null, storage: quiet });
      await page.locator('[data-nav="dashboard"]').click();
      await page.getByTestId('trash-empty').waitFor({ timeout: 15000 });
      page.once('dialog', (d) => d.accept());
      await page.getByTestId('trash-empty').click();
      const toast = page.getByTestId('toast').filter({ hasText: 'stayed in the trash' });
      await toast.waitFor({ timeout: 15000 });
      assert.equal(
        await toast.getByTestId('toast-text').innerText(),
        // The page's own sentence in the user's language, then the engine's detail.
        'Not everything could be removed from the trash. keep stayed in the trash: keep/locked.txt cannot be removed: Operation not permitted'
      );
      assert.equal(await page.getByText('Trash emptied').count(), 0);
      // Everything else went; what stayed is counted.
      await page.getByTestId('trash-figures').getByText('1', { exact: true }).waitFor({ timeout: 15000 });
      assert.ok(!fs.existsSync(path.join(trash, 'a.txt')));
      await page.screenshot({ path: path.join(shots, 'telling-trash-stayed.png') });
    } finally {
      execFileSync('chattr', ['-i', locked], { stdio: 'ignore' });
    }
  }
);
