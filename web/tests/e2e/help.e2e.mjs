// Browser tests of the help view: its search, jump row and reference tables.
import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from './harness.mjs';
import { open, requests, shots, waitFor } from './support.mjs';

const quiet = { 'quarrin:onboarding:welcome:v1': '1', 'quarrin:tipsEnabled': '0' };
const topics = (page) => page.locator('[data-topic]').evaluateAll((els) => els.map((e) => e.dataset.topic));

async function openHelp(page, base, storage = {}) {
  await open(page, base, { storage: { ...quiet, ...storage } });
  // The rules list opens first and loads its rules; what follows is the help view's.
  await waitFor(async () => (await requests(page, 'ListRules')).length >= 1, 'the rules list loading');
  await page.evaluate(() => (window.__calls.length = 0));
  await page.locator('[data-nav="help"]').click();
  await page.locator('[data-view="help"]').waitFor();
}

test('help: all topics and the jump row, filtered as the user types', async ({ page, base }) => {
  await openHelp(page, base);
  assert.equal((await topics(page)).length, 17);
  assert.equal(await page.getByTestId('help-jump').locator('button').count(), 17);
  const field = page.getByPlaceholder('Search help…');
  assert.equal(await page.getByLabel('Search help…').getAttribute('id'), 'help-search');
  assert.equal(await page.getByRole('button', { name: 'Clear' }).count(), 0);
  await field.fill('  ');
  assert.equal((await topics(page)).length, 17);
  await page.getByRole('button', { name: 'Clear' }).waitFor();
  await field.fill(' crdownload ');
  assert.deepEqual(await topics(page), ['settings']);
  assert.equal(await page.getByTestId('help-jump').count(), 0);
  await field.fill('TOKENS');
  assert.ok((await topics(page)).includes('tokens'));
  await field.fill('ctrl');
  const ctrl = await topics(page);
  assert.ok(ctrl.includes('shortcuts') && ctrl.includes('intro') && ctrl.length > 2, ctrl.join());
  await field.fill('  qqqzzz ');
  assert.deepEqual(await topics(page), []);
  assert.equal(await page.getByTestId('help-nomatch').textContent(), 'Nothing matches “  qqqzzz ”. Try a different word.');
  await page.getByRole('button', { name: 'Clear' }).click();
  assert.equal(await field.inputValue(), '');
  assert.equal((await topics(page)).length, 17);
  // The help view never talks to the engine.
  assert.deepEqual(
    (await requests(page)).map((c) => c.args.req.type).filter((x) => x !== 'Status'),
    []
  );
});

test('help: a jump button brings its topic to the top under the sticky header', async ({ page, base }) => {
  await openHelp(page, base);
  await page.getByTestId('help-jump').getByRole('button', { name: 'Keyboard shortcuts' }).click();
  await waitFor(async () => {
    const top = await page.locator('#help-shortcuts').evaluate((el) => el.getBoundingClientRect().top);
    const header = await page.locator('[data-view="help"] header').evaluate((el) => el.getBoundingClientRect().bottom);
    return top >= header - 1 && top < 400;
  }, 'shortcuts in view below the header');
  assert.ok(await page.getByPlaceholder('Search help…').isVisible());
});

test('help: reference tables and texts with braces show as written', async ({ page, base }) => {
  await openHelp(page, base);
  const tokens = page.locator('#help-tokens');
  assert.equal(await tokens.locator('tbody tr').count(), 29);
  await tokens.getByText('An auto-incrementing number; pad it to a width with {seq:N}').waitFor();
  await tokens.getByText('Need a literal brace in a name? Double it: {{ or }}.').waitFor();
  await tokens.getByText('photo-{seq:3}.{ext} → photo-001.jpg').waitFor();
  await page.locator('#help-conditions').getByText('the second {m.2}', { exact: false }).waitFor();
  assert.equal(await page.locator('#help-actions dt').count(), 13);
  assert.equal(await page.locator('#help-triggers dt').count(), 10);
  await page.locator('#help-conditions').getByText('png, jpg, jpeg, gif, webp, bmp, tiff…').waitFor();
  await page.locator('#help-trash').getByText('To get a file back, undo the run that deleted it in Activity.', { exact: false }).waitFor();
  // The keys as Linux writes them, and every key the page answers to.
  const shortcuts = page.locator('#help-shortcuts');
  assert.deepEqual(await shortcuts.locator('kbd').allInnerTexts(), [
    'Ctrl + 1 – 7',
    'Ctrl + scroll',
    'Ctrl + + / − / 0',
    'Esc',
    '↑ / ↓ · Home / End',
    '← / →',
    'Enter',
    'F2',
    '⠿ + ↑ / ↓',
    'Ctrl + 1 – 4',
    'Ctrl + Tab',
    'Ctrl + Shift + Tab',
    'Type in any dropdown'
  ]);
  assert.equal(await shortcuts.getByText('⌘').count(), 0);
  await shortcuts.getByText('Open Rules, Gallery, Activity, Dashboard, Settings, Help or About').waitFor();
});

