// Browser tests of the settings view: what it loads, what its saves send,
// and how failures and a returning engine are shown.
import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from './harness.mjs';
import { calls, emit, open, pause, requests, shots, waitFor } from './support.mjs';
import { testReal } from './realdaemon.mjs';

const GIB = 1024 ** 3;
const quiet = { 'quarrin:onboarding:welcome:v1': '1', 'quarrin:tipsEnabled': '0' };
const trash = (days, bytes) => ({ type: 'TrashConfig', data: { max_age_days: days, max_bytes: bytes } });
const globs = (list) => ({ type: 'IgnoreGlobs', data: list });

async function openSettings(page, base, { bridge = {}, storage = {}, clock = false } = {}) {
  await open(page, base, { bridge, storage: { ...quiet, ...storage }, clock });
  await page.locator('[data-nav="settings"]').click();
  await page.locator('[data-view="settings"]').waitFor();
}

const saveLimits = (page) => page.getByRole('button', { name: 'Save limits' });
const sent = async (page, type) => (await requests(page, type)).map((c) => c.args.req);

test('settings: loads login entries, patterns and limits in order and shows the limits in GB', async ({ page, base }) => {
  await openSettings(page, base, {
    bridge: {
      commands: { get_engine_autostart: true, get_ui_autostart: false },
      responses: { GetTrashConfig: trash(30, 5 * GIB), GetIgnoreGlobs: globs(['*.tmp']) }
    }
  });
  await waitFor(async () => await saveLimits(page).isEnabled(), 'limits loaded');
  const order = (await calls(page))
    .map((c) => (c.cmd === 'daemon_request' ? c.args.req.type : c.cmd))
    .filter((x) => ['get_engine_autostart', 'get_ui_autostart', 'GetIgnoreGlobs', 'GetTrashConfig'].includes(x));
  assert.deepEqual(order, ['get_engine_autostart', 'get_ui_autostart', 'GetIgnoreGlobs', 'GetTrashConfig']);
  assert.equal(await page.getByTestId('trash-age').inputValue(), '30');
  assert.equal(await page.getByTestId('trash-size').inputValue(), '5');
  assert.equal(await page.getByRole('button', { name: 'Run the engine at login' }).getAttribute('aria-pressed'), 'true');
  assert.equal(await page.getByRole('button', { name: 'Open the app at login' }).getAttribute('aria-pressed'), 'false');
  assert.equal(await page.getByRole('button', { name: 'Remove *.tmp' }).count(), 1);
});

test('settings: trash limits: an untouched field is sent exactly as loaded, a changed one converted', async ({ page, base }) => {
  await openSettings(page, base, { clock: true, bridge: { responses: { GetTrashConfig: trash(14, 1342177280) } } });
  await pause(page);
  await waitFor(async () => (await page.getByTestId('trash-size').inputValue()) === '1.3', 'size 1.3');
  await saveLimits(page).click();
  await waitFor(async () => (await sent(page, 'SetTrashConfig')).length === 1, 'first save');
  // 1.3 GB shown, but the engine keeps its own 1,342,177,280 bytes (not 1,395,864,371).
  assert.deepEqual((await sent(page, 'SetTrashConfig'))[0], {
    type: 'SetTrashConfig',
    config: { max_age_days: 14, max_bytes: 1342177280 }
  });
  const toast = page.getByTestId('toast');
  await toast.waitFor();
  assert.equal((await toast.innerText()).trim(), 'Trash limits saved');
  await page.clock.runFor(4000);
  await waitFor(async () => (await toast.count()) === 0, 'toast gone after 4 s');

  const cases = [
    // [age field, size field, expected config]; a fraction of a day and a
    // negative figure are refused beside their fields (the next test).
    ['7', '1.5', { max_age_days: 7, max_bytes: 1610612736 }],
    ['', '0', { max_age_days: 0, max_bytes: 0 }],
    ['30', '1.3', { max_age_days: 30, max_bytes: 1395864371 }]
  ];
  for (const [age, size, config] of cases) {
    await page.getByTestId('trash-age').fill(age);
    await page.getByTestId('trash-size').fill(size);
    const before = (await sent(page, 'SetTrashConfig')).length;
    await saveLimits(page).click();
    await waitFor(async () => (await sent(page, 'SetTrashConfig')).length === before + 1, `save ${age}/${size}`);
    assert.deepEqual((await sent(page, 'SetTrashConfig')).at(-1).config, config, `${age} days, ${size} GB`);
  }
  await page.clock.resume();
});

