// The window keeps its promises, against a real quarrind: a rule that Run now
// saves acts on nothing while its preview is open and after a Cancel, its run
// counts what it did, and a run while rules are paused says so before and
// after, as the resume after it says what arrived meanwhile; a rule held off
// for its Run is switched on also when the engine restarts before the run ends,
// and when the window is gone before it ends; an active rule looked at through
// Run now and Cancel is on again; a Run pressed as the list first shows is told.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { testReal } from './realdaemon.mjs';
import { open, shots, waitFor } from './support.mjs';

const PDFS = ['a.pdf', 'b.pdf', 'c.pdf', 'd.pdf'];

// The view as the user sees it, at the window's size and at 150 % (the
// window's 832×565 pixels hold two thirds as many page pixels).
async function shoot(page, name) {
  const size = page.viewportSize();
  await page.screenshot({ path: path.join(shots, `${name}.png`) });
  await page.setViewportSize({ width: Math.round(size.width / 1.5), height: Math.round(size.height / 1.5) });
  await page.screenshot({ path: path.join(shots, `${name}-150.png`) });
  await page.setViewportSize(size);
}

// A scheduler tick has run since now: a rule appended after every other one
// files a fresh file of its own folder at every tick (a schedule of 0 s, no
// file events), and the rules of a tick run in list order, so once its file
// has moved every rule before it has had that tick.
async function aTickLater(daemon, n) {
  const inbox = path.join(daemon.home, 'witness');
  const done = path.join(daemon.home, 'witnessed');
  fs.mkdirSync(inbox, { recursive: true });
  const rules = (await daemon.request({ type: 'ListRules' })).data;
  if (!rules.some((r) => r.name === 'Witness'))
    await daemon.request({
      type: 'CreateRule',
      rule: {
        id: '',
        name: 'Witness',
        enabled: true,
        group: null,
        watch: { folders: [inbox], recursive: false },
        triggers: [],
        schedule_secs: 0,
        schedule_at: null,
        system_triggers: [],
        active_window: null,
        condition: { type: 'All', nodes: [] },
        actions: [{ type: 'Place', folder: done, name: null, keep_original: false, with_companions: [], conflict: 'rename' }],
        continue_matching: false,
        shadow: false
      }
    });
  fs.writeFileSync(path.join(inbox, `tick-${n}.txt`), 'x');
  await waitFor(() => fs.existsSync(path.join(done, `tick-${n}.txt`)), `a scheduler tick (${n})`, 40000);
}

async function templateRunNow(page, base, daemon, files = PDFS, count = 'Preview: 4 files would be handled') {
  const downloads = path.join(daemon.home, 'Downloads');
  for (const f of files) fs.writeFileSync(path.join(downloads, f), 'x'.repeat(100));
  await daemon.attach(page);
  await open(page, base, { bridge: null });
  const chip = page.getByTestId('pause-chip');
  await waitFor(async () => (await chip.innerText()).trim() === 'Running — pause', 'the running chip', 30000);
  await page.getByRole('button', { name: 'From template' }).click();
  await page
    .getByTestId('template-menu')
    .getByRole('button', { name: /Sort documents/ })
    .click();
  await page.locator('[data-rule-editor]').waitFor();
  await page.getByPlaceholder('/home/…/Downloads').fill('~/Downloads');
  await page.getByRole('button', { name: 'Run now' }).click();
  await page.locator('[data-preview-count]').getByText(count).waitFor({ timeout: 60000 });
  return page.getByRole('dialog').filter({ has: page.locator('[data-preview-count]') });
}

// A rule that files the PDFs arriving in Downloads into Documents.
function pdfRule(daemon, enabled = true) {
  return {
    id: '',
    name: 'File PDFs',
    enabled,
    group: null,
    watch: { folders: [path.join(daemon.home, 'Downloads')], recursive: false },
    triggers: ['Created'],
    schedule_secs: null,
    schedule_at: null,
    system_triggers: [],
    active_window: null,
    condition: { type: 'All', nodes: [{ type: 'FileType', any_of: ['pdf'], negate: false }] },
    actions: [
      {
        type: 'Place',
        folder: path.join(daemon.home, 'Documents'),
        name: null,
        keep_original: false,
        with_companions: [],
        conflict: 'rename'
      }
    ],
    continue_matching: false,
    shadow: false
  };
}

