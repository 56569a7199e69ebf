// Browser tests of the page shell: notices, banners, navigation, theme and zoom.
import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from './harness.mjs';
import { calls, emit, notifications, open, pause, requests, shots, waitFor } from './support.mjs';

test('a plain browser shows only the notice', async ({ page, base }) => {
  await open(page, base, { bridge: null });
  await page.getByTestId('browser-notice').waitFor();
  assert.equal(
    await page.getByTestId('browser-notice').innerText(),
    'Running in a browser. Launch the Quarrin desktop app to manage rules.'
  );
  assert.equal(await page.getByTestId('pause-chip').count(), 0);
  assert.equal(await page.getByRole('button', { name: 'Minimize' }).count(), 0);
  assert.equal(await page.getByTestId('down-banner').count(), 0);
});

test('the shell asks for status, listens, then releases its event queue', async ({ page, base }) => {
  await open(page, base);
  await page.getByTestId('pause-chip').waitFor();
  assert.equal((await page.getByTestId('pause-chip').innerText()).trim(), 'Running — pause');
  await waitFor(() => page.evaluate(() => window.__readyCalls === 1), 'ready()');
  // The rules list listens while it is shown; on a view without listeners only the shell's remain.
  await page.locator('[data-nav="help"]').click();
  await page.locator('[data-view="help"]').waitFor();
  for (const e of ['daemon-event', 'daemon-connection', 'engine-outdated', 'daemon-down']) {
    assert.equal(await page.evaluate((x) => window.__listenerCount(x), e), 1, e);
  }
  assert.ok((await calls(page)).some((c) => c.cmd === 'plugin:path|home_dir'));
  await page.getByTestId('pause-chip').click();
  const paused = await waitFor(async () => (await requests(page, 'SetPaused'))[0], 'SetPaused');
  assert.deepEqual(paused.args, { req: { type: 'SetPaused', paused: true } });
  // The chip changes only with the status pushed afterwards.
  assert.equal((await page.getByTestId('pause-chip').innerText()).trim(), 'Running — pause');
  await page.evaluate(() => (window.__status.paused = true));
  await emit(page, 'daemon-event', { type: 'StatusChanged' });
  await page.getByText('Paused — resume').waitFor();
});

test('the first-run decision: no tip on a first start, one on a later start', async ({ page, base }) => {
  await open(page, base, { overlays: true });
  // The decision waits for the welcome tour; Escape closes it without marking it.
  await page.getByTestId('welcome-tour').waitFor();
  await page.keyboard.press('Escape');
  await waitFor(() => page.evaluate(() => localStorage.getItem('quarrin:notesSeen') === '0.7.3'), 'notesSeen');
  assert.equal(await page.evaluate(() => localStorage.getItem('quarrin:tipIndex')), null);
  await page.evaluate(() => localStorage.setItem('quarrin:onboarding:welcome:v1', '1'));
  await page.reload();
  await waitFor(() => page.evaluate(() => localStorage.getItem('quarrin:tipIndex') === '1'), 'tip chosen');
});

test('navigation by click, shortcut and window event', async ({ page, base }) => {
  await open(page, base);
  await page.locator('[data-nav="dashboard"]').click();
  await page.locator('[data-view="dashboard"]').waitFor();
  assert.equal(await page.getByTestId('titlebar-title').innerText(), 'Dashboard');
  await page.keyboard.press('Control+3');
  await page.locator('[data-view="activity"]').waitFor();
  await page.keyboard.press('Control+8');
  await page.keyboard.press('Control+7');
  await page.locator('[data-view="about"]').waitFor();
  await page.evaluate(() => window.dispatchEvent(new CustomEvent('quarrin:nav', { detail: 'tags' })));
  await page.evaluate(() => window.dispatchEvent(new CustomEvent('quarrin:nav', { detail: 'gallery' })));
  await page.locator('[data-view="gallery"]').waitFor();
  assert.equal(await page.locator('[aria-current="page"]').innerText(), 'Gallery');
  // With a modal dialog on the page view shortcuts stop, zoom keys still work.
  await page.evaluate(() => {
    const d = document.createElement('div');
    d.setAttribute('aria-modal', 'true');
    document.body.appendChild(d);
  });
  await page.keyboard.press('Control+2');
  await page.keyboard.press('Control+1');
  await page.keyboard.press('Control+Equal');
  assert.equal(await page.locator('[aria-current="page"]').innerText(), 'Gallery');
  assert.equal(await page.evaluate(() => document.documentElement.style.fontSize), `${1.1 * 16}px`);
});

test('zoom by keys and wheel stays within its limits and persists', async ({ page, base }) => {
  await open(page, base, { storage: { 'quarrin:zoom': '1.234' } });
  const font = () => page.evaluate(() => document.documentElement.style.fontSize);
  assert.equal(await font(), `${1.23 * 16}px`);
  await page.keyboard.press('Control+0');
  for (let i = 0; i < 10; i++) await page.keyboard.press('Control+Equal');
  assert.equal(await font(), '25.6px');
  assert.equal(await page.evaluate(() => localStorage.getItem('quarrin:zoom')), '1.6');
  await page.keyboard.down('Control');
  await page.mouse.move(400, 300);
  for (let i = 0; i < 12; i++) await page.mouse.wheel(0, 100);
  await page.keyboard.up('Control');
  await waitFor(async () => (await font()) === `${0.7 * 16}px`, 'zoom 0.7');
  await page.keyboard.press('Control+0');
  assert.equal(await font(), '16px');
});

test('stored light theme applies before the user sees the page', async ({ page, base }) => {
  await open(page, base, { storage: { theme: 'light' } });
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains('light')), true);
  const setTheme = (await calls(page)).find((c) => c.cmd === 'plugin:window|set_theme');
  assert.deepEqual(setTheme.args, { theme: 'light' });
});

test('an unknown stored theme starts dark and Arabic turns the page right to left', async ({ page, base }) => {
  await open(page, base, { storage: { theme: 'purple', locale: 'ar' } });
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains('light')), false);
  assert.equal(await page.evaluate(() => document.documentElement.dir), 'rtl');
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'ar');
});