test('settings: trash limits read the language’s decimal sign, and text that is no number is refused with nothing saved', async ({
  page,
  base
}) => {
  await openSettings(page, base, { storage: { locale: 'de' }, bridge: { responses: { GetTrashConfig: trash(14, 1342177280) } } });
  await waitFor(async () => (await page.getByTestId('trash-size').inputValue()) === '1,3', 'size shown as 1,3');
  const save = page.getByTestId('trash-save');
  await page.getByTestId('trash-size').fill('1,5');
  await save.click();
  await waitFor(async () => (await sent(page, 'SetTrashConfig')).length === 1, 'German save');
  assert.deepEqual((await sent(page, 'SetTrashConfig'))[0].config, { max_age_days: 14, max_bytes: 1610612736 });
  await page.getByTestId('toast').waitFor();
  await page.getByTestId('trash-size').scrollIntoViewIfNeeded();
  await page.screenshot({ path: path.join(shots, 'settings-trash-de.png') });

  // In English a decimal comma is no number, nor is a unit after the figure;
  // a negative figure and a fraction of a day would be saved as 0, no limit.
  for (const [field, typed, why] of [
    ['trash-size', '5 GB', /Not a number/],
    ['trash-size', '1,5', /Not a number/],
    ['trash-age', '30 days', /Not a number/],
    ['trash-size', '-5', /^Max size \(GB\): No negative values — type 0 or leave it empty to switch this limit off\.$/],
    ['trash-age', '0.5', /^Keep for \(days\): Whole days only — type 1 or more, or 0 to switch the age limit off\.$/]
  ]) {
    await page.evaluate(() => window.localStorage.setItem('locale', 'en'));
    await page.reload();
    await page.locator('[data-nav="settings"]').click();
    await waitFor(async () => await page.getByTestId('trash-save').isEnabled(), 'limits loaded');
    await page.getByTestId(field).fill(typed);
    await page.getByTestId('trash-save').click();
    const refused = page.getByTestId(`${field}-refused`);
    await refused.waitFor();
    assert.match((await refused.innerText()).replace(/\s+/g, ' ').trim(), why);
    assert.equal(await page.getByTestId(field).getAttribute('aria-invalid'), 'true');
    assert.equal(await page.getByTestId(field).inputValue(), typed, 'the typed text stays to be mended');
    assert.equal((await sent(page, 'SetTrashConfig')).length, 0, `${typed}: nothing saved`);
    assert.equal(await page.getByTestId('toast').count(), 0, `${typed}: no toast`);
    if (typed === '0.5') {
      await page.screenshot({ path: path.join(shots, 'settings-trash-half-day.png') });
      await page.evaluate(() => (document.documentElement.style.zoom = '1.5'));
      await refused.scrollIntoViewIfNeeded();
      await page.screenshot({ path: path.join(shots, 'settings-trash-half-day-150.png') });
      await page.evaluate(() => (document.documentElement.style.zoom = ''));
    }
    if (typed === '5 GB') {
      // The reason is in sight, not below the fold.
      const box = await refused.boundingBox();
      const view = page.viewportSize();
      assert.ok(box && box.y >= 0 && box.y + box.height <= view.height, `the refusal in sight: ${JSON.stringify(box)}`);
      await page.screenshot({ path: path.join(shots, 'settings-trash-refused.png') });
      // Mended, the save goes through; an emptied field still turns its limit off.
      await page.getByTestId(field).fill('');
      assert.equal(await refused.count(), 0, 'the refusal goes as the field is mended');
      await page.getByTestId('trash-save').click();
      await waitFor(async () => (await sent(page, 'SetTrashConfig')).length === 1, 'save after mending');
      assert.deepEqual((await sent(page, 'SetTrashConfig'))[0].config, { max_age_days: 14, max_bytes: 0 });
    }
  }
});

