// The activity view and the dashboard against a real quarrind: a rule moves a
// file, the run shows in Activity, its undo puts the file back, and the
// dashboard's figures and export are the daemon's own.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { testReal } from './realdaemon.mjs';
import { open, shots, waitFor } from './support.mjs';
import { ruleFixture } from '../fixtures/rule.mjs';

// The view as the user sees it, at the window's size and at 150 %.
async function shoot(page, name, inSight = null) {
  await page.screenshot({ path: path.join(shots, `${name}.png`) });
  await page.evaluate(() => (document.documentElement.style.zoom = '1.5'));
  if (inSight) await inSight.scrollIntoViewIfNeeded();
  await page.screenshot({ path: path.join(shots, `${name}-150.png`) });
  await page.evaluate(() => (document.documentElement.style.zoom = ''));
}

const quiet = { 'quarrin:onboarding:welcome:v1': '1', 'quarrin:tipsEnabled': '0', 'quarrin:notesSeen': '0.7.3' };

function filingRule(home) {
  return ruleFixture({
    id: '',
    name: 'File invoices',
    watch: { folders: [path.join(home, 'Downloads')], recursive: false },
    condition: { type: 'Text', target: 'Name', op: 'EndsWith', value: '.pdf', case_sensitive: false, negate: false },
    actions: [
      {
        type: 'Place',
        folder: path.join(home, 'Documents', 'Invoices'),
        name: null,
        keep_original: false,
        with_companions: [],
        conflict: 'rename'
      }
    ]
  });
}

// The real engine with the filing rule, and the page on its empty Activity.
async function openActivityWithFilingRule(page, base, daemon) {
  await daemon.request({ type: 'CreateRule', rule: filingRule(daemon.home) });
  await daemon.attach(page);
  await open(page, base, { bridge: null, storage: quiet });
  await page.locator('[data-nav="activity"]').click();
  await page.getByText('No activity yet.').waitFor({ timeout: 15000 });
}