const left = (daemon) => PDFS.filter((f) => fs.existsSync(path.join(daemon.home, 'Downloads', f)));
const sortDocs = async (daemon) => (await daemon.request({ type: 'ListRules' })).data.find((r) => r.name === 'Sort documents');

testReal(
  'promises: the template’s Run now moves nothing while its preview is open, and Cancel leaves the rule off',
  async ({ page, base, daemon }) => {
    const preview = await templateRunNow(page, base, daemon);
    // Saved, but switched off: the template's schedule does not run at the next tick.
    assert.equal((await sortDocs(daemon)).enabled, false);
    assert.equal(await preview.locator('[data-preview-held-off]').count(), 1);
    await aTickLater(daemon, 1);
    assert.deepEqual(left(daemon), PDFS, 'nothing moves while the preview is open');
    await shoot(page, 'promises-preview-held');

    await preview.getByRole('button', { name: 'Cancel' }).click();
    await preview.waitFor({ state: 'detached' });
    const held = page.locator('[data-rule-editor] [data-held-off]');
    assert.match(await held.innerText(), /^Saved switched off/);
    await shoot(page, 'promises-editor-held');
    await page.locator('[data-rule-editor]').getByRole('button', { name: 'Cancel' }).click();
    await page.getByTestId('toast').getByText('“Sort documents” is saved switched off').waitFor();
    assert.equal((await sortDocs(daemon)).enabled, false);
    await aTickLater(daemon, 2);
    assert.deepEqual(left(daemon), PDFS, 'nothing moves after a Cancel');
  }
);

testReal(
  'promises: Run in the template’s preview files all four, says four, and then switches the rule on',
  async ({ page, base, daemon }) => {
    const preview = await templateRunNow(page, base, daemon);
    // The user reads the preview past a scheduler tick: the run still finds all four.
    await aTickLater(daemon, 1);
    assert.deepEqual(left(daemon), PDFS);
    await preview.getByRole('button', { name: 'Run', exact: true }).click();
    await page.getByTestId('toast').getByText('“Sort documents” — organized 4 files').waitFor({ timeout: 30000 });
    assert.deepEqual(left(daemon), []);
    for (const f of PDFS) assert.ok(fs.existsSync(path.join(daemon.home, 'Documents', f)), `${f} filed`);
    await waitFor(async () => (await sortDocs(daemon)).enabled === true, 'the rule switched on after its run');
    assert.equal(await page.locator('[data-rule-editor] [data-held-off]').count(), 0);
  }
);

testReal(
  'promises: Run while paused says before and after that nothing runs, and the resume says what arrived meanwhile',
  async ({ page, base, daemon }) => {
    const downloads = path.join(daemon.home, 'Downloads');
    fs.writeFileSync(path.join(downloads, 'invoice.pdf'), 'x'.repeat(100));
    await daemon.request({
      type: 'CreateRule',
      rule: {
        id: '',
        name: 'File PDFs',
        enabled: true,
        group: null,
        watch: { folders: [downloads], recursive: false },
        triggers: ['Created'],
        schedule_secs: null,
        schedule_at: null,
        system_triggers: [],
        active_window: null,
        condition: { type: 'All', nodes: [{ type: 'FileType', any_of: ['pdf'], negate: false }] },
        actions: [
          {
            type: 'Place',
            folder: path.join(daemon.home, 'Documents'),
            name: null,
            keep_original: false,
            with_companions: [],
            conflict: 'rename'
          }
        ],
        continue_matching: false,
        shadow: false
      }
    });
    await daemon.attach(page);
    await open(page, base, { bridge: null });
    const chip = page.getByTestId('pause-chip');
    await waitFor(async () => (await chip.innerText()).trim() === 'Running — pause', 'the running chip');
    await chip.click();
    await waitFor(async () => (await chip.innerText()).trim() === 'Paused — resume', 'the paused chip');

    const row = page.locator('[data-rule-id]').first();
    await row.hover();
    await row.getByRole('button', { name: 'Run', exact: true }).click();
    const preview = page.getByRole('dialog').filter({ has: page.locator('[data-preview-count]') });
    // Before: the preview says nothing runs while paused, and offers the resume.
    const note = preview.locator('[data-preview-paused]');
    await note.waitFor();
    assert.match(await note.innerText(), /Rules are paused, so Run would handle nothing/);
    assert.equal(await note.getByRole('button', { name: 'Resume' }).count(), 1);
    await preview.locator('[data-preview-count]').getByText('Preview: 0 files would be handled').waitFor();
    await shoot(page, 'promises-preview-paused');
    // After: no green "0 files organized", but why and the way to resume.
    await preview.getByRole('button', { name: 'Run', exact: true }).click();
    const after = page.getByTestId('toast').filter({ hasText: 'did not run' });
    await after.waitFor();
    assert.equal(await after.getAttribute('data-kind'), 'error');
    assert.match(await after.innerText(), /“File PDFs” did not run: rules are paused\. Resume with “Paused — resume” in the title bar/);
    assert.equal(await page.getByTestId('toast').filter({ hasText: 'organized' }).count(), 0);
    assert.ok(fs.existsSync(path.join(downloads, 'invoice.pdf')));
    await shoot(page, 'promises-paused-run');
    await after.getByTestId('toast-dismiss').click();

    // The preview's own Resume; the resume then says what arrived meanwhile stays.
    await row.hover();
    await row.getByRole('button', { name: 'Run', exact: true }).click();
    await preview.locator('[data-preview-resume]').click();
    await waitFor(async () => (await chip.innerText()).trim() === 'Running — pause', 'the chip after resuming');
    await preview.locator('[data-preview-paused]').waitFor({ state: 'detached' });
    const resumed = page.getByTestId('toast').filter({ hasText: 'Rules run again' });
    await resumed.waitFor();
    assert.match(await resumed.innerText(), /Files that arrived while they were paused are filed only by scheduled rules/);
    await shoot(page, 'promises-resumed');
    await preview.getByRole('button', { name: 'Cancel' }).click();
    // A note like any other: it goes by itself.
    await resumed.waitFor({ state: 'detached', timeout: 15000 });
  }
);