test('settings: trash limits cannot be saved before the engine has given them, and reload when it returns', async ({ page, base }) => {
  await openSettings(page, base, { bridge: { failRequests: ['GetTrashConfig'] } });
  // Not "Loading…" for ever: the engine's state, and no figure it never gave.
  await waitFor(
    async () => (await page.getByTestId('trash-loading').innerText()) === "Needs the background engine, which isn't running right now.",
    'the engine state in place of the limits'
  );
  assert.equal(await saveLimits(page).isDisabled(), true);
  for (const field of ['trash-age', 'trash-size']) {
    assert.equal(await page.getByTestId(field).inputValue(), '', field);
    assert.equal(await page.getByTestId(field).isDisabled(), true, field);
  }
  await page.getByTestId('trash-age').scrollIntoViewIfNeeded();
  await page.screenshot({ path: path.join(shots, 'settings-engine-away.png') });
  await saveLimits(page).click({ force: true });
  assert.deepEqual(await sent(page, 'SetTrashConfig'), []);

  await page.evaluate(() => {
    window.__fakeCfg.failRequests = [];
    window.__fakeCfg.responses.GetTrashConfig = { type: 'TrashConfig', data: { max_age_days: 30, max_bytes: 5368709120 } };
  });
  await emit(page, 'daemon-connection', true);
  await waitFor(async () => await saveLimits(page).isEnabled(), 'limits loaded after reconnect');
  assert.equal(await page.getByTestId('trash-size').inputValue(), '5');
  assert.equal(await page.getByTestId('trash-loading').count(), 0);
  await saveLimits(page).click();
  await waitFor(async () => (await sent(page, 'SetTrashConfig')).length === 1, 'save');
  assert.deepEqual((await sent(page, 'SetTrashConfig'))[0].config, { max_age_days: 30, max_bytes: 5368709120 });
});

test('settings: a save while the limits are still on their way waits for them', async ({ page, base }) => {
  await openSettings(page, base, { bridge: { hold: ['GetTrashConfig'], responses: { GetTrashConfig: trash(60, 10 * GIB) } } });
  await waitFor(() => page.evaluate(() => window.__heldCount('GetTrashConfig') === 1), 'request pending');
  assert.equal(await saveLimits(page).isDisabled(), true);
  await page.evaluate(() => window.__release('GetTrashConfig'));
  await waitFor(async () => await saveLimits(page).isEnabled(), 'loaded');
  assert.equal(await page.getByTestId('trash-age').inputValue(), '60');
  assert.equal(await page.getByTestId('trash-size').inputValue(), '10');
});

test('settings: a failed limits save shows the engine text, reloads the engine limits and no toast', async ({ page, base }) => {
  await openSettings(page, base, {
    bridge: {
      responses: {
        GetTrashConfig: [trash(30, 5 * GIB), trash(21, 3 * GIB)],
        SetTrashConfig: { type: 'Error', data: { message: 'settings.json: read-only file system' } }
      }
    }
  });
  await waitFor(async () => await saveLimits(page).isEnabled(), 'loaded');
  await page.getByTestId('trash-age').fill('1');
  await saveLimits(page).click();
  const err = page.getByTestId('settings-error');
  await err.waitFor();
  assert.equal(await err.innerText(), 'Error: settings.json: read-only file system');
  await waitFor(async () => (await sent(page, 'GetTrashConfig')).length === 2, 'reload');
  await waitFor(async () => (await page.getByTestId('trash-age').inputValue()) === '21', 'engine values shown');
  assert.equal(await page.getByTestId('trash-size').inputValue(), '3');
  assert.equal(await page.getByTestId('toast').count(), 0);
  assert.equal(await saveLimits(page).innerText(), 'Save limits');
});