testReal(
  'activity-real: a rule run shows in Activity, its undo puts the file back, the dashboard matches GetStats',
  async ({ page, base, daemon }) => {
    await openActivityWithFilingRule(page, base, daemon);

    // A new file in Downloads: the daemon files it and the view reloads on its event.
    const src = path.join(daemon.home, 'Downloads', 'invoice "March" 2026.pdf');
    // The daemon writes names that every file system takes: the quotes become underscores.
    const dest = path.join(daemon.home, 'Documents', 'Invoices', 'invoice _March_ 2026.pdf');
    fs.writeFileSync(src, '%PDF-1.4 test invoice\n');
    const row = page.getByTestId('activity-row').first();
    await row.waitFor({ timeout: 30000 });
    await waitFor(() => fs.existsSync(dest) && !fs.existsSync(src), 'the file filed', 30000);
    assert.match(await row.getByTestId('detail').innerText(), /^File invoices · Move to · /);
    assert.equal(await row.locator('.path-chip').first().innerText(), 'invoice "March" 2026.pdf');
    assert.equal(await row.locator('.path-chip').nth(1).innerText(), '~/Documents/Invoices/invoice _March_ 2026.pdf');
    assert.equal(await page.getByTestId('undo-today').count(), 1);

    // Reveal hands the destination to the shell.
    await row.getByRole('button', { name: 'Reveal' }).click();
    await waitFor(() => daemon.calls.some((c) => c.cmd === 'reveal_path'), 'reveal_path');
    assert.deepEqual(daemon.calls.find((c) => c.cmd === 'reveal_path').args, { path: dest });

    // Undo: the file is back where it was and the entry is marked undone.
    await row.getByRole('button', { name: 'Undo' }).click();
    await row.getByText('undone', { exact: true }).waitFor({ timeout: 15000 });
    assert.ok(fs.existsSync(src), 'the file is back in Downloads');
    assert.ok(!fs.existsSync(dest), 'the filed copy is gone');
    assert.equal(await row.getByRole('button').count(), 0);
    await page.getByTestId('undo-today').waitFor({ state: 'detached' });
    // The daemon agrees: the run is undone and a second undo is refused.
    const history = (await daemon.request({ type: 'GetHistory', limit: 10 })).data;
    assert.equal(history.length, 1);
    assert.equal(history[0].undone, true);
    const again = await daemon.request({ type: 'Undo', run_id: history[0].run_id });
    assert.equal(again.type, 'Error');
    assert.match(again.data.message, /already undone/);

    // The dashboard shows the daemon's own figures.
    await page.locator('[data-nav="dashboard"]').click();
    await page.getByTestId('lifetime').waitFor({ timeout: 15000 });
    const stats = (await daemon.request({ type: 'GetStats' })).data;
    assert.equal(stats.total_runs, 1);
    const figures = (await page.getByTestId('figure').allInnerTexts()).map((f) =>
      f
        .split('\n')
        .map((s) => s.trim())
        .filter(Boolean)
    );
    const bytes = (n) => (n < 1024 ? `${n} B` : null);
    assert.deepEqual(figures, [
      ['Files organized', String(stats.total_runs)],
      ['Space moved', bytes(stats.total_bytes)],
      ['Sweeps', String(stats.total_batches)],
      ['files per run', stats.total_batches ? (Math.round((stats.total_runs / stats.total_batches) * 10) / 10).toString() : '0'],
      ['Undone', String(stats.undone)],
      ['Errors', String(stats.errors)]
    ]);
    const topRules = await page.getByTestId('top-rule').allInnerTexts();
    assert.equal(topRules.length, stats.by_rule.length);
    assert.match(topRules[0], new RegExp(`^File invoices\\s+${stats.by_rule[0].runs} · `));
    assert.equal(await page.getByTestId('undo-today-count').innerText(), '0');

    // The export goes through the shell's save dialog into a real file.
    await page.getByTestId('export-csv').click();
    await page.getByText('Exported 1 rows').waitFor();
    const csv = fs.readFileSync(path.join(daemon.saves, 'quarrin-history.csv'), 'utf8');
    const lines = csv.split('\r\n');
    assert.equal(lines[0], 'time,rule,status,file,actions');
    // The run was undone above: the export says so.
    assert.match(
      lines[1],
      /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z,"File invoices",undone,".*\/Downloads\/invoice ""March"" 2026\.pdf","Move"$/
    );
    assert.equal(lines.length, 2);

    // A run whose filed file the user deleted since, its Undo pressed before
    // the view knew: nothing comes back, and the page says so in the user's
    // words, naming the file and what would help. The run is not undone: its
    // row says what happened, and nothing counts it.
    await page.locator('[data-nav="activity"]').click();
    await page.getByTestId('activity-row').first().waitFor();
    const src2 = path.join(daemon.home, 'Downloads', 'receipt.pdf');
    const dest2 = path.join(daemon.home, 'Documents', 'Invoices', 'receipt.pdf');
    fs.writeFileSync(src2, '%PDF-1.4 receipt\n');
    await waitFor(() => fs.existsSync(dest2), 'receipt filed', 30000);
    const second = page.locator('[data-testid="activity-row"]', { hasText: 'receipt.pdf' });
    await second.getByRole('button', { name: 'Undo' }).waitFor({ timeout: 15000 });
    const runId = await second.getAttribute('data-run');
    fs.rmSync(dest2);
    await second.getByRole('button', { name: 'Undo' }).click();
    const toast = page.locator('[data-testid="toast"][data-kind="error"]');
    await toast.waitFor({ timeout: 15000 });
    const told = await toast.getByTestId('toast-text').innerText();
    assert.equal(
      told,
      '“receipt.pdf” could not be put back: it was deleted or moved after the rule ran. ' +
        'Put the file back where the rule left it, and Undo is offered again.'
    );
    assert.ok(!told.includes(runId) && !told.includes(daemon.home) && !told.includes('undo of run'), told);
    await second.getByTestId('not-put-back').waitFor({ timeout: 15000 });
    assert.equal(
      await second.getByTestId('not-put-back').innerText(),
      '“receipt.pdf” not put back: the file was gone. Put the file back where the rule left it, and Undo is offered again.'
    );
    assert.equal(await second.getByTestId('undo-blocked-chip').innerText(), 'Not put back');
    assert.equal(await second.getByText('undone', { exact: true }).count(), 0);
    // Neither Undo nor Reveal: there is no file to take back or to show.
    assert.equal(await second.getByRole('button').count(), 0);
    await shoot(page, 'activity-undo-refused', second);
    assert.ok(!fs.existsSync(src2));
    const receipt = (await daemon.request({ type: 'GetHistory', limit: 10 })).data.find((e) => e.run_id === runId);
    assert.equal(receipt.undone, false);
    // Any other client gets the entry's own fields alone.
    assert.deepEqual(Object.keys(receipt), [
      'run_id',
      'batch_id',
      'rule_id',
      'rule_name',
      'file',
      'at_unix',
      'status',
      'error',
      'undone',
      'simulated',
      'tags',
      'records'
    ]);
    await page
      .locator('[data-testid="toast"] button')
      .first()
      .click()
      .catch(() => {});

    // The day's undo takes back what it can and leaves a run of which
    // nothing can come back as it is, its row still saying why and what
    // would help; asked again, nothing of today is left to fail on.
    const today = ['a.pdf', 'b.pdf', 'c.pdf'];
    for (const name of today) fs.writeFileSync(path.join(daemon.home, 'Downloads', name), `%PDF-1.4 ${name}\n`);
    const filed = (name) => path.join(daemon.home, 'Documents', 'Invoices', name);
    await waitFor(() => today.every((n) => fs.existsSync(filed(n))), 'the three filed', 30000);
    for (const name of today)
      await page
        .locator('[data-testid="activity-row"]', { hasText: name })
        .getByRole('button', { name: 'Undo' })
        .waitFor({ timeout: 15000 });
    fs.rmSync(filed('b.pdf'));
    page.once('dialog', (d) => d.accept());
    await page.getByTestId('undo-today').click();
    const dayToast = page.locator('[data-testid="toast"]', { hasText: 'Reversed 2 actions from today.' });
    await dayToast.waitFor({ timeout: 15000 });
    assert.equal(await dayToast.getAttribute('data-kind'), 'ok');
    for (const name of ['a.pdf', 'c.pdf']) assert.ok(fs.existsSync(path.join(daemon.home, 'Downloads', name)), name);
    await page.getByTestId('undo-today').waitFor({ state: 'detached', timeout: 15000 });
    const blockedB = page.locator('[data-testid="activity-row"]', { hasText: 'b.pdf' });
    assert.equal(
      await blockedB.getByTestId('undo-blocked').innerText(),
      '“b.pdf” could not be put back: it was deleted or moved after the rule ran. ' +
        'Put the file back where the rule left it, and Undo is offered again.'
    );
    assert.equal(await blockedB.getByTestId('undo-blocked-chip').innerText(), 'Can’t be undone');
    assert.equal(await blockedB.getByText('undone', { exact: true }).count(), 0);
    for (const name of ['a.pdf', 'c.pdf'])
      await page.locator('[data-testid="activity-row"]', { hasText: name }).getByText('undone', { exact: true }).waitFor();
    await shoot(page, 'activity-undo-today-partly', blockedB);
    const since = await daemon.request({ type: 'UndoSince', since_unix: 0 });
    assert.deepEqual(since, { type: 'Undone', data: { count: 0 } });
    // Counted are only the runs whose files came back: the invoice, a.pdf and c.pdf.
    await page.locator('[data-nav="dashboard"]').click();
    await page.getByTestId('lifetime').waitFor({ timeout: 15000 });
    assert.equal(await page.getByTestId('undo-today-count').innerText(), '0');
    assert.equal((await daemon.request({ type: 'GetStats' })).data.undone, 3);
    const undoneFigure = page.getByTestId('figure').filter({ hasText: 'Undone' });
    assert.deepEqual(
      (await undoneFigure.innerText())
        .split('\n')
        .map((t) => t.trim())
        .filter(Boolean),
      ['Undone', '3']
    );
    await shoot(page, 'dashboard-undone-counted', undoneFigure);
  }
);