testReal(
  'promises: a rule held off for its Run is switched on when the engine restarts before the run ends',
  async ({ page, base, daemon }) => {
    const downloads = path.join(daemon.home, 'Downloads');
    const many = Array.from({ length: 3000 }, (_, i) => `doc-${String(i).padStart(4, '0')}.pdf`);
    const preview = await templateRunNow(page, base, daemon, many, /Preview: [\d,]+\+? files would be handled/);
    assert.equal((await sortDocs(daemon)).enabled, false);

    // Run, and the engine killed while the run is under way: it never says
    // the run finished. The window's program starts a new one.
    const [pid] = daemon.pids();
    assert.ok(pid, 'the engine runs from the test’s copy');
    const documents = path.join(daemon.home, 'Documents');
    await preview.getByRole('button', { name: 'Run', exact: true }).click();
    await waitFor(() => fs.existsSync(documents) && fs.readdirSync(documents).length > 0, 'the run under way', 30000);
    process.kill(pid, 'SIGKILL');
    const stayed = many.filter((f) => fs.existsSync(path.join(downloads, f))).length;
    assert.ok(stayed > 0, 'the kill came before the run had moved every file');
    await waitFor(() => daemon.pids().some((p) => p !== pid), 'a new engine', 30000);
    await waitFor(async () => (await sortDocs(daemon).catch(() => null))?.enabled === true, 'the rule switched on', 30000);
    await waitFor(async () => (await page.getByTestId('run-row').count()) === 0, 'no run shown running', 10000);
  },
  { ownProgram: true }
);