test('settings: ignore patterns: paste, spaces, order, trimmed save and its toast', async ({ page, base }) => {
  await openSettings(page, base, { bridge: { responses: { GetIgnoreGlobs: globs(['*.part', '~$*']) } } });
  const savePatterns = page.getByRole('button', { name: 'Save patterns' });
  await page.getByRole('button', { name: 'Remove ~$*' }).waitFor();
  assert.equal(await savePatterns.isDisabled(), true);
  const input = page.getByTestId('patterns').locator('input');
  await input.focus();
  await page.evaluate(() => {
    const dt = new DataTransfer();
    dt.setData('text', '*.tmp, *.crdownload');
    document.activeElement.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
  });
  await input.pressSequentially('  My Draft *.bak ');
  await input.press('Enter');
  const chips = async () =>
    page
      .getByTestId('patterns')
      .locator('button[aria-label^="Remove "]')
      .evaluateAll((bs) => bs.map((b) => b.getAttribute('aria-label').slice(7)));
  assert.deepEqual(await chips(), ['*.part', '~$*', '*.tmp', '*.crdownload', 'My Draft *.bak']);
  await page.getByText('Unsaved changes').waitFor();
  await savePatterns.click();
  await waitFor(async () => (await sent(page, 'SetIgnoreGlobs')).length === 1, 'save');
  assert.deepEqual((await sent(page, 'SetIgnoreGlobs'))[0], {
    type: 'SetIgnoreGlobs',
    globs: ['*.part', '~$*', '*.tmp', '*.crdownload', 'My Draft *.bak']
  });
  await page.getByText('Ignore patterns saved').waitFor();
  assert.equal(await page.getByText('Unsaved changes').count(), 0);
  // Removing one and adding it back changes the order, which counts as a change.
  await page.getByRole('button', { name: 'Remove *.part' }).click();
  await input.pressSequentially('*.part,');
  assert.deepEqual((await chips()).at(-1), '*.part');
  await page.getByText('Unsaved changes').waitFor();
});

test('settings: a failed pattern save shows its text, keeps the edits unsaved and reloads the saved list', async ({ page, base }) => {
  await openSettings(page, base, {
    bridge: { responses: { GetIgnoreGlobs: [globs(['*.tmp']), globs(['*.tmp', '*.log'])] }, failRequests: ['SetIgnoreGlobs'] }
  });
  await page.getByRole('button', { name: 'Remove *.tmp' }).waitFor();
  const input = page.getByTestId('patterns').locator('input');
  await input.pressSequentially('*.bak');
  await input.press('Enter');
  await page.getByRole('button', { name: 'Save patterns' }).click();
  const err = page.getByTestId('settings-error');
  await err.waitFor();
  assert.equal(
    await err.innerText(),
    "Error: The background engine isn't running, so nothing was changed. Use “Restart engine” at the bottom of the window, then try again."
  );
  await waitFor(async () => (await sent(page, 'GetIgnoreGlobs')).length === 2, 'reload');
  assert.equal(await page.getByText('Ignore patterns saved').count(), 0);
  assert.equal(await page.getByRole('button', { name: 'Remove *.bak' }).count(), 1);
  await page.getByText('Unsaved changes').waitFor();
  assert.equal(await page.getByRole('button', { name: 'Save patterns' }).isEnabled(), true);
});

test('settings: patterns that could not be read cannot be saved over the engine list', async ({ page, base }) => {
  await openSettings(page, base, { bridge: { failRequests: ['GetIgnoreGlobs'] } });
  await page.getByTestId('patterns-loading').waitFor();
  const input = page.getByTestId('patterns').locator('input');
  await input.pressSequentially('*.bak');
  await input.press('Enter');
  assert.equal(await page.getByRole('button', { name: 'Save patterns' }).isDisabled(), true);
  await page.evaluate(() => {
    window.__fakeCfg.failRequests = [];
    window.__fakeCfg.responses.GetIgnoreGlobs = { type: 'IgnoreGlobs', data: ['*.tmp'] };
  });
  await emit(page, 'daemon-connection', true);
  await waitFor(async () => (await page.getByTestId('patterns-loading').count()) === 0, 'patterns loaded');
  // The pending edit stays, now compared with the engine's real list.
  assert.equal(await page.getByRole('button', { name: 'Remove *.bak' }).count(), 1);
  await page.getByRole('button', { name: 'Save patterns' }).click();
  await waitFor(async () => (await sent(page, 'SetIgnoreGlobs')).length === 1, 'save');
  assert.deepEqual((await sent(page, 'SetIgnoreGlobs'))[0].globs, ['*.bak']);
});