test('help: a language change keeps the query and searches the new language', async ({ page, base }) => {
  await openHelp(page, base);
  const field = page.getByPlaceholder('Search help…');
  await field.fill('papierkorb');
  assert.deepEqual(await topics(page), []);
  // Replaying the tour is the one way to switch language without leaving the view.
  await page.evaluate(() => window.dispatchEvent(new CustomEvent('quarrin:onboard')));
  await page.locator('[data-lang="de"]').click();
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#help-search').inputValue(), 'papierkorb');
  // The German catalogue loads on demand: the heading and the search index
  // follow it, each in its own turn, so both are awaited before they are read.
  await page.waitForFunction(() => document.querySelector('[data-view="help"] h1')?.textContent?.trim() !== 'Help & how it works');
  const deadline = performance.now() + 10000;
  while ((await topics(page)).length === 0 && performance.now() < deadline) await page.waitForTimeout(50);
  assert.ok((await topics(page)).length > 0, 'the German query finds German topics');
});

test('help: screenshots with a search in dark, light and narrow windows', async ({ page, base }) => {
  await openHelp(page, base);
  await page.screenshot({ path: path.join(shots, 'help-dark.png') });
  await page.getByPlaceholder('Search help…').fill('trash');
  await page.screenshot({ path: path.join(shots, 'help-search-dark.png') });
  await page.locator('main').evaluate((m) => (m.scrollTop = 900));
  await page.screenshot({ path: path.join(shots, 'help-search-scrolled-dark.png') });
  await page.evaluate(() => document.documentElement.classList.add('light'));
  await page.getByPlaceholder('Search help…').fill('token');
  await page.locator('#help-tokens').scrollIntoViewIfNeeded();
  await page.screenshot({ path: path.join(shots, 'help-tokens-light.png') });
  await page.setViewportSize({ width: 666, height: 452 });
  await page.getByPlaceholder('Search help…').fill('');
  await page.locator('main').evaluate((m) => (m.scrollTop = 0));
  await page.screenshot({ path: path.join(shots, 'help-light-narrow.png') });
  await page.getByPlaceholder('Search help…').fill('nothing like this');
  await page.screenshot({ path: path.join(shots, 'help-nomatch-light-narrow.png') });
});

test('help: Ctrl+6 opens help with the keys in its search field', async ({ page, base }) => {
  await open(page, base, { storage: quiet });
  await page.locator('[data-view="rules"]').waitFor();
  await page.keyboard.press('Control+6');
  await page.locator('[data-view="help"]').waitFor();
  await waitFor(() => page.evaluate(() => document.activeElement?.id === 'help-search'), 'focus in the search field');
  await page.keyboard.type('trash');
  assert.equal(await page.locator('#help-search').inputValue(), 'trash');
});

test('help: opens at its top, wherever the view before was scrolled to', async ({ page, base }) => {
  await page.setViewportSize({ width: 832, height: 565 });
  await openHelp(page, base);
  const main = page.locator('main');
  await main.evaluate((m) => (m.scrollTop = m.scrollHeight));
  assert.ok((await main.evaluate((m) => m.scrollTop)) > 0, 'help scrolls in this window');
  await page.locator('[data-nav="settings"]').click();
  await page.locator('[data-view="settings"]').waitFor();
  await main.evaluate((m) => (m.scrollTop = m.scrollHeight));
  await page.locator('[data-nav="help"]').click();
  await page.locator('[data-view="help"]').waitFor();
  assert.equal(await main.evaluate((m) => m.scrollTop), 0);
});
