// Browser tests of the about view and the self-update: phases, texts, the
// corner notice and the order of the update sequence, against a fake updater.
import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from './harness.mjs';
import { calls, emit, open, requests, shots, waitFor } from './support.mjs';

const SEEN = { 'quarrin:onboarding:welcome:v1': '1' };
const HANDLE = { rid: 4, version: '0.9.0', currentVersion: '0.7.3', date: '', body: '[[en]]\nFaster rules\n[[de]]\nSchnellere Regeln' };

// The updater's commands answer from window.__upd (set by the test) through
// the fake bridge's own hook; a download waits until the test ends it.
async function fakeUpdater(page, upd) {
  await page.addInitScript((cfg) => {
    window.__upd = cfg;
    window.__answer = (cmd) => {
      const u = window.__upd;
      const fail = (u.fail || {})[cmd];
      if (fail) return Promise.reject(fail);
      if (cmd === 'self_update_supported') return u.supported !== false;
      if (cmd === 'plugin:updater|check') {
        if (u.holdCheck) return new Promise((resolve) => (window.__releaseCheck = () => resolve(u.check ?? null)));
        return u.check ?? null;
      }
      if (cmd === 'plugin:updater|download')
        return new Promise((resolve, reject) => (window.__download = { resolve: () => resolve(null), reject }));
      return undefined;
    };
  }, upd);
}

const about = (page) => page.getByTestId('update-control');
const control = async (page) => (await about(page).innerText()).trim();
const notice = (page) => page.getByTestId('update-notice');
// Calls that concern updates (the shell start-up and the rules list load their own things).
const updaterCalls = async (page) =>
  (await calls(page))
    .map((c) => (c.cmd === 'daemon_request' ? 'daemon_request:' + c.args.req.type : c.cmd))
    .filter((c) => !/^daemon_request:(Status|GetStats|ListRules)$|^plugin:(path|notification|window|app)/.test(c));

async function openAbout(page, base, { upd = {}, bridge = {}, storage = {} } = {}) {
  await fakeUpdater(page, upd);
  await open(page, base, { bridge, storage: { ...SEEN, ...storage } });
  // The corner notice may cover the navigation's lower entries.
  await page.keyboard.press('Control+7');
  await page.locator('[data-view="about"]').waitFor();
}

test('about: identity, version, links', async ({ page, base }) => {
  await openAbout(page, base, { bridge: { failRequests: ['Status'] } });
  assert.match(await page.getByTestId('about-version').innerText(), /^Version: —/);
  const text = await page.locator('[data-view="about"]').innerText();
  for (const s of [
    'Quarrin',
    'Background file organizer that keeps your folders tidy.',
    'Built by Orvelle, LLC',
    'quarrin.app',
    'Links',
    'Replay welcome tour',
    'Quarrin runs locally; your files never leave your machine.',
    'Support: support@quarrin.app',
    'Privacy Policy',
    'Terms of Service'
  ])
    assert.ok(text.includes(s), s);
  for (const id of ['about-site', 'about-support', 'about-privacy', 'about-terms']) await page.getByTestId(id).click();
  const urls = (await calls(page)).filter((c) => c.cmd === 'open_url').map((c) => c.args.url);
  assert.deepEqual(urls, [
    'https://quarrin.app/',
    'mailto:support@quarrin.app',
    'https://quarrin.app/privacy/',
    'https://quarrin.app/terms/'
  ]);
  // The replay forgets the tour and opens it from its first step.
  await page.evaluate(() => window.addEventListener('quarrin:onboard', () => (window.__onboard = (window.__onboard || 0) + 1)));
  await page.getByTestId('about-replay').click();
  assert.equal(await page.evaluate(() => localStorage.getItem('quarrin:onboarding:welcome:v1')), null);
  assert.equal(await page.evaluate(() => window.__onboard), 1);
  await page.screenshot({ path: path.join(shots, 'about-unknown-version.png') });
});

test('about: a package-manager install never asks the updater', async ({ page, base }) => {
  await openAbout(page, base, { upd: { supported: false, check: HANDLE } });
  await page.getByText('Update via your package manager:').waitFor();
  // The .deb comes as a file, with no apt source to upgrade from: the newer
  // file is installed the same way, named as the README names it.
  assert.match(await control(page), /sudo apt install \.\/quarrin_<version>\+deb<release>_amd64\.deb/);
  assert.match(await page.getByTestId('about-version').innerText(), /Version: 0\.7\.3/);
  assert.deepEqual(await updaterCalls(page), ['self_update_supported']);
  assert.equal(await notice(page).count(), 0);
  await page.screenshot({ path: path.join(shots, 'about-managed.png') });
});

