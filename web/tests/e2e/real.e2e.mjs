// The page shell against a real quarrind through the page bridge.
import assert from 'node:assert/strict';
import { testReal } from './realdaemon.mjs';
import { open, waitFor } from './support.mjs';

testReal('the page pauses and resumes a real daemon and follows its status', async ({ page, base, daemon }) => {
  await daemon.attach(page);
  await open(page, base, { bridge: null });
  const chip = page.getByTestId('pause-chip');
  await waitFor(async () => (await chip.innerText()).trim() === 'Running — pause', 'the running chip');
  await chip.click();
  await waitFor(async () => (await chip.innerText()).trim() === 'Paused — resume', 'the paused chip');
  assert.equal((await daemon.request({ type: 'Status' })).data.paused, true);
  await chip.click();
  await waitFor(async () => (await chip.innerText()).trim() === 'Running — pause', 'the chip after resuming');
  assert.equal((await daemon.request({ type: 'Status' })).data.paused, false);
  assert.equal(await page.getByTestId('down-banner').count(), 0);
});