testReal(
  'activity-real: a run whose filed file was deleted since is neither counted nor offered for undo, its row says why',
  async ({ page, base, daemon }) => {
    await openActivityWithFilingRule(page, base, daemon);

    const names = ['kept.pdf', 'deleted.pdf'];
    const filed = (name) => path.join(daemon.home, 'Documents', 'Invoices', name);
    for (const name of names) fs.writeFileSync(path.join(daemon.home, 'Downloads', name), `%PDF-1.4 ${name}\n`);
    await waitFor(() => names.every((n) => fs.existsSync(filed(n))), 'both filed', 30000);
    const rowOf = (name) => page.locator('[data-testid="activity-row"]', { hasText: name });
    for (const name of names) await rowOf(name).getByRole('button', { name: 'Undo' }).waitFor({ timeout: 15000 });
    // The user moves one filed file away: its run can no longer be undone
    // whole. (Moved, not deleted: only the very file the rule moved, put
    // back, makes the run whole again; a new file of that name is the user's.)
    const aside = path.join(daemon.home, 'aside.pdf');
    fs.renameSync(filed('deleted.pdf'), aside);

    // The dashboard counts only the run an undo would take back whole.
    await page.locator('[data-nav="dashboard"]').click();
    await page.getByTestId('lifetime').waitFor({ timeout: 15000 });
    assert.equal(await page.getByTestId('undo-today-count').innerText(), '1');
    await page.getByTestId('undo-today-card').getByText('reversible action today').waitFor();
    await shoot(page, 'dashboard-undo-blocked');

    // Activity says on the row why, in place of an Undo that would fall short;
    // the intact run keeps its Undo.
    await page.locator('[data-nav="activity"]').click();
    const broken = rowOf('deleted.pdf');
    await broken.getByTestId('undo-blocked').waitFor({ timeout: 15000 });
    assert.equal(await broken.getByRole('button', { name: 'Undo' }).count(), 0);
    assert.equal(await broken.getByTestId('undo-blocked-chip').innerText(), 'Can’t be undone');
    const said = await broken.getByTestId('undo-blocked').innerText();
    assert.equal(
      said,
      '“deleted.pdf” could not be put back: it was deleted or moved after the rule ran. ' +
        'Put the file back where the rule left it, and Undo is offered again.'
    );
    assert.ok(!said.includes(daemon.home), said);
    assert.equal(await rowOf('kept.pdf').getByRole('button', { name: 'Undo' }).count(), 1);
    assert.equal(await rowOf('kept.pdf').getByTestId('undo-blocked').count(), 0);
    // Reveal only where the file is.
    assert.equal(await broken.getByRole('button', { name: 'Reveal' }).count(), 0);
    assert.equal(await rowOf('kept.pdf').getByRole('button', { name: 'Reveal' }).count(), 1);
    await shoot(page, 'activity-undo-blocked', broken);

    // "Undo everything from today" announces the one run it will take back.
    let asked = '';
    page.once('dialog', (d) => {
      asked = d.message().split('\u001f')[0];
      void d.dismiss();
    });
    await page.getByTestId('undo-today').click();
    await waitFor(() => asked !== '', 'the confirmation');
    assert.equal(asked, 'Undo everything Quarrin did today? This reverses 1 action.');

    // The file back where the rule left it: the run is offered again.
    fs.renameSync(aside, filed('deleted.pdf'));
    await page.locator('[data-nav="dashboard"]').click();
    await page.getByTestId('lifetime').waitFor({ timeout: 15000 });
    await waitFor(async () => (await page.getByTestId('undo-today-count').innerText()) === '2', 'both counted again');
  }
);