testReal(
  'promises: an active rule looked at through Run now stays on, files what came meanwhile after Cancel, and a new PDF',
  async ({ page, base, daemon }) => {
    await daemon.request({ type: 'CreateRule', rule: pdfRule(daemon) });
    await daemon.attach(page);
    await open(page, base, { bridge: null });
    const row = page.locator('[data-rule-id]').first();
    const toggle = row.getByRole('button', { name: 'Toggle rule' });
    await waitFor(async () => (await toggle.getAttribute('aria-pressed')) === 'true' && (await toggle.isEnabled()), 'the rule on');
    await row.hover();
    await row.getByRole('button', { name: 'Edit' }).click();
    const editor = page.locator('[data-rule-editor]');
    await editor.waitFor();
    await editor.getByRole('button', { name: 'Run now' }).click();
    const preview = page.getByRole('dialog').filter({ has: page.locator('[data-preview-count]') });
    await preview.locator('[data-preview-count]').getByText('Preview: 0 files would be handled').waitFor({ timeout: 30000 });
    // Looking changes nothing saved: the rule stays on, and the engine holds
    // it back, so a PDF saved now waits for the preview's end.
    assert.equal((await daemon.request({ type: 'ListRules' })).data[0].enabled, true, 'the rule stays on while looked at');
    const waiting = path.join(daemon.home, 'Downloads', 'while-looking.pdf');
    fs.writeFileSync(waiting, 'x'.repeat(100));
    await new Promise((r) => setTimeout(r, 2000));
    assert.ok(fs.existsSync(waiting), 'a PDF saved while the preview is open waits');
    await preview.getByRole('button', { name: 'Cancel' }).click();
    await preview.waitFor({ state: 'detached' });
    await waitFor(
      () => fs.existsSync(path.join(daemon.home, 'Documents', 'while-looking.pdf')),
      'the waiting PDF filed after Cancel',
      15000
    );
    // Back in the editor: on, and nothing says it is off.
    assert.equal((await daemon.request({ type: 'ListRules' })).data[0].enabled, true, 'the rule on');
    assert.equal(await editor.locator('[data-held-off]').count(), 0);
    await shoot(page, 'promises-editor-on-again');
    await editor.getByRole('button', { name: 'Cancel' }).click();
    await editor.waitFor({ state: 'detached' });
    assert.equal(await page.getByTestId('toast').filter({ hasText: 'saved switched off' }).count(), 0);
    await waitFor(async () => (await toggle.getAttribute('aria-pressed')) === 'true', 'the list shows it on');
    // And it works: a PDF saved now is filed.
    fs.writeFileSync(path.join(daemon.home, 'Downloads', 'new.pdf'), 'x'.repeat(100));
    await waitFor(() => fs.existsSync(path.join(daemon.home, 'Documents', 'new.pdf')), 'the new PDF filed', 30000);
  }
);

testReal(
  'promises: a rule held off for its Run is switched on when the window is gone before the run ends',
  async ({ page, base, daemon }) => {
    const downloads = path.join(daemon.home, 'Downloads');
    const many = Array.from({ length: 3000 }, (_, i) => `doc-${String(i).padStart(4, '0')}.pdf`);
    const preview = await templateRunNow(page, base, daemon, many, /Preview: [\d,]+\+? files would be handled/);
    assert.equal((await sortDocs(daemon)).enabled, false);
    // Run, and the window ends at once (a quit, a log-out): nothing of the page is left.
    await preview.getByRole('button', { name: 'Run', exact: true }).click();
    await waitFor(() => daemon.calls.some((c) => c.cmd === 'daemon_request' && c.args.req.type === 'RunRuleNow'), 'the run asked for');
    await page.close();
    await waitFor(() => many.every((f) => !fs.existsSync(path.join(downloads, f))), 'the run through', 60000);
    await waitFor(async () => (await sortDocs(daemon)).enabled === true, 'the rule switched on', 30000);
    // The window started again shows it on.
    const again = await page.context().newPage();
    try {
      await daemon.attach(again);
      await open(again, base, { bridge: null });
      const row = again.locator('[data-rule-id]').filter({ hasText: 'Sort documents' });
      await waitFor(
        async () => (await row.getByRole('button', { name: 'Toggle rule' }).getAttribute('aria-pressed')) === 'true',
        'the list shows it on'
      );
    } finally {
      await again.close();
    }
  }
);

testReal('promises: Run pressed as the list first shows is told when its run ends', async ({ page, base, daemon }) => {
  await daemon.request({ type: 'CreateRule', rule: pdfRule(daemon, false) });
  for (const f of ['a.pdf', 'b.pdf']) fs.writeFileSync(path.join(daemon.home, 'Downloads', f), 'x'.repeat(100));
  await daemon.attach(page);
  await open(page, base, { bridge: null });
  const row = page.locator('[data-rule-id]').first();
  const run = row.getByRole('button', { name: 'Run', exact: true });
  await row.hover();
  await waitFor(() => run.isEnabled(), 'Run offered');
  await run.click();
  const preview = page.getByRole('dialog').filter({ has: page.locator('[data-preview-count]') });
  await preview.locator('[data-preview-count]').getByText('Preview: 2 files would be handled').waitFor({ timeout: 30000 });
  await preview.getByRole('button', { name: 'Run', exact: true }).click();
  await page.getByTestId('toast').getByText('“File PDFs” — organized 2 files').waitFor({ timeout: 30000 });
});