test('a stored language without a catalogue falls back to English texts', async ({ page, base }) => {
  await open(page, base, { storage: { locale: 'xx' } });
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'xx');
  assert.equal(await page.evaluate(() => document.documentElement.dir), 'ltr');
  assert.equal(await page.locator('[data-nav="activity"]').innerText(), 'Activity');
});

test('browser languages pick the page language when none is stored', async ({ page, base }) => {
  await page.addInitScript(() => {
    Object.defineProperty(navigator, 'language', { get: () => 'fil-PH' });
    Object.defineProperty(navigator, 'languages', { get: () => ['fil-PH', 'en-US'] });
  });
  await open(page, base);
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'tl');
  assert.equal(await page.evaluate(() => localStorage.getItem('locale')), null);
});

test('Notify events batch for 700 ms on the exact title and body', async ({ page, base }) => {
  await open(page, base, { clock: true });
  await pause(page);
  const n = (title, body) => emit(page, 'daemon-event', { type: 'Notify', data: { title, body } });
  await n('Filed', 'report.pdf');
  await page.clock.runFor(300);
  await n('a b', 'c');
  await n('Filed', 'report.pdf');
  await n('a', 'b c');
  await page.clock.runFor(600);
  await n('Filed', 'report.pdf');
  await page.clock.runFor(699);
  assert.deepEqual(await notifications(page), []);
  await page.clock.runFor(1);
  await waitFor(async () => (await notifications(page)).length === 3, 'three notifications');
  assert.deepEqual(await notifications(page), [
    { title: 'Filed', body: 'report.pdf (×3)' },
    { title: 'a b', body: 'c' },
    { title: 'a', body: 'b c' }
  ]);
  await page.clock.resume();
});