testReal(
  'activity-real: a photo whose sidecar was deleted since keeps its Undo, worded with what stays, and is put back',
  async ({ page, base, daemon }) => {
    const pictures = path.join(daemon.home, 'Pictures', 'Sorted');
    await daemon.request({
      type: 'CreateRule',
      rule: ruleFixture({
        id: '',
        name: 'Sort photos',
        watch: { folders: [path.join(daemon.home, 'Downloads')], recursive: false },
        condition: { type: 'Text', target: 'Name', op: 'EndsWith', value: '.jpg', case_sensitive: false, negate: false },
        actions: [{ type: 'Place', folder: pictures, name: null, keep_original: false, with_companions: ['xmp'], conflict: 'rename' }]
      })
    });
    await daemon.attach(page);
    await open(page, base, { bridge: null, storage: quiet });
    await page.locator('[data-nav="activity"]').click();
    await page.getByText('No activity yet.').waitFor({ timeout: 15000 });

    const downloads = path.join(daemon.home, 'Downloads');
    fs.writeFileSync(path.join(downloads, 'photo.xmp'), '<x:xmpmeta/>\n');
    fs.writeFileSync(path.join(downloads, 'photo.jpg'), 'not really a jpeg\n');
    await waitFor(
      () => fs.existsSync(path.join(pictures, 'photo.jpg')) && fs.existsSync(path.join(pictures, 'photo.xmp')),
      'photo and sidecar filed',
      30000
    );
    const row = page.locator('[data-testid="activity-row"]', { hasText: 'photo.jpg' });
    await row.getByRole('button', { name: 'Undo' }).waitFor({ timeout: 15000 });
    // The user deletes the sidecar; the photo could still go back.
    fs.rmSync(path.join(pictures, 'photo.xmp'));

    // Counted among today's reversible runs.
    await page.locator('[data-nav="dashboard"]').click();
    await page.getByTestId('lifetime').waitFor({ timeout: 15000 });
    assert.equal(await page.getByTestId('undo-today-count').innerText(), '1');

    // Its row keeps the Undo and says what will stay; no hint to put anything back.
    await page.locator('[data-nav="activity"]').click();
    await row.getByTestId('undo-partial').waitFor({ timeout: 15000 });
    assert.equal(await row.getByTestId('undo-partial').innerText(), '“photo.xmp” can’t be put back; the rest can.');
    assert.equal(await row.getByTestId('undo-blocked').count(), 0);
    assert.equal(await row.getByRole('button', { name: 'Reveal' }).count(), 1);
    await shoot(page, 'activity-undo-partial', row);

    await row.getByRole('button', { name: 'Undo' }).click();
    const toast = page.locator('[data-testid="toast"]', { hasText: 'photo.xmp' });
    await toast.waitFor({ timeout: 15000 });
    assert.equal(await toast.getAttribute('data-kind'), 'ok');
    assert.equal(
      await toast.getByTestId('toast-text').innerText(),
      '“photo.xmp” could not be put back: it was deleted or moved after the rule ran. ' +
        'Everything else was put back; there is nothing more to undo.'
    );
    await row.getByText('undone', { exact: true }).waitFor({ timeout: 15000 });
    assert.ok(fs.existsSync(path.join(downloads, 'photo.jpg')), 'the photo is back');
    assert.ok(!fs.existsSync(path.join(pictures, 'photo.jpg')));
    assert.equal(await row.getByTestId('not-put-back').innerText(), '“photo.xmp” not put back: the file was gone.');
    assert.equal(await row.getByRole('button').count(), 0);
    await shoot(page, 'activity-undo-partial-done', row);

    // The photo came back: the run counts as undone.
    await page.locator('[data-nav="dashboard"]').click();
    await page.getByTestId('lifetime').waitFor({ timeout: 15000 });
    assert.equal((await daemon.request({ type: 'GetStats' })).data.undone, 1);
    const undoneFigure = page.getByTestId('figure').filter({ hasText: 'Undone' });
    await waitFor(async () => (await undoneFigure.innerText()).includes('1'), 'the Undone figure', 15000);
    assert.equal(await page.getByTestId('undo-today-count').innerText(), '0');
  }
);