test('about: interactive checks, failures and Later', async ({ page, base }) => {
  await openAbout(page, base, { upd: { fail: { self_update_supported: 'no such command' } } });
  // A failing support query counts as supported; the silent check found nothing.
  await waitFor(async () => (await updaterCalls(page)).includes('plugin:updater|check'), 'the silent check');
  assert.equal(await control(page), 'Check for updates');
  await page.evaluate(() => (window.__upd.holdCheck = true));
  await about(page).getByRole('button').click();
  await waitFor(async () => (await control(page)) === 'Checking…', 'Checking…');
  assert.ok(await about(page).getByRole('button').isDisabled());
  await page.screenshot({ path: path.join(shots, 'about-checking.png') });
  await page.evaluate(() => window.__releaseCheck());
  await waitFor(async () => (await control(page)) === 'Up to date', 'Up to date');
  assert.equal(await notice(page).count(), 0);
  // A failing interactive check shows the notice with the shell's text.
  await page.evaluate(() => {
    window.__upd.holdCheck = false;
    window.__upd.fail = { 'plugin:updater|check': 'could not fetch https://updates.quarrin.app/x.json: Name resolution failed' };
  });
  await about(page).getByRole('button').click();
  await notice(page).waitFor();
  assert.equal(await notice(page).getAttribute('data-phase'), 'error');
  assert.match(
    await notice(page).innerText(),
    /Update failed\s+could not fetch https:\/\/updates\.quarrin\.app\/x\.json: Name resolution failed/
  );
  assert.equal(await control(page), 'Check for updates');
  await page.screenshot({ path: path.join(shots, 'about-check-failed.png') });
  await notice(page).getByRole('button', { name: 'Later' }).click();
  assert.equal(await notice(page).count(), 0);
  // After Later, another failing check shows nothing at all.
  await about(page).getByRole('button').click();
  await waitFor(async () => (await updaterCalls(page)).filter((c) => c === 'plugin:updater|check').length === 4, 'fourth check');
  await page.waitForTimeout(100);
  assert.equal(await notice(page).count(), 0);
  assert.equal(await control(page), 'Check for updates');
});

async function downloadPhases(page, theme) {
  await waitFor(async () => (await control(page)) === 'Download', 'the offer');
  assert.match(await notice(page).innerText(), /Update 0\.9\.0 is available/);
  await notice(page).getByText("What's new").click();
  assert.equal((await page.getByTestId('notice-notes').innerText()).replace("What's new", '').trim(), 'Faster rules');
  await page.screenshot({ path: path.join(shots, `about-available-${theme}.png`) });
  await about(page).getByRole('button').click();
  await waitFor(async () => (await control(page)) === 'Downloading…', 'Downloading…');
  assert.equal((await page.getByTestId('notice-progress').innerText()).trim(), 'Starting…');
  assert.match(await notice(page).innerText(), /Downloading 0\.9\.0…/);
  const dl = (await calls(page)).find((c) => c.cmd === 'plugin:updater|download');
  assert.deepEqual(dl.args, { rid: 4 });
  await emit(page, 'updater://progress', { rid: 4, event: 'Started', data: { contentLength: 83886080 } });
  await emit(page, 'updater://progress', { rid: 4, event: 'Progress', data: { chunkLength: 13107200 } });
  await waitFor(async () => (await control(page)) === '16%', '16%');
  assert.equal((await page.getByTestId('notice-progress').innerText()).trim(), '16% · 12.5 / 80.0 MB');
  assert.equal(await page.getByTestId('notice-bar').evaluate((e) => e.style.width), '16%');
  assert.equal(await about(page).getByRole('button').isDisabled(), true);
  await page.screenshot({ path: path.join(shots, `about-downloading-${theme}.png`) });
  await page.evaluate(() => window.__download.resolve());
  await waitFor(async () => (await control(page)) === 'Update now', 'Update now');
  assert.match(await notice(page).innerText(), /Update 0\.9\.0 is ready/);
  assert.equal(await notice(page).getByRole('button', { name: 'Restart to update' }).count(), 1);
  await page.screenshot({ path: path.join(shots, `about-ready-${theme}.png`) });
}