test('outside text shows as text: rule names in progress rows and toasts', async ({ page, base }) => {
  await open(page, base, { clock: true });
  await pause(page);
  const evil = '<img src=x onerror="window.__pwned=1">{count}';
  await emit(page, 'daemon-event', { type: 'RunStarted', data: { run_id: 'r1', rule_name: evil } });
  await emit(page, 'daemon-event', { type: 'RunProgress', data: { run_id: 'r1', done: 2 } });
  const row = page.getByTestId('run-row');
  await row.waitFor();
  assert.equal((await row.locator('span.truncate').innerText()).trim(), `Organizing “${evil}” — 2 files`);
  await row.getByRole('button', { name: 'Stop' }).click();
  await waitFor(async () => (await requests(page, 'CancelRun')).length === 1, 'CancelRun');
  assert.deepEqual((await requests(page, 'CancelRun'))[0].args.req, { type: 'CancelRun', run_id: 'r1' });
  await emit(page, 'daemon-event', { type: 'RunFinished', data: { run_id: 'r1', count: 1, cancelled: false } });
  const toast = page.getByTestId('toast');
  await toast.waitFor();
  assert.equal((await toast.innerText()).trim(), `“${evil}” — organized 1 file`);
  assert.equal(await row.count(), 0);
  assert.equal(await page.locator('img').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await page.screenshot({ path: path.join(shots, 'toast-dark.png') });
  await page.clock.runFor(3999);
  assert.equal(await toast.count(), 1);
  await page.clock.runFor(1);
  await waitFor(async () => (await page.getByTestId('toast').count()) === 0, 'toast gone');
  await page.clock.resume();
});

test('the down banner waits four seconds, and restarting waits for the engine', async ({ page, base }) => {
  await open(page, base, { clock: true });
  await pause(page);
  await page.getByTestId('pause-chip').waitFor();
  await emit(page, 'daemon-connection', false);
  await page.clock.runFor(3900);
  await emit(page, 'daemon-connection', true);
  await page.clock.runFor(2000);
  assert.equal(await page.getByTestId('down-banner').count(), 0);
  await emit(page, 'daemon-connection', false);
  await page.clock.runFor(4000);
  const banner = page.getByTestId('down-banner');
  await banner.waitFor();
  assert.match(await banner.innerText(), /The background engine isn't running, so your rules are paused\./);
  await banner.getByRole('button', { name: 'Restart engine' }).click();
  const starting = banner.getByRole('button', { name: 'Starting…' });
  await starting.waitFor();
  assert.equal(await starting.isDisabled(), true);
  assert.ok((await calls(page)).some((c) => c.cmd === 'restart_daemon'));
  await page.clock.runFor(14000);
  assert.equal(await starting.isDisabled(), true);
  await page.screenshot({ path: path.join(shots, 'down-banner-dark.png') });
  await emit(page, 'daemon-connection', true);
  await waitFor(async () => (await page.getByTestId('down-banner').count()) === 0, 'banner hidden');
  await page.clock.resume();
});

// An engine that keeps not responding (stopped, or stuck on a stalled mount)
// leaves the user something to do: the chip says what "Not responding"
// means, and after ten seconds the banner offers Restart engine with what it does.
for (const zoom of [1, 1.5]) {
  test(`an engine that keeps not responding is offered a restart, and the chip says what it means (${zoom * 100}%)`, async ({
    page,
    base
  }) => {
    await page.setViewportSize({ width: 832, height: 565 });
    await open(page, base, { clock: true, storage: { 'quarrin:zoom': String(zoom) } });
    await pause(page);
    await page.getByTestId('pause-chip').waitFor();
    await emit(page, 'daemon-responding', false);
    const chip = page.getByTestId('engine-chip');
    await chip.waitFor();
    assert.equal((await chip.innerText()).trim(), 'Not responding');
    assert.equal(
      await chip.getAttribute('title'),
      "The engine is running but hasn't answered for several seconds — it may be stuck on a folder that doesn't answer, such as a network share or a removable drive. What needs it waits until it answers again."
    );
    await page.clock.runFor(9000);
    assert.equal(await page.getByTestId('stuck-banner').count(), 0, 'no offer in the first seconds');
    await page.clock.runFor(1100);
    const banner = page.getByTestId('stuck-banner');
    await banner.waitFor();
    assert.equal(await page.getByTestId('down-banner').count(), 0, 'an engine that holds its connection is not called stopped');
    assert.match(await banner.innerText(), /The background engine has stopped responding — it may be stuck on a folder/);
    assert.equal(
      (await page.getByTestId('stuck-restart-note').innerText()).trim(),
      '“Restart engine” ends the stuck engine and starts a new one in its place.'
    );
    // The whole banner is in the window, its button clear of anything over it.
    const button = banner.getByRole('button', { name: 'Restart engine' });
    const box = await button.boundingBox();
    assert.ok(box.y + box.height <= 565, `the button is in the window (${JSON.stringify(box)})`);
    assert.equal(
      await page.evaluate(
        ([x, y]) => document.elementFromPoint(x, y)?.closest('button')?.innerText.trim(),
        [box.x + box.width / 2, box.y + box.height / 2]
      ),
      'Restart engine'
    );
    await page.screenshot({ path: path.join(shots, `stuck-banner-832-${zoom * 100}.png`) });
    await button.click();
    await waitFor(async () => (await calls(page)).some((c) => c.cmd === 'restart_daemon'), 'restart_daemon');
    const starting = banner.getByRole('button', { name: 'Starting…' });
    await starting.waitFor();
    assert.equal(await starting.isDisabled(), true);
    assert.equal((await chip.innerText()).trim(), 'Starting…');
    // The old engine ended, the new one connected: the offer goes, the chip runs.
    await emit(page, 'daemon-connection', false);
    await page.clock.runFor(1000);
    assert.equal(await page.getByTestId('stuck-banner').count(), 1, 'the offer stays through the restart');
    await emit(page, 'daemon-connection', true);
    await waitFor(async () => (await page.getByTestId('stuck-banner').count()) === 0, 'the offer gone');
    await page.getByTestId('pause-chip').waitFor();
    await page.clock.resume();
  });
}

test('a failing status request shows the down banner after four seconds', async ({ page, base }) => {
  await open(page, base, { clock: true, bridge: { failRequests: ['Status'] } });
  await pause(page);
  // The exact four seconds are checked above; here the failure alone must lead there.
  await page.clock.runFor(4100);
  const banner = page.getByTestId('down-banner');
  await banner.waitFor();
  assert.equal(await page.getByTestId('pause-chip').count(), 0);
  // Without a connection coming back, the restart button frees itself after 15 s.
  await banner.getByRole('button', { name: 'Restart engine' }).click();
  await banner.getByRole('button', { name: 'Starting…' }).waitFor();
  await page.clock.runFor(15000);
  await banner.getByRole('button', { name: 'Restart engine' }).waitFor();
  assert.equal(await banner.getByRole('button', { name: 'Restart engine' }).isDisabled(), false);
  await page.clock.resume();
});

test('a refused restart re-enables the button at once', async ({ page, base }) => {
  await open(page, base, { clock: true, bridge: { failRequests: ['Status'], fail: ['restart_daemon'] } });
  await pause(page);
  await page.clock.runFor(4100);
  const banner = page.getByTestId('down-banner');
  await banner.waitFor();
  await banner.getByRole('button', { name: 'Restart engine' }).click();
  await waitFor(async () => (await calls(page)).some((c) => c.cmd === 'restart_daemon'), 'restart_daemon');
  await banner.getByRole('button', { name: 'Restart engine' }).waitFor();
  assert.equal(await banner.getByRole('button', { name: 'Restart engine' }).isDisabled(), false);
  await page.clock.resume();
});

test('with the engine gone the chip, the banner and the rule switches agree', async ({ page, base }) => {
  const rules = [
    { id: 'r1', name: 'PDFs to Documents', enabled: true },
    { id: 'r2', name: 'Screenshots', enabled: true }
  ];
  const { ruleFixture } = await import('../fixtures/rule.mjs');
  await page.setViewportSize({ width: 1366, height: 768 });
  await open(page, base, { clock: true, bridge: { responses: { ListRules: { type: 'Rules', data: rules.map((r) => ruleFixture(r)) } } } });
  await pause(page);
  await page.getByText('PDFs to Documents').waitFor();
  assert.equal((await page.getByTestId('pause-chip').innerText()).trim(), 'Running — pause');
  // A switch whose change meets an engine that just went refuses in the user's words, never the socket's.
  await page.evaluate(() => (window.__fakeCfg.failRequests = ['SetRuleEnabled']));
  await page.getByRole('button', { name: 'Toggle rule' }).first().click();
  const toast = page.getByTestId('toast').filter({ hasText: /^Couldn't save the change/ });
  await toast.waitFor();
  const text = await toast.innerText();
  assert.match(text, /The background engine isn't running, so nothing was changed\. Use “Restart engine”/);
  assert.doesNotMatch(text, /daemon|sock|refused/);
  // The engine goes away: every request now fails as the desktop program says.
  await page.evaluate(() => (window.__fakeCfg.failRequests = ['Status', 'SetRuleEnabled', 'ListRules', 'SetPaused']));
  await emit(page, 'daemon-connection', false);
  // At once the chip stops offering pause; after the delay it and the banner say the same.
  assert.equal(await page.getByTestId('pause-chip').count(), 0);
  assert.equal((await page.getByTestId('engine-chip').innerText()).trim(), 'Connecting…');
  await page.clock.runFor(4000);
  await page.getByTestId('down-banner').waitFor();
  assert.equal((await page.getByTestId('engine-chip').innerText()).trim(), 'Engine stopped');
  assert.equal(await page.getByText('Running — pause').count(), 0);
  // The desktop program says why: its program is missing.
  await emit(page, 'daemon-down', { kind: 'missing', program: '/opt/quarrin/quarrind', status: null, message: '' });
  const reason = page.getByTestId('down-reason');
  await reason.waitFor();
  assert.equal(
    await reason.innerText(),
    "Quarrin's engine program is missing — it should be at /opt/quarrin/quarrind. Reinstall Quarrin to bring it back."
  );
  // What needs the engine is disabled, with the reason, not left to fail.
  const needs = "Needs the background engine, which isn't running right now.";
  const row = page.locator('[data-rule-id="r1"]');
  for (const control of [
    row.getByRole('button', { name: 'Toggle rule' }),
    row.getByRole('button', { name: 'Edit', exact: true }),
    row.getByRole('button', { name: 'Delete' }),
    page.getByRole('button', { name: 'New rule' })
  ]) {
    assert.equal(await control.isDisabled(), true);
    assert.equal(await control.getAttribute('title'), needs);
  }
  await row.getByTestId('rule-name').click({ force: true });
  assert.equal(await page.getByRole('dialog').count(), 0);
  await page.screenshot({ path: path.join(shots, 'engine-down-missing-1366.png') });
  // A restart that fails says why, and the button comes back at once.
  await page.getByTestId('down-banner').getByRole('button', { name: 'Restart engine' }).click();
  await page.getByTestId('engine-chip').getByText('Starting…').waitFor();
  await emit(page, 'daemon-down', { kind: 'missing', program: '/opt/quarrin/quarrind', status: null, message: '' });
  await page.getByText(/^Couldn't start the engine\. Quarrin's engine program is missing/).waitFor();
  assert.equal(await page.getByTestId('down-banner').getByRole('button', { name: 'Restart engine' }).isDisabled(), false);
  assert.equal((await page.getByTestId('engine-chip').innerText()).trim(), 'Engine stopped');
  // Back: the chip is the pause control again and the reason is gone.
  await page.evaluate(() => (window.__fakeCfg.failRequests = []));
  await emit(page, 'daemon-connection', true);
  await page.getByTestId('pause-chip').waitFor();
  assert.equal(await page.getByTestId('down-banner').count(), 0);
  await page.clock.resume();
});

test('an engine the window restarts by itself shows no banner; one that stays down gets it without moving the page', async ({
  page,
  base
}) => {
  const { ruleFixture } = await import('../fixtures/rule.mjs');
  const rules = [ruleFixture({ id: 'r1', name: 'PDFs to Documents' }), ruleFixture({ id: 'r2', name: 'Screenshots' })];
  await page.setViewportSize({ width: 1366, height: 768 });
  await open(page, base, { clock: true, bridge: { responses: { ListRules: { type: 'Rules', data: rules } } } });
  await pause(page);
  await page.getByText('Screenshots').waitFor();
  const noBanner = async (when) => {
    assert.equal(await page.getByTestId('down-banner').count(), 0, when);
    assert.notEqual(
      (await page.getByTestId('engine-chip').count()) && (await page.getByTestId('engine-chip').innerText()).trim(),
      'Engine stopped',
      when
    );
  };
  // Killed (exit status 137): the desktop program says so and starts it again within a moment.
  for (const status of [137, 139]) {
    await emit(page, 'daemon-connection', false);
    await emit(page, 'daemon-down', { kind: 'exited', program: '/opt/quarrin/quarrind', status, message: 'a warning line' });
    await noBanner(`at once after exit status ${status}`);
    await page.clock.runFor(2500);
    await noBanner(`2.5 s after exit status ${status}`);
    await emit(page, 'daemon-connection', true);
    await page.clock.runFor(4000);
    await noBanner(`back after exit status ${status}`);
  }
  // One that stays down past the usual restart gets the banner, over the view: the rule under the pointer stays put.
  const name = page.getByText('Screenshots');
  const before = await name.boundingBox();
  await page.mouse.move(before.x + 5, before.y + 5);
  await page.evaluate(() => (window.__fakeCfg.failRequests = ['Status']));
  await emit(page, 'daemon-connection', false);
  await emit(page, 'daemon-down', { kind: 'exited', program: '/opt/quarrin/quarrind', status: 137, message: '' });
  await page.clock.runFor(4000);
  await page.getByTestId('down-banner').waitFor();
  assert.match(await page.getByTestId('down-reason').innerText(), /exit status 137/);
  assert.deepEqual(await name.boundingBox(), before);
  assert.deepEqual(await page.locator('main').evaluate((m) => [m.scrollTop, m.getBoundingClientRect().top]), [0, 40]);
  await page.screenshot({ path: path.join(shots, 'down-banner-over-view-1366.png') });
  await page.clock.resume();
});

test('a broken settings file at start: the daemon’s own reason, never the empty list or Loading… forever', async ({ page, base }) => {
  const message =
    '/home/ann/.local/share/quarrin/settings.json is broken: expected value at line 33 column 15 — fix it or move it aside (Quarrin then starts with no rules)';
  await page.setViewportSize({ width: 1366, height: 768 });
  await open(page, base, { bridge: { failRequests: ['Status', 'ListRules', 'AnalyzePatterns'] } });
  const listening = () => waitFor(() => page.evaluate(() => window.__readyCalls === 1), 'the page to listen');
  await listening();
  // The shell's reason arrives before the banner's delay is over: shown at once.
  await emit(page, 'daemon-down', { kind: 'exited', program: '/opt/quarrin/quarrind', status: 1, message });
  const banner = page.getByTestId('down-banner');
  await banner.waitFor();
  assert.equal(await page.getByTestId('down-reason').innerText(), `The engine stopped at once and said: ${message}`);
  assert.equal((await page.getByTestId('engine-chip').innerText()).trim(), 'Engine stopped');
  await page.getByTestId('rules-unavailable').waitFor();
  assert.equal(await page.getByText('No rules yet.').count(), 0);
  assert.equal(await page.getByText('Loading…').count(), 0);
  assert.equal((await page.getByTestId('rules-count').innerText()).trim(), 'Rules');
  await page.screenshot({ path: path.join(shots, 'engine-down-broken-settings-1366.png') });
  await page.evaluate(() => localStorage.setItem('locale', 'de'));
  await page.reload();
  await listening();
  await emit(page, 'daemon-down', { kind: 'exited', program: '/opt/quarrin/quarrind', status: 1, message });
  await page.getByTestId('down-reason').waitFor();
  assert.match(await page.getByTestId('down-reason').innerText(), /settings\.json is broken: expected value at line 33 column 15/);
  await page.screenshot({ path: path.join(shots, 'engine-down-broken-settings-de-1366.png') });
});

test("held rules show the daemon's reason in a banner until they act again", async ({ page, base }) => {
  // Braces and quotes in the reason are the daemon's text, not message syntax.
  const reason = "history cannot be written: database or disk is full {rule_id} 'runs'";
  await open(page, base, { bridge: { status: { held: reason } } });
  const banner = page.getByTestId('held-banner');
  await banner.waitFor();
  assert.equal(
    (await banner.innerText()).replace(/^⚠\s*/, ''),
    `Your rules are on hold and will start again by themselves once this is fixed: ${reason}`
  );
  assert.equal(await banner.getAttribute('role'), 'alert');
  // Held is not paused: the chip still offers to pause.
  assert.equal((await page.getByTestId('pause-chip').innerText()).trim(), 'Running — pause');
  await page.screenshot({ path: path.join(shots, 'held-banner-dark.png') });

  await page.evaluate(() => (window.__status.held = null));
  await emit(page, 'daemon-event', { type: 'StatusChanged' });
  await waitFor(async () => (await banner.count()) === 0, 'banner gone once rules act');

  // Without a connection the last status is stale: the down banner speaks instead.
  await page.evaluate((r) => (window.__status.held = r), reason);
  await emit(page, 'daemon-event', { type: 'StatusChanged' });
  await banner.waitFor();
  await emit(page, 'daemon-connection', false);
  await waitFor(async () => (await banner.count()) === 0, 'held banner hidden while disconnected');

  // Every language says it in its own words around the same reason.
  await page.evaluate(() => localStorage.setItem('locale', 'de'));
  await page.reload();
  await banner.waitFor();
  assert.equal(
    (await banner.innerText()).replace(/^⚠\s*/, ''),
    `Ihre Regeln sind angehalten und laufen von selbst wieder an, sobald dies behoben ist: ${reason}`
  );
});

test('files waiting for room show in a banner with where they wait, until they are filed', async ({ page, base }) => {
  const waits = [
    { folder: '/media/backup/{pdf}', files: 3 },
    { folder: null, files: 1 }
  ];
  await open(page, base, { bridge: { status: { waiting_for_room: waits } } });
  const banner = page.getByTestId('room-banner');
  await banner.waitFor();
  const text = (await banner.innerText()).replace(/^⚠\s*/, '');
  assert.match(text, /^4 files are waiting for room on a full disk; they will be filed as soon as there is room\./);
  // Only the folders known are named, as the daemon wrote them.
  assert.match(text, /Waiting to go into: \/media\/backup\/\{pdf\}$/);
  assert.equal(await banner.getAttribute('role'), 'alert');
  await page.screenshot({ path: path.join(shots, 'room-banner-dark.png') });

  await page.evaluate(() => (window.__status.waiting_for_room = [{ folder: '/media/backup', files: 1 }]));
  await emit(page, 'daemon-event', { type: 'StatusChanged' });
  await waitFor(async () => /^(⚠\s*)?1 file is waiting/.test(await banner.innerText()), 'one file left');

  await page.evaluate(() => delete window.__status.waiting_for_room);
  await emit(page, 'daemon-event', { type: 'StatusChanged' });
  await waitFor(async () => (await banner.count()) === 0, 'banner gone once every file is filed');

  // Every language says it in its own words around the same folders.
  await page.evaluate(() => localStorage.setItem('locale', 'de'));
  await page.reload();
  await banner.waitFor();
  assert.match(await banner.innerText(), /4 Dateien warten auf Platz.*Zielordner: \/media\/backup\/\{pdf\}/s);
});

test('rules that came back otherwise than last set say so until they are set again', async ({ page, base }) => {
  await open(page, base, { bridge: { status: { paused: true, last_asked_paused: false } } });
  const banner = page.getByTestId('came-back-banner');
  await banner.waitFor();
  assert.equal(
    (await banner.innerText()).replace(/^⚠\s*/, ''),
    'Your rules came back paused, though you last resumed them: that change could not be saved. Resume them again to keep it.'
  );
  await page.screenshot({ path: path.join(shots, 'came-back-banner-dark.png') });

  // Resumed again: the engine leaves the key out.
  await page.evaluate(() => {
    window.__status.paused = false;
    delete window.__status.last_asked_paused;
  });
  await emit(page, 'daemon-event', { type: 'StatusChanged' });
  await waitFor(async () => (await banner.count()) === 0, 'banner gone once set again');

  // Every language says it in its own words (the status as the page began).
  await page.evaluate(() => localStorage.setItem('locale', 'de'));
  await page.reload();
  await banner.waitFor();
  assert.match(await banner.innerText(), /Ihre Regeln sind wieder pausiert, obwohl Sie sie zuletzt fortgesetzt haben/);
});

test('an outdated engine shows the reinstall banner', async ({ page, base }) => {
  await open(page, base);
  await emit(page, 'engine-outdated', { ui: '0.7.3', daemon: '0.7.2' });
  const banner = page.getByTestId('outdated-banner');
  await banner.waitFor();
  await banner.getByRole('button', { name: 'Reinstall' }).click();
  const open_ = await waitFor(async () => (await calls(page)).find((c) => c.cmd === 'open_url'), 'open_url');
  assert.match(open_.args.url, /^https:\/\//);
});

test('window buttons drive the window and follow its maximized state', async ({ page, base }) => {
  await open(page, base);
  await page.getByRole('button', { name: 'Minimize' }).click();
  await page.getByRole('button', { name: 'Maximize' }).click();
  await page.evaluate(() => (window.__maximized = true));
  await emit(page, 'window://resized', { maximized: true });
  await page.getByRole('button', { name: 'Restore' }).waitFor();
  await page.getByRole('button', { name: 'Close' }).click();
  const cmds = (await calls(page))
    .map((c) => c.cmd)
    .filter((c) => c.startsWith('plugin:window|') && c !== 'plugin:window|is_maximized' && c !== 'plugin:window|set_theme');
  assert.deepEqual(cmds, ['plugin:window|minimize', 'plugin:window|toggle_maximize', 'plugin:window|close']);
  await page.mouse.move(300, 20);
  await page.mouse.down();
  await page.mouse.up();
  await waitFor(async () => (await calls(page)).some((c) => c.cmd === 'plugin:window|start_dragging'), 'start_dragging');
});

test('screenshots of the shell in both themes and at zoom', async ({ page, base }) => {
  await open(page, base, { storage: { 'quarrin:zoom': '1' } });
  await page.getByTestId('pause-chip').waitFor();
  await page.screenshot({ path: path.join(shots, 'shell-dark.png') });
  await page.locator('[data-nav="about"]').click();
  await page.locator('[data-view="about"]').waitFor();
  await page.evaluate(() => (window.__status.paused = true));
  await emit(page, 'daemon-event', { type: 'StatusChanged' });
  await page.getByText('Paused — resume').waitFor();
  await page.evaluate(() => {
    localStorage.setItem('theme', 'light');
    document.documentElement.classList.add('light');
  });
  await emit(page, 'engine-outdated', { ui: '0.7.3', daemon: '0.7.2' });
  await page.getByTestId('outdated-banner').waitFor();
  await page.screenshot({ path: path.join(shots, 'shell-light.png') });
  for (let i = 0; i < 3; i++) await page.keyboard.press('Control+Equal');
  await page.screenshot({ path: path.join(shots, 'shell-light-zoom130.png') });
});

// Whatever of the element lies outside the window, in pixels (0 when inside).
const outside = (locator) =>
  locator.evaluateAll((els) =>
    els
      .map((el) => {
        const r = el.getBoundingClientRect();
        if (r.width === 0 && r.height === 0) return null;
        const out = Math.max(0, -r.left, r.right - window.innerWidth);
        return out > 1 ? `${el.textContent.trim().slice(0, 30)}: ${Math.round(out)} px` : null;
      })
      .filter(Boolean)
  );

test('at 160% zoom in the smallest window the side bar scrolls to About and nothing sticks out sideways', async ({ page, base }) => {
  await page.setViewportSize({ width: 666, height: 452 });
  await open(page, base, { storage: { 'quarrin:zoom': '1.6' } });
  const about = page.locator('[data-nav="about"]');
  // Reachable by scrolling the side bar, as a wheel or the keyboard would.
  const nav = await page
    .locator('nav')
    .evaluate((n) => ({ scrolls: n.scrollHeight > n.clientHeight, overflowY: getComputedStyle(n).overflowY }));
  assert.ok(nav.scrolls, 'the side bar is taller than the window at this size');
  assert.ok(['auto', 'scroll'].includes(nav.overflowY), `side bar overflow ${nav.overflowY}`);
  await about.focus();
  const box = await about.evaluate((b) => {
    const r = b.getBoundingClientRect();
    return { top: r.top, bottom: r.bottom, h: window.innerHeight };
  });
  assert.ok(box.top >= 0 && box.bottom <= box.h + 1, `About at ${box.top}–${box.bottom} of ${box.h}`);
  await about.click();
  await page.locator('[data-view="about"]').waitFor();
  await page.screenshot({ path: path.join(shots, 'shell-zoom160-min-about.png') });
  for (const id of ['rules', 'gallery', 'activity', 'dashboard', 'settings', 'help', 'about']) {
    await page.locator(`[data-nav="${id}"]`).click();
    await page.locator(`[data-view="${id}"]`).waitFor();
    await page.screenshot({ path: path.join(shots, `shell-zoom160-min-${id}.png`) });
    assert.deepEqual(await outside(page.locator('main button, main .path-chip, header button')), [], id);
  }
});

test('the idle font warm-up is never seen, heard or reached, and leaves the page', async ({ page, base }) => {
  // Each change of the warm-up element, as the page's own layout has it.
  await page.addInitScript(() => {
    window.__warmup = { states: [], removed: false };
    new MutationObserver((records) => {
      for (const r of records) {
        for (const n of r.removedNodes) if (n instanceof HTMLElement && n.hasAttribute('data-font-warmup')) window.__warmup.removed = true;
      }
      const h = document.querySelector('[data-font-warmup]');
      if (!h) return;
      const box = h.getBoundingClientRect();
      window.__warmup.states.push({
        ariaHidden: h.getAttribute('aria-hidden'),
        inert: h.inert,
        outside: box.right <= 0 || box.bottom <= 0 || box.left >= innerWidth || box.top >= innerHeight,
        focusable: h.querySelectorAll('a, button, input, select, textarea, [tabindex]').length,
        faces: [...h.children].map((s) => {
          const c = getComputedStyle(s);
          return `${c.fontWeight} ${c.fontSize} ${c.fontFamily.split(',')[0]}`;
        })
      });
    }).observe(document, { childList: true, subtree: true });
  });
  await open(page, base);
  await waitFor(() => page.evaluate(() => window.__warmup.removed), 'the warm-up to end');
  const { states } = await page.evaluate(() => window.__warmup);
  assert.ok(states.length > 0);
  for (const s of states) {
    assert.equal(s.ariaHidden, 'true');
    assert.equal(s.inert, true);
    assert.equal(s.outside, true);
    assert.equal(s.focusable, 0);
  }
  // Every face it was given, each laid out in its own size and weight (its classes were built).
  // The monospace stack starts with the face that joins Arabic letters (for those alone).
  assert.deepEqual(states.at(-1).faces, [
    '600 16px system-ui',
    '400 10.4px "Quarrin Mono Arabic"',
    '600 10.4px system-ui',
    '600 11.2px system-ui',
    '400 12px "Quarrin Mono Arabic"'
  ]);
  assert.equal(await page.locator('[data-font-warmup]').count(), 0);
});

test('an error toast stays until dismissed; the failed link offers its address to copy, and the copy works', async ({ page, base }) => {
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: base.replace(/\/$/, '') });
  // The page's own fallback would open a window on the address: nothing leaves this machine.
  await page.addInitScript(() => (window.open = () => null));
  await open(page, base, { clock: true, bridge: { fail: ['open_url'] } });
  await page.locator('[data-nav="about"]').click();
  await page.getByTestId('about-site').click();
  const toast = page.getByTestId('toast').filter({ hasText: "Couldn't open https://quarrin.app/" });
  await toast.waitFor();
  assert.equal(await toast.getAttribute('data-kind'), 'error');
  // Minutes later it is still there: it says what to do next.
  await page.clock.runFor(5 * 60 * 1000);
  assert.equal(await toast.count(), 1);
  assert.equal(await toast.getByTestId('toast-copy-text').inputValue(), 'https://quarrin.app/');
  await toast.getByTestId('toast-copy').click();
  await waitFor(async () => (await toast.getByTestId('toast-copy').innerText()) === 'Copied', 'the copy confirmed');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'https://quarrin.app/');
  await page.screenshot({ path: path.join(shots, 'toast-link-failed.png') });
  await toast.getByRole('button', { name: 'Dismiss' }).click();
  assert.equal(await toast.count(), 0);
  // A success still goes by itself.
  await emit(page, 'daemon-event', { type: 'RunStarted', data: { run_id: 'r', rule_name: 'Sort PDFs' } });
  await emit(page, 'daemon-event', { type: 'RunFinished', data: { run_id: 'r', count: 2, cancelled: false } });
  const done = page.getByTestId('toast').filter({ hasText: '“Sort PDFs” — organized 2 files' });
  await done.waitFor();
  await page.clock.runFor(5000);
  await waitFor(async () => (await done.count()) === 0, 'the success toast to go');
});

// An error that only tells goes by itself, later than a success, so it can be
// read; left up, it lay over whatever came next (the editor's notes).
test('an error toast with nothing to do goes by itself once it could be read', async ({ page, base }) => {
  const detail = 'paused for now, but failed to save settings: No space left on device';
  await open(page, base, { clock: true, bridge: { responses: { SetPaused: { type: 'Error', data: { message: detail } } } } });
  await page.getByTestId('pause-chip').click();
  const toast = page.locator('[data-testid="toast"][data-kind="error"]');
  await toast.waitFor();
  await page.clock.runFor(5000);
  assert.equal(await toast.count(), 1, 'still up when a success would have gone');
  await page.clock.runFor(60 * 1000);
  await waitFor(async () => (await toast.count()) === 0, 'the error toast to go');
});

// The editor covers the engine's banner: it offers the restart itself, and
// what is typed in it stays through the restart.
for (const zoom of [1, 1.5]) {
  test(`a rule being edited is kept through a restart the editor offers (${zoom * 100}%)`, async ({ page, base }) => {
    await page.setViewportSize({ width: 832, height: 565 });
    await open(page, base, { clock: true, storage: { 'quarrin:zoom': String(zoom) } });
    await pause(page);
    await page.getByTestId('pause-chip').waitFor();
    await page.getByRole('button', { name: 'New rule' }).first().click();
    const editor = page.locator('[data-rule-editor]');
    await editor.waitFor();
    const name = editor.getByRole('textbox', { name: 'Rename rule' });
    await name.fill('Keep me through a restart');
    await emit(page, 'daemon-responding', false);
    await page.clock.runFor(10100);
    const offer = editor.locator('[data-engine-restart]');
    await offer.waitFor();
    assert.match(await offer.innerText(), /Restart it here — your changes stay in the editor/);
    assert.equal(await editor.locator('[data-engine-away]').count(), 0, 'no promise that the engine comes back by itself');
    const button = offer.getByRole('button', { name: 'Restart engine' });
    const box = await button.boundingBox();
    assert.equal(
      await page.evaluate(
        ([x, y]) => document.elementFromPoint(x, y)?.closest('button')?.innerText.trim(),
        [box.x + box.width / 2, box.y + box.height / 2]
      ),
      'Restart engine',
      'the offer is on top, in the window'
    );
    await page.screenshot({ path: path.join(shots, `editor-restart-offer-${zoom * 100}.png`) });
    await button.click();
    await waitFor(async () => (await calls(page)).some((c) => c.cmd === 'restart_daemon'), 'restart_daemon');
    await offer.getByRole('button', { name: 'Starting…' }).waitFor();
    await emit(page, 'daemon-connection', false);
    await page.clock.runFor(1000);
    await emit(page, 'daemon-connection', true);
    await waitFor(async () => (await offer.count()) === 0, 'the offer gone once the engine is back');
    assert.equal(await editor.count(), 1, 'the editor stayed open');
    assert.equal(await name.inputValue(), 'Keep me through a restart');
    await page.clock.resume();
  });
}

test('at a first start the welcome tour offers the restart of an engine that stays down', async ({ page, base }) => {
  await page.setViewportSize({ width: 832, height: 565 });
  await open(page, base, { clock: true, overlays: true, storage: { 'quarrin:zoom': '1.5' } });
  await pause(page);
  const tour = page.getByTestId('welcome-tour');
  await tour.waitFor();
  await emit(page, 'daemon-connection', false);
  await page.clock.runFor(4100);
  const offer = tour.getByTestId('dialog-restart-offer');
  await offer.waitFor();
  assert.match(await offer.innerText(), /The background engine isn't running/);
  await page.screenshot({ path: path.join(shots, 'tour-restart-offer-150.png') });
  await offer.getByRole('button', { name: 'Restart engine' }).click();
  await waitFor(async () => (await calls(page)).some((c) => c.cmd === 'restart_daemon'), 'restart_daemon');
  await emit(page, 'daemon-connection', true);
  await waitFor(async () => (await offer.count()) === 0, 'the offer gone');
  await page.clock.resume();
});

// A start that takes long before it listens (a large tree, a drive that does
// not answer): the shell says the engine this window started is starting,
// then that it is slow. The page calls it starting, then not responding with
// the restart offered once, and never stopped or "started earlier".
test('a start slow before it listens: starting, then not responding with the offer, never stopped', async ({ page, base }) => {
  await open(page, base, { clock: true, bridge: { failRequests: ['Status', 'ListRules', 'AnalyzePatterns'] } });
  await waitFor(() => page.evaluate(() => window.__readyCalls === 1), 'the page to listen');
  await pause(page);
  const chip = async () => (await page.getByTestId('engine-chip').innerText()).trim();
  const reason = { kind: 'starting', program: '/opt/quarrin/quarrind', status: null, message: '', pid: 4321, ours: true };
  await emit(page, 'daemon-down', { ...reason, slow: false });
  // Long past the down banner's delay: still starting.
  await page.clock.runFor(15000);
  assert.equal(await chip(), 'Starting…');
  assert.equal(await page.getByTestId('down-banner').count(), 0);
  assert.equal(await page.getByTestId('stuck-banner').count(), 0);
  // One state, said once: the rules view says starting too, not "isn't responding".
  const rulesSay = async () => (await page.getByTestId('rules-unavailable').innerText()).replace(/\s+/g, ' ');
  assert.match(await rulesSay(), /The background engine is still starting, so your rules can't be read yet\./);
  assert.equal(
    await page.getByRole('button', { name: 'New rule' }).first().getAttribute('title'),
    'Needs the background engine, which is still starting.'
  );
  await page.screenshot({ path: path.join(shots, 'engine-starting-rules.png') });
  await emit(page, 'daemon-down', { ...reason, slow: true });
  await page.getByTestId('stuck-banner').waitFor();
  assert.equal(await chip(), 'Not responding');
  assert.match(await rulesSay(), /isn't responding/);
  const banner = (await page.getByTestId('stuck-banner').innerText()).replace(/\s+/g, ' ');
  assert.match(banner, /^⚠ The engine this window started \(process 4321\) hasn't finished starting yet — it may be busy/);
  assert.match(banner, /“Restart engine” ends the stuck engine/);
  assert.doesNotMatch(banner, /isn't running|started earlier/);
  assert.equal((await page.getByTestId('stuck-banner').getByRole('button').innerText()).trim(), 'Restart engine');
  assert.equal((await page.locator('body').innerText()).includes('Engine stopped'), false);
  await page.screenshot({ path: path.join(shots, 'engine-slow-start.png') });
  // One the window did not start is said to be started earlier.
  await emit(page, 'daemon-down', { ...reason, ours: false, slow: true });
  assert.match(await page.getByTestId('stuck-banner').innerText(), /An engine started earlier \(process 4321\)/);
  // Restart ends it and starts another: the new start is no failure of the restart.
  await page.getByTestId('stuck-banner').getByRole('button').click();
  await emit(page, 'daemon-down', { ...reason, pid: 4400, slow: false });
  assert.equal(await page.getByTestId('toast').count(), 0);
  await page.clock.resume();
  for (const [zoom, locale] of [
    [1, 'en'],
    [1.5, 'en'],
    [1, 'de'],
    [1.5, 'de']
  ]) {
    await page.evaluate(
      ([z, l]) => {
        localStorage.setItem('locale', l);
        localStorage.setItem('quarrin:zoom', String(z));
      },
      [zoom, locale]
    );
    await page.reload();
    await waitFor(() => page.evaluate(() => window.__readyCalls === 1), 'the page to listen');
    await emit(page, 'daemon-down', { ...reason, slow: true });
    await page.getByTestId('stuck-banner').waitFor();
    await page.screenshot({ path: path.join(shots, `engine-slow-start-${locale}-${zoom * 100}.png`) });
  }
});

test('the held and came-back banners come and go without moving the view', async ({ page, base }) => {
  await page.setViewportSize({ width: 832, height: 565 });
  await open(page, base);
  const main = page.locator('main');
  await main.waitFor();
  const top = () => main.evaluate((m) => m.getBoundingClientRect().top);
  const before = await top();
  for (const [key, value, id] of [
    ['held', 'history cannot be written: the disk is full', 'held-banner'],
    ['last_asked_paused', true, 'came-back-banner']
  ]) {
    await page.evaluate(([k, v]) => (window.__status[k] = v), [key, value]);
    await emit(page, 'daemon-event', { type: 'StatusChanged' });
    await page.getByTestId(id).waitFor();
    assert.equal(await top(), before, `${id} leaves the view where it was`);
    await page.evaluate((k) => delete window.__status[k], key);
    await emit(page, 'daemon-event', { type: 'StatusChanged' });
    await waitFor(async () => (await page.getByTestId(id).count()) === 0, `${id} gone`);
  }
});

// The engine's answer when a pause or resume could not be saved: what it
// means in the user's language, the engine's own words after it.
for (const [paused, sentence] of [
  [false, 'Ihre Regeln sind vorerst pausiert, aber das konnte nicht gespeichert werden'],
  [true, 'Ihre Regeln laufen vorerst wieder, aber das konnte nicht gespeichert werden']
]) {
  test(`a ${paused ? 'resume' : 'pause'} the settings could not keep is said in the user's language`, async ({ page, base }) => {
    const detail = `${paused ? 'resumed' : 'paused'} for now, but failed to save settings: No space left on device`;
    await open(page, base, {
      storage: { locale: 'de', 'quarrin:onboarding:welcome:v1': '1', 'quarrin:tipsEnabled': '0' },
      bridge: { status: { paused }, responses: { SetPaused: { type: 'Error', data: { message: detail } } } }
    });
    await page.getByTestId('pause-chip').click();
    const toast = page.locator('[data-testid="toast"][data-kind="error"]');
    await toast.waitFor();
    const text = await toast.innerText();
    assert.ok(text.includes(sentence), text);
    assert.ok(text.includes(detail), text);
  });
}