testReal('activity-real: Reveal of a file that went after the view loaded says so and opens nothing', async ({ page, base, daemon }) => {
  await openActivityWithFilingRule(page, base, daemon);
  fs.writeFileSync(path.join(daemon.home, 'Downloads', 'gone.pdf'), '%PDF-1.4\n');
  const dest = path.join(daemon.home, 'Documents', 'Invoices', 'gone.pdf');
  const row = page.getByTestId('activity-row').first();
  await row.waitFor({ timeout: 30000 });
  await waitFor(() => fs.existsSync(dest), 'the file filed', 30000);
  const reveal = row.getByRole('button', { name: 'Reveal' });
  await reveal.waitFor();
  // The user deletes it in the file manager; the view still shows the row it loaded.
  fs.rmSync(dest);
  const openedBefore = daemon.opened.length;
  await reveal.click();
  const toast = page.getByTestId('toast').filter({ hasText: 'is no longer in' });
  await toast.waitFor();
  assert.match(await toast.innerText(), /“gone\.pdf” is no longer in .*Invoices — it was moved or deleted after this list was shown\./);
  await shoot(page, 'activity-reveal-gone', toast);
  assert.equal(daemon.opened.length, openedBefore, 'no folder opened');
  // Read again: the row no longer offers Reveal.
  await reveal.waitFor({ state: 'detached', timeout: 15000 });
});