test('about: download with progress, then backup, stop, install and restart once', async ({ page, base }) => {
  await openAbout(page, base, { upd: { check: HANDLE }, storage: { theme: 'light' } });
  await downloadPhases(page, 'light');
  const before = (await updaterCalls(page)).length;
  await about(page).getByRole('button').click();
  await notice(page)
    .getByRole('button', { name: 'Restart to update' })
    .click({ force: true })
    .catch(() => {});
  await waitFor(async () => (await updaterCalls(page)).includes('plugin:process|restart'), 'the restart');
  await page.waitForTimeout(100);
  const seq = (await updaterCalls(page)).slice(before);
  assert.deepEqual(seq, ['daemon_request:BackupData', 'stop_daemon', 'plugin:updater|install', 'plugin:process|restart']);
  const backup = (await requests(page, 'BackupData'))[0];
  assert.deepEqual(backup.args, { req: { type: 'BackupData', label: '0.9.0' } });
  assert.deepEqual((await calls(page)).find((c) => c.cmd === 'plugin:updater|install').args, { rid: 4 });
});

test('about: dark and narrow, notes in German', async ({ page, base }) => {
  await page.setViewportSize({ width: 666, height: 452 });
  await openAbout(page, base, { upd: { check: HANDLE }, storage: { theme: 'dark', locale: 'de' } });
  await waitFor(async () => (await about(page).innerText()).trim().length > 0, 'the control');
  await notice(page).waitFor();
  await notice(page).locator('summary').click();
  assert.equal((await page.getByTestId('notice-notes').locator('div').innerText()).trim(), 'Schnellere Regeln');
  await page.screenshot({ path: path.join(shots, 'about-available-dark-narrow.png') });
  const box = await notice(page).boundingBox();
  assert.ok(box.x >= 15 && box.x + box.width <= 666 - 15, `notice inside the window: ${JSON.stringify(box)}`);
});

test('about: a failed backup aborts; a failed install restarts the daemon', async ({ page, base }) => {
  await openAbout(page, base, { upd: { check: { ...HANDLE, body: '' } }, bridge: { failRequests: ['BackupData'] } });
  await waitFor(async () => (await control(page)) === 'Download', 'the offer');
  assert.equal(await page.getByTestId('notice-notes').count(), 0);
  await about(page).getByRole('button').click();
  await page.evaluate(() => window.__download.resolve());
  await waitFor(async () => (await control(page)) === 'Update now', 'Update now');
  const before = (await updaterCalls(page)).length;
  await about(page).getByRole('button').click();
  await notice(page).and(page.locator('[data-phase="error"]')).waitFor();
  assert.match(
    await page.getByTestId('notice-message').innerText(),
    // An engine that cannot be reached is said in the user's words.
    /^Backup failed — update aborted: Error: The background engine isn't running, so nothing was changed\. Use “Restart engine” at the bottom of the window, then try again\.$/
  );
  assert.deepEqual((await updaterCalls(page)).slice(before), ['daemon_request:BackupData']);
  assert.equal(await control(page), 'Check for updates');
  await page.screenshot({ path: path.join(shots, 'about-backup-failed.png') });

  // Found again: a fresh download, then the install fails.
  await page.evaluate(() => {
    window.__upd.fail = { 'plugin:updater|install': 'cannot replace /opt/Quarrin.AppImage: Permission denied' };
  });
  await page.evaluate(() => (window.__fakeCfg.failRequests = []));
  await about(page).getByRole('button').click();
  await waitFor(async () => (await control(page)) === 'Download', 'the offer again');
  await about(page).getByRole('button').click();
  await page.evaluate(() => window.__download.resolve());
  await waitFor(async () => (await control(page)) === 'Update now', 'Update now again');
  const mark = (await updaterCalls(page)).length;
  await about(page).getByRole('button').click();
  await waitFor(async () => (await updaterCalls(page)).includes('restart_daemon'), 'restart_daemon');
  assert.deepEqual((await updaterCalls(page)).slice(mark), [
    'daemon_request:BackupData',
    'stop_daemon',
    'plugin:updater|install',
    'restart_daemon'
  ]);
  assert.equal((await page.getByTestId('notice-message').innerText()).trim(), 'cannot replace /opt/Quarrin.AppImage: Permission denied');
});
