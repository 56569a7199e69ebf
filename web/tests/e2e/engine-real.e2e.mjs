// The page shell against a real quarrind whose program goes missing and comes
// back: what the views say follows the engine, not the moment they opened.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { testReal } from './realdaemon.mjs';
import { open, shots, waitFor } from './support.mjs';

const text = async (locator) => ((await locator.count()) ? (await locator.innerText()).trim() : null);

testReal(
  'engine back: the program moved aside and the engine killed, Rules opened meanwhile fills in as the engine comes back',
  async ({ page, base, daemon }) => {
    const rule = {
      id: 'r1',
      name: 'PDFs to Documents',
      enabled: true,
      watch: { folders: [path.join(daemon.home, 'Downloads')], recursive: false },
      triggers: ['Created'],
      condition: { type: 'All', nodes: [{ type: 'FileType', any_of: ['pdf'], negate: false }] },
      actions: [{ type: 'Place', folder: path.join(daemon.home, 'Documents') }]
    };
    assert.equal((await daemon.request({ type: 'CreateRule', rule })).type, 'Ok');
    await daemon.attach(page);
    await open(page, base, { bridge: null });
    const chip = page.getByTestId('pause-chip');
    await waitFor(async () => (await text(chip)) === 'Running — pause', 'the running chip', 30000);
    await page.locator('[data-rule-id=r1]').waitFor();

    // The program moved aside, the engine killed: nothing can start it.
    const [pid] = daemon.pids();
    assert.ok(pid, 'the engine runs from the test’s copy');
    const aside = daemon.program + '.aside';
    fs.renameSync(daemon.program, aside);
    process.kill(pid, 'SIGKILL');
    const banner = page.getByTestId('down-banner');
    await banner.waitFor({ timeout: 30000 });
    await page.click('nav [data-nav=activity]');
    await page.getByTestId('view-unavailable').waitFor({ timeout: 30000 });
    await page.click('nav [data-nav=rules]');
    await page.getByTestId('rules-unavailable').waitFor({ timeout: 30000 });
    await banner.getByRole('button', { name: 'Restart engine' }).click();
    const failed = page.locator('[data-testid=toast-text]', { hasText: "Couldn't start the engine." });
    await failed.first().waitFor({ timeout: 30000 });

    // Back: the desktop program starts it again. The moment the window says
    // it runs, Rules no longer says it isn't running.
    fs.renameSync(aside, daemon.program);
    await waitFor(async () => (await text(chip)) === 'Running — pause', 'the running chip again', 30000);
    const newRule = page.locator('section[data-view=rules] header button', { hasText: 'New rule' });
    await waitFor(async () => !(await newRule.isDisabled()), 'New rule enabled');
    await waitFor(
      async () => (await page.getByTestId('rules-unavailable').count()) === 0 && (await page.locator('[data-rule-id=r1]').count()) === 1,
      'Rules filled in with the engine back',
      5000
    );
    await page.screenshot({ path: path.join(shots, 'engine-back-rules.png') });
  },
  { ownProgram: true }
);