testReal(
  'activity-real: a copy the user changed since is left by its undo; its row says so and offers no Undo, nothing counts it, until the copy is gone',
  async ({ page, base, daemon }) => {
    const downloads = path.join(daemon.home, 'Downloads');
    const backup = path.join(daemon.home, 'Backup');
    await daemon.request({
      type: 'CreateRule',
      rule: ruleFixture({
        id: '',
        name: 'Back up notes',
        watch: { folders: [downloads], recursive: false },
        condition: { type: 'Text', target: 'Name', op: 'EndsWith', value: '.txt', case_sensitive: false, negate: false },
        actions: [{ type: 'Place', folder: backup, name: null, keep_original: true, with_companions: [], conflict: 'rename' }]
      })
    });
    await daemon.attach(page);
    await open(page, base, { bridge: null, storage: quiet });
    await page.locator('[data-nav="activity"]').click();
    await page.getByText('No activity yet.').waitFor({ timeout: 15000 });

    fs.writeFileSync(path.join(downloads, 'notes.txt'), 'the notes\n');
    const copy = path.join(backup, 'notes.txt');
    await waitFor(() => fs.existsSync(copy), 'the copy made', 30000);
    const row = page.locator('[data-testid="activity-row"]', { hasText: 'notes.txt' });
    await row.getByRole('button', { name: 'Undo' }).waitFor({ timeout: 15000 });
    const [run] = (await daemon.request({ type: 'GetHistory', limit: 10 })).data;
    // The user's change comes well after the run, where the undo tells the two apart.
    await waitFor(() => Date.now() / 1000 > run.at_unix + 2.5, 'the run some seconds past', 10000);
    fs.appendFileSync(copy, 'added by the user\n');

    await row.getByRole('button', { name: 'Undo' }).click();
    const toast = page.locator('[data-testid="toast"]', { hasText: 'notes.txt' });
    await toast.waitFor({ timeout: 15000 });
    assert.match(await toast.getByTestId('toast-text').innerText(), /was left where it is/);
    assert.equal(fs.readFileSync(copy, 'utf8'), 'the notes\nadded by the user\n');

    // Said on its row, after a reload as well: what was left and why, no Undo, a dot that is not a plain success.
    const leftSaid = async () => {
      await row.getByTestId('not-put-back').waitFor({ timeout: 15000 });
      assert.equal(await row.getByTestId('not-put-back').innerText(), '“notes.txt” left where it is: changed since the rule ran.');
      assert.equal(await row.getByTestId('undo-blocked-chip').innerText(), 'Not put back');
      assert.equal(await row.getByRole('button', { name: 'Undo' }).count(), 0);
      assert.match(await row.getByTestId('status-dot').getAttribute('style'), /--warn/);
      assert.equal(await page.getByTestId('undo-today').count(), 0);
    };
    await leftSaid();
    await shoot(page, 'activity-copy-left', row);
    await page.reload();
    await page.locator('[data-nav="activity"]').click();
    await leftSaid();

    // Nothing of today would come back: the dashboard counts nothing reversible.
    await page.locator('[data-nav="dashboard"]').click();
    await page.getByTestId('lifetime').waitFor({ timeout: 15000 });
    assert.equal(await page.getByTestId('undo-today-count').innerText(), '0');
    const entry = (await daemon.request({ type: 'GetHistory', limit: 10, undo_details: true })).data[0];
    assert.equal(entry.undone, false);
    assert.deepEqual(entry.undo_snags, [{ run_id: run.run_id, file: copy, reason: 'changed', settled: true }]);

    // Once the user took the copy away, Undo is offered again, and goes through.
    fs.rmSync(copy);
    await page.reload();
    await page.locator('[data-nav="activity"]').click();
    await row.getByRole('button', { name: 'Undo' }).waitFor({ timeout: 15000 });
    assert.equal(await row.getByTestId('undo-blocked-chip').count(), 0);
    await row.getByRole('button', { name: 'Undo' }).click();
    await row.getByText('undone', { exact: true }).waitFor({ timeout: 15000 });
    // The row says only what is true now: undone, with no note of what the first undo left, after a reload too.
    const undoneSaid = async () => {
      await row.getByText('undone', { exact: true }).waitFor({ timeout: 15000 });
      assert.equal(await row.getByTestId('not-put-back').count(), 0);
      assert.equal(await row.getByTestId('undo-blocked-chip').count(), 0);
    };
    await undoneSaid();
    await page.reload();
    await page.locator('[data-nav="activity"]').click();
    await undoneSaid();
    await shoot(page, 'activity-copy-undone-after-left', row);
    assert.equal((await daemon.request({ type: 'GetHistory', limit: 10, undo_details: true })).data[0].not_put_back, undefined);
  }
);