test('settings: login switches flip only when the shell command succeeds', async ({ page, base }) => {
  await openSettings(page, base, { bridge: { fail: ['set_ui_autostart'] } });
  const engine = page.getByRole('button', { name: 'Run the engine at login' });
  const ui = page.getByRole('button', { name: 'Open the app at login' });
  await engine.click();
  await waitFor(async () => (await engine.getAttribute('aria-pressed')) === 'true', 'engine on');
  assert.deepEqual((await calls(page)).find((c) => c.cmd === 'set_engine_autostart').args, { enabled: true });
  await ui.click();
  const err = page.getByTestId('settings-error');
  await err.waitFor();
  assert.equal(
    await err.innerText(),
    "Quarrin can't add its login entry, so it won't start by itself when you log in. The system said: refused: set_ui_autostart"
  );
  assert.equal(await ui.getAttribute('aria-pressed'), 'false');
});

test('settings: language picker: search, choose, AI note and closing by an outside click', async ({ page, base }) => {
  await openSettings(page, base);
  const field = page.getByTestId('language-picker').locator('input');
  assert.equal(await field.inputValue(), 'English');
  assert.equal(await page.getByTestId('ai-note').count(), 0);
  await field.click();
  assert.equal(await field.inputValue(), '');
  await field.pressSequentially(' GER ');
  assert.deepEqual(await page.locator('[data-lang]').evaluateAll((bs) => bs.map((b) => b.dataset.lang)), ['de']);
  await page.locator('[data-lang="de"]').click();
  await waitFor(() => page.evaluate(() => document.documentElement.lang === 'de'), 'German');
  assert.equal(await page.evaluate(() => localStorage.getItem('locale')), 'de');
  assert.equal(await field.inputValue(), 'Deutsch');
  await page.getByTestId('ai-note').waitFor();
  await field.click();
  await field.pressSequentially('xyz');
  await page.getByText('Keine Treffer.').waitFor(); // the page speaks German now
  await page.locator('[data-view="settings"] h2').first().click();
  assert.equal(await page.locator('[role="listbox"]').count(), 0);
  assert.equal(await field.inputValue(), 'Deutsch');
  await field.click();
  await field.pressSequentially('arab');
  await page.locator('[data-lang="ar"]').click();
  await waitFor(() => page.evaluate(() => document.documentElement.dir === 'rtl'), 'right to left');
  assert.equal(await page.getByTestId('ai-note').count(), 0);
});

test('settings: language picker by keyboard: arrows move through the matches, Enter picks, Escape closes', async ({ page, base }) => {
  await openSettings(page, base);
  const field = page.getByTestId('language-picker').locator('input');
  const list = page.getByTestId('language-picker').getByRole('listbox');
  const cases = [
    // [typed, keys, language picked]
    ['deu', ['Enter'], 'de'],
    ['ish', ['ArrowDown', 'ArrowDown', 'Enter'], 'sv'], // English, Polish, Swedish, Spanish, Turkish
    ['ish', ['ArrowUp', 'Enter'], 'tr'],
    ['deu', ['ArrowDown', 'Enter'], 'de']
  ];
  for (const [typed, keys, want] of cases) {
    await field.focus();
    await field.pressSequentially(typed);
    for (const k of keys) await page.keyboard.press(k);
    await waitFor(() => page.evaluate((l) => document.documentElement.lang === l, want), `${typed} ${keys.join(' ')} picks ${want}`);
    assert.equal(await list.count(), 0, 'the list closes');
    await field.evaluate((el) => el.blur());
  }
  // Escape closes without picking.
  await field.focus();
  await field.pressSequentially('fra');
  await page.keyboard.press('Escape');
  assert.equal(await list.count(), 0);
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'de');
  assert.equal(await field.inputValue(), 'Deutsch');
  // The open list is no Tab stop: Tab from the field reaches the control after the picker.
  const nextStop = async () => {
    await page.keyboard.press('Tab');
    return page.evaluate(() => {
      const a = document.activeElement;
      return a.closest('[data-testid="language-picker"]') ? 'in the picker' : a.outerHTML.slice(0, 80);
    });
  };
  await page.keyboard.press('Escape');
  const closedNext = await nextStop();
  await field.focus();
  assert.equal(await list.count(), 1, 'the list opens on focus');
  const openNext = await nextStop();
  assert.notEqual(openNext, 'in the picker');
  assert.equal(openNext, closedNext);
  assert.equal(await list.count(), 0, 'leaving the field closes the list');
});

test('settings: appearance: theme button, zoom control and the tips switch apply at once', async ({ page, base }) => {
  // With tips on, the start shows a tip first.
  await open(page, base, { storage: { ...quiet, 'quarrin:tipsEnabled': '1' } });
  await page.getByRole('button', { name: 'Got it' }).click();
  await page.locator('[data-nav="settings"]').click();
  // A drawn moon and sun, not emoji: the package brings no emoji font.
  const themeBtn = page.getByTestId('theme-toggle');
  assert.equal((await themeBtn.innerText()).trim(), 'Dark');
  assert.equal(await themeBtn.locator('svg[data-icon="moon"]').count(), 1);
  await themeBtn.click();
  assert.equal((await themeBtn.innerText()).trim(), 'Light');
  assert.equal(await themeBtn.locator('svg[data-icon="sun"]').count(), 1);
  assert.equal(await page.evaluate(() => localStorage.getItem('theme')), 'light');
  // The line names the keys of this desktop.
  const zoomLine = await page.getByText('Scale text and spacing across the app.').innerText();
  assert.ok(zoomLine.includes('Ctrl + mouse wheel') && !zoomLine.includes('⌘'), zoomLine);
  // Clicks at one place land on + each time: the control stays under the pointer.
  const plus = await page.getByRole('button', { name: 'Zoom in' }).boundingBox();
  for (let i = 0; i < 6; i++) await page.mouse.click(plus.x + plus.width / 2, plus.y + plus.height / 2);
  assert.equal(await page.getByRole('button', { name: 'Reset zoom' }).innerText(), '160%');
  // Once the pointer leaves, the control is back in its row.
  await page.mouse.move(5, 5);
  await waitFor(() => page.getByTestId('zoom-control').evaluate((el) => !el.style.translate), 'the control in its place');
  await page.getByRole('button', { name: 'Reset zoom' }).click();
  assert.equal(await page.getByRole('button', { name: 'Reset zoom' }).innerText(), '100%');
  const tips = page.getByRole('button', { name: 'Startup tips' });
  assert.equal(await tips.getAttribute('aria-pressed'), 'true');
  await tips.click();
  assert.equal(await tips.getAttribute('aria-pressed'), 'false');
  assert.equal(await page.evaluate(() => localStorage.getItem('quarrin:tipsEnabled')), '0');
});

test('settings: screenshots in dark, light and narrow windows', async ({ page, base }) => {
  await openSettings(page, base, {
    bridge: {
      responses: { GetTrashConfig: trash(30, 5 * GIB), GetIgnoreGlobs: globs(['*.tmp', '*.crdownload', '~$*', '*.part']) },
      fail: ['set_ui_autostart']
    }
  });
  await waitFor(async () => await saveLimits(page).isEnabled(), 'loaded');
  await page.screenshot({ path: path.join(shots, 'settings-dark.png') });
  await page.getByRole('button', { name: 'Open the app at login' }).click();
  await page.getByTestId('settings-error').waitFor();
  await page.locator('main').evaluate((m) => (m.scrollTop = m.scrollHeight));
  await page.screenshot({ path: path.join(shots, 'settings-dark-bottom.png') });
  await page.getByTestId('theme-toggle').click();
  await page.locator('main').evaluate((m) => (m.scrollTop = 0));
  await page.getByTestId('language-picker').locator('input').click();
  await page.screenshot({ path: path.join(shots, 'settings-light.png') });
  await page.keyboard.press('Escape');
  await page.setViewportSize({ width: 666, height: 452 });
  await page.screenshot({ path: path.join(shots, 'settings-light-narrow.png') });
  const field = page.getByTestId('language-picker').locator('input');
  await field.click();
  await field.pressSequentially('arab');
  await page.locator('[data-lang="ar"]').click();
  await page.screenshot({ path: path.join(shots, 'settings-light-narrow-rtl.png') });
});