testReal(
  'activity-real: a run of 3,000 files is headed 3,000, today’s undo counts and announces all of them, and the export holds them all, past the history’s limit',
  async ({ page, base, daemon }) => {
    const inbox = path.join(daemon.home, 'Inbox');
    fs.mkdirSync(inbox);
    const total = 3000;
    for (let i = 0; i < total; i++) fs.writeFileSync(path.join(inbox, `doc-${i}.txt`), `${i}\n`);
    await daemon.request({
      type: 'CreateRule',
      rule: ruleFixture({
        id: '',
        name: 'Sort documents',
        watch: { folders: [inbox], recursive: false },
        condition: { type: 'Text', target: 'Name', op: 'EndsWith', value: '.txt', case_sensitive: false, negate: false },
        actions: [
          {
            type: 'Place',
            folder: path.join(daemon.home, 'Documents'),
            name: null,
            keep_original: false,
            with_companions: [],
            conflict: 'rename'
          }
        ]
      })
    });
    const [rule] = (await daemon.request({ type: 'ListRules' })).data;
    await daemon.request({ type: 'RunRuleNow', id: rule.id });
    await waitFor(async () => (await daemon.request({ type: 'GetStats' })).data.total_runs === total, 'the run done', 240000);
    const counted = await daemon.request({ type: 'CountUndoable', since_unix: 0 });
    assert.deepEqual(counted, { type: 'Count', data: { count: total } });

    await daemon.attach(page);
    await open(page, base, { bridge: null, storage: quiet });
    await page.locator('[data-nav="activity"]').click();
    const head = page.getByTestId('group-header').first();
    await head.waitFor({ timeout: 30000 });
    assert.match(await head.innerText(), /Sort documents\s*3,000 files · /);
    let asked = '';
    page.once('dialog', (d) => {
      asked = d.message().split('\u001f')[0];
      void d.dismiss();
    });
    await page.getByTestId('undo-today').click();
    await waitFor(() => asked !== '', 'the confirmation');
    assert.equal(asked, 'Undo everything Quarrin did today? This reverses 3,000 actions.');

    await page.locator('[data-nav="dashboard"]').click();
    await page.getByTestId('lifetime').waitFor({ timeout: 15000 });
    assert.equal(await page.getByTestId('undo-today-count').innerText(), '3,000');
    await page.getByTestId('undo-today-card').getByText('reversible actions today').waitFor();
    await shoot(page, 'dashboard-undo-3000');

    // The export holds every run, past the newest thousand the views show.
    await page.getByTestId('export-csv').click();
    await page.getByText('Exported 3000 rows').waitFor({ timeout: 60000 });
    const lines = fs.readFileSync(path.join(daemon.saves, 'quarrin-history.csv'), 'utf8').split('\r\n');
    assert.equal(lines[0], 'time,rule,status,file,actions');
    assert.equal(lines.length, 1 + total);
    const files = new Set(lines.slice(1).map((l) => /\/doc-(\d+)\.txt"/.exec(l)?.[1]));
    assert.equal(files.size, total);
    assert.ok(!files.has(undefined));
  }
);