testReal('settings: against a real engine, an untouched size keeps its bytes and patterns are stored', async ({ page, base, daemon }) => {
  await daemon.attach(page);
  // A size the form can only show rounded (1.25 GiB shows as 1.3).
  await daemon.request({ type: 'SetTrashConfig', config: { max_age_days: 30, max_bytes: 1342177280 } });
  await open(page, base, { bridge: null });
  await page.locator('[data-nav="settings"]').click();
  await waitFor(async () => await saveLimits(page).isEnabled(), 'limits from the engine');
  assert.equal(await page.getByTestId('trash-size').inputValue(), '1.3');
  await page.getByTestId('trash-age').fill('7');
  await saveLimits(page).click();
  await page.getByText('Trash limits saved').waitFor();
  assert.deepEqual((await daemon.request({ type: 'GetTrashConfig' })).data, { max_age_days: 7, max_bytes: 1342177280 });

  const globsBefore = (await daemon.request({ type: 'GetIgnoreGlobs' })).data;
  const input = page.getByTestId('patterns').locator('input');
  await input.pressSequentially('  Draft *.bak ');
  await input.press('Enter');
  await page.getByRole('button', { name: 'Save patterns' }).click();
  await page.getByText('Ignore patterns saved').waitFor();
  assert.deepEqual((await daemon.request({ type: 'GetIgnoreGlobs' })).data, [...globsBefore, 'Draft *.bak']);
});

testReal('settings: against a real engine, "1,5" typed in German is stored as 1.5 GB', async ({ page, base, daemon }) => {
  await daemon.attach(page);
  await daemon.request({ type: 'SetTrashConfig', config: { max_age_days: 30, max_bytes: 2 * GIB } });
  await open(page, base, { bridge: null, storage: { locale: 'de' } });
  await page.locator('[data-nav="settings"]').click();
  await waitFor(async () => await page.getByTestId('trash-save').isEnabled(), 'limits from the engine');
  await page.getByTestId('trash-size').fill('1,5');
  await page.getByTestId('trash-save').click();
  await page.getByTestId('toast').waitFor();
  assert.deepEqual((await daemon.request({ type: 'GetTrashConfig' })).data, { max_age_days: 30, max_bytes: 1610612736 });
});

// Clicks a moment apart in the window's first size: each counts, and the
// control stays under the pointer without leaving its row.
test('settings: paced clicks on + each count, the zoom control stays under the pointer and in its row', async ({ page, base }) => {
  await page.setViewportSize({ width: 832, height: 565 });
  await open(page, base, { storage: quiet });
  await page.locator('[data-nav="settings"]').click();
  const plus = page.getByRole('button', { name: 'Zoom in' });
  const box = await plus.boundingBox();
  const x = box.x + box.width / 2;
  const y = box.y + box.height / 2;
  for (const want of ['110%', '120%', '130%', '140%']) {
    await page.mouse.click(x, y);
    await waitFor(async () => (await page.getByRole('button', { name: 'Reset zoom' }).innerText()) === want, `${want} after the click`);
    // A person's pace: the page settles between two clicks.
    await new Promise((r) => setTimeout(r, 600));
    const layout = await page.evaluate(
      ([px, py]) => {
        const control = document.querySelector('[data-testid=zoom-control]');
        const row = control.parentElement.getBoundingClientRect();
        const own = control.getBoundingClientRect();
        return {
          under: document.elementFromPoint(px, py)?.closest('button')?.getAttribute('aria-label') ?? null,
          inRow: own.top >= row.top - 0.5 && own.bottom <= row.bottom + 0.5 && own.left >= row.left - 0.5 && own.right <= row.right + 0.5
        };
      },
      [x, y]
    );
    assert.deepEqual(layout, { under: 'Zoom in', inRow: true }, want);
  }
  await page.screenshot({ path: path.join(shots, 'settings-zoom-140.png') });
});
