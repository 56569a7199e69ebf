// Browser tests of the start-up overlays: the welcome tour, the release notes
// of a new version (once) and the rotating tips.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { test } from './harness.mjs';
import { calls, emit, open, pause, shots, waitFor } from './support.mjs';

const en = JSON.parse(
  fs.readFileSync(path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../src/lib/i18n/messages/en.json'), 'utf8')
);
const seen = { 'quarrin:onboarding:welcome:v1': '1' };
const store = (page, key) => page.evaluate((k) => localStorage.getItem(k), key);
const tour = (page) => page.getByTestId('welcome-tour');
const tipText = (page) => page.getByTestId('tip-text').innerText();

test('onboarding: first start shows the tour, then the release notes of the version, and no tip', async ({ page, base }) => {
  await open(page, base, { overlays: true, clock: true, bridge: { status: { version: '0.7.2' } } });
  await pause(page);
  await tour(page).waitFor();
  assert.equal(await page.getByRole('dialog').getAttribute('aria-label'), 'Choose your language');
  assert.equal(await page.getByTestId('tour-step').innerText(), '1 of 3');
  // The decision waits for the tour; nothing is stored yet.
  assert.equal(await store(page, 'quarrin:notesSeen'), null);
  assert.equal(await page.getByTestId('release-notes').count(), 0);
  await page.getByRole('button', { name: 'Next' }).click();
  assert.equal(await page.getByRole('dialog').getAttribute('aria-label'), 'Comfortable to read?');
  await page.getByRole('button', { name: 'Back' }).click();
  assert.equal(await page.getByTestId('tour-step').innerText(), '1 of 3');
  await page.getByRole('button', { name: 'Next' }).click();
  await page.getByRole('button', { name: 'Next' }).click();
  assert.equal(await page.getByRole('button', { name: 'Skip' }).count(), 0);
  await page.getByRole('button', { name: 'Get started' }).click();
  assert.equal(await tour(page).count(), 0);
  assert.equal(await store(page, 'quarrin:onboarding:welcome:v1'), '1');
  const notes = page.getByTestId('release-notes');
  await notes.waitFor();
  assert.match(await notes.innerText(), /Release notes\s+Version: 0\.7\.2/);
  assert.equal(await notes.locator('li').count(), 3);
  assert.match(await notes.locator('li').first().innerText(), /Suggested rules/);
  assert.equal(await store(page, 'quarrin:notesSeen'), '0.7.2');
  assert.equal(await store(page, 'quarrin:tipIndex'), null);
  await page.screenshot({ path: path.join(shots, 'release-notes-dark.png') });
  await notes.getByRole('button', { name: 'Close' }).click();
  assert.equal(await page.getByTestId('release-notes').count(), 0);
  assert.equal(await page.getByTestId('tip-dialog').count(), 0);
  // The next start shows the same version's notes no more, but a tip.
  await page.clock.resume();
  await page.reload();
  await page.getByTestId('tip-dialog').waitFor();
  assert.equal(await page.getByTestId('release-notes').count(), 0);
  assert.equal(await store(page, 'quarrin:tipIndex'), '1');
});

test('onboarding: the login step turns the engine entry on by itself, switches flip on success only', async ({ page, base }) => {
  await open(page, base, {
    overlays: true,
    bridge: { commands: { get_engine_autostart: false, get_ui_autostart: true }, fail: ['set_ui_autostart'] }
  });
  await tour(page).waitFor();
  const sets = async () => (await calls(page)).filter((c) => c.cmd === 'set_engine_autostart');
  assert.deepEqual(await sets(), []);
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowRight');
  await waitFor(async () => (await sets()).length === 1, 'engine entry turned on');
  assert.deepEqual((await sets())[0].args, { enabled: true });
  const engine = page.getByRole('button', { name: 'Run the engine at login' });
  const ui = page.getByRole('button', { name: 'Open the app at login' });
  assert.equal(await engine.getAttribute('aria-pressed'), 'true');
  await waitFor(async () => (await ui.getAttribute('aria-pressed')) === 'true', 'ui entry read');
  await ui.click();
  await waitFor(async () => (await calls(page)).some((c) => c.cmd === 'set_ui_autostart'), 'ui set tried');
  assert.equal(await ui.getAttribute('aria-pressed'), 'true');
  await engine.click();
  await waitFor(async () => (await engine.getAttribute('aria-pressed')) === 'false', 'engine off');
  assert.deepEqual((await sets()).at(-1).args, { enabled: false });
  // Going back and forth does not read or set the entries again.
  await page.keyboard.press('ArrowLeft');
  await page.keyboard.press('ArrowRight');
  assert.equal((await calls(page)).filter((c) => c.cmd === 'get_engine_autostart').length, 1);
  await page.screenshot({ path: path.join(shots, 'tour-autostart-dark.png') });
});

test('onboarding: an engine entry the desktop program refuses shows off with the reason, as Settings does', async ({ page, base }) => {
  const why = 'the program sits in /tmp/apps, which other users can change: a login entry would run what they put there';
  await open(page, base, { overlays: true, bridge: { commands: { get_engine_autostart: false } } });
  await page.evaluate((text) => {
    window.__answer = (cmd) => {
      if (cmd === 'set_engine_autostart') throw text;
      return undefined;
    };
  }, why);
  await tour(page).waitFor();
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowRight');
  const engine = page.getByRole('button', { name: 'Run the engine at login' });
  const reason = page.getByTestId('tour-autostart-error');
  await reason.waitFor();
  // Said in a sentence, with the system's own words in it.
  const told = `Quarrin can't add its login entry, so it won't start by itself when you log in. The system said: ${why}`;
  assert.equal(await reason.innerText(), told);
  assert.equal(await engine.getAttribute('aria-pressed'), 'false');
  // Trying again says the same; a change that works clears it.
  await engine.click();
  await waitFor(async () => (await calls(page)).filter((c) => c.cmd === 'set_engine_autostart').length === 2, 'second try');
  assert.equal(await engine.getAttribute('aria-pressed'), 'false');
  assert.equal(await reason.innerText(), told);
  await page.evaluate(() => (window.__answer = undefined));
  await engine.click();
  await waitFor(async () => (await engine.getAttribute('aria-pressed')) === 'true', 'engine on');
  assert.equal(await reason.count(), 0);
  await page.evaluate((text) => {
    window.__answer = (cmd) => {
      if (cmd === 'set_engine_autostart') throw text;
      return undefined;
    };
  }, why);
  await engine.click();
  await reason.waitFor();
  await page.screenshot({ path: path.join(shots, 'tour-autostart-refused.png') });
});

test('onboarding: an engine entry that is already on is left alone, a failed read of the app entry shows it off', async ({
  page,
  base
}) => {
  await open(page, base, { overlays: true, bridge: { commands: { get_engine_autostart: true }, fail: ['get_ui_autostart'] } });
  await tour(page).waitFor();
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowRight');
  await waitFor(async () => (await calls(page)).some((c) => c.cmd === 'get_engine_autostart'), 'read');
  assert.equal((await calls(page)).filter((c) => c.cmd === 'set_engine_autostart').length, 0);
  assert.equal(await page.getByRole('button', { name: 'Open the app at login' }).getAttribute('aria-pressed'), 'false');
  assert.equal(await page.getByRole('button', { name: 'Run the engine at login' }).getAttribute('aria-pressed'), 'true');
});

test('onboarding: Escape closes unmarked, a click beside the card is let be, Skip finishes; keys work in the search field', async ({
  page,
  base
}) => {
  await open(page, base, { overlays: true });
  await tour(page).waitFor();
  const search = page.getByPlaceholder('Search language…');
  await search.click();
  await search.pressSequentially('deu');
  await page.keyboard.press('ArrowRight');
  assert.equal(await page.getByTestId('tour-step').innerText(), '2 of 3');
  await page.keyboard.press('ArrowLeft');
  assert.equal(await page.getByTestId('tour-step').innerText(), '1 of 3');
  // Page shortcuts are off while the tour is open.
  await page.keyboard.press('Control+3');
  await page.keyboard.press('Control+Equal');
  assert.equal(await page.evaluate(() => document.documentElement.style.fontSize), '16px');
  await page.keyboard.press('Escape');
  assert.equal(await tour(page).count(), 0);
  assert.equal(await store(page, 'quarrin:onboarding:welcome:v1'), null);
  assert.equal(await page.locator('[aria-current="page"]').innerText(), 'Rules');
  await page.reload();
  await tour(page).waitFor();
  // The backdrop leaves the window's own title bar alone: its buttons take a click.
  const close = await page.getByRole('button', { name: 'Close', exact: true }).boundingBox();
  assert.equal(
    await page.evaluate(
      ([x, y]) => document.elementFromPoint(x, y)?.closest('button')?.getAttribute('aria-label'),
      [close.x + close.width / 2, close.y + close.height / 2]
    ),
    'Close'
  );
  // A stray click beside the card, near or far, does not end the tour.
  const card = await tour(page).getByRole('dialog').boundingBox();
  await page.mouse.click(card.x - 2, card.y + card.height / 2);
  await page.mouse.click(10, 100);
  assert.equal(await tour(page).count(), 1);
  assert.equal(await page.getByTestId('tour-step').innerText(), '1 of 3');
  await page.getByRole('button', { name: 'Skip' }).click();
  assert.equal(await tour(page).count(), 0);
  assert.equal(await store(page, 'quarrin:onboarding:welcome:v1'), '1');
  // Replaying from elsewhere (the About view) starts again at the first step.
  await page.evaluate(() => window.dispatchEvent(new CustomEvent('quarrin:onboard')));
  await tour(page).waitFor();
  assert.equal(await page.getByTestId('tour-step').innerText(), '1 of 3');
});

test('onboarding: Tab cycles inside the tour and focus returns afterwards', async ({ page, base }) => {
  await open(page, base, { overlays: true, storage: { ...seen, 'quarrin:tipsEnabled': '0' } });
  await page.locator('[data-nav="help"]').focus();
  await page.evaluate(() => window.dispatchEvent(new CustomEvent('quarrin:onboard')));
  await tour(page).waitFor();
  // The tour opens on its Next button: Enter goes on at once.
  assert.equal(await page.evaluate(() => document.activeElement?.textContent?.trim()), 'Next');
  await page.keyboard.press('Enter');
  assert.equal(await page.getByTestId('tour-step').innerText(), '2 of 3');
  const inTour = () => page.evaluate(() => document.querySelector('[data-testid="welcome-tour"]').contains(document.activeElement));
  for (let i = 0; i < 40; i++) {
    await page.keyboard.press(i % 3 ? 'Tab' : 'Shift+Tab');
    assert.equal(await inTour(), true, `focus left the tour after ${i + 1} presses`);
  }
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.nav), 'help');
});

test('onboarding: language step changes the page language at once and shows the AI note', async ({ page, base }) => {
  await open(page, base, { overlays: true });
  await tour(page).waitFor();
  assert.equal(await page.locator('[data-lang="en"]').getAttribute('aria-pressed'), 'true');
  assert.equal(await page.getByTestId('ai-note').count(), 0);
  await page.locator('[data-lang="de"]').click();
  await waitFor(() => page.evaluate(() => document.documentElement.lang === 'de'), 'German');
  assert.equal(await page.locator('[data-lang="de"]').getAttribute('aria-pressed'), 'true');
  await page.getByTestId('ai-note').waitFor();
  // The page speaks German now, the search field too.
  await page.getByPlaceholder('Sprache suchen…').fill('x');
  await page.getByText('Keine Treffer.').waitFor();
  await page.getByPlaceholder('Sprache suchen…').fill('');
  await page.locator('[data-lang="ar"]').click();
  await waitFor(() => page.evaluate(() => document.documentElement.dir === 'rtl'), 'right to left');
  assert.equal(await page.getByTestId('ai-note').count(), 0);
});

test('onboarding: the zoom buttons stay under the pointer, so six clicks on + give six steps', async ({ page, base }) => {
  await open(page, base, { overlays: true });
  await tour(page).waitFor();
  await page.getByRole('button', { name: 'Next' }).click();
  const plus = page.getByRole('button', { name: 'Zoom in' });
  const box = await plus.boundingBox();
  const x = box.x + box.width / 2;
  const y = box.y + box.height / 2;
  for (let i = 0; i < 6; i++) await page.mouse.click(x, y);
  assert.equal(await page.evaluate(() => document.documentElement.style.fontSize), `${1.6 * 16}px`);
  assert.equal(await page.getByRole('button', { name: 'Reset zoom' }).innerText(), '160%');
  const minus = await page.getByRole('button', { name: 'Zoom out' }).boundingBox();
  const mx = minus.x + minus.width / 2;
  const my = minus.y + minus.height / 2;
  for (let i = 0; i < 3; i++) await page.mouse.click(mx, my);
  assert.equal(await page.getByRole('button', { name: 'Reset zoom' }).innerText(), '130%');
});

test('onboarding: scale step zooms and switches the theme', async ({ page, base }) => {
  await open(page, base, { overlays: true });
  await tour(page).waitFor();
  await page.getByRole('button', { name: 'Next' }).click();
  await page.getByRole('button', { name: 'Zoom in' }).click();
  assert.equal(await page.evaluate(() => document.documentElement.style.fontSize), `${1.1 * 16}px`);
  await page.getByRole('button', { name: /Dark/ }).click();
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains('light')), true);
  await page.getByRole('button', { name: 'Zoom out' }).click();
  await page.screenshot({ path: path.join(shots, 'tour-scale-light.png') });
  await page.getByRole('button', { name: 'Back' }).click();
  await page.screenshot({ path: path.join(shots, 'tour-language-light.png') });
  await page.setViewportSize({ width: 666, height: 452 });
  await page.screenshot({ path: path.join(shots, 'tour-language-light-narrow.png') });
});

test('onboarding: tips rotate across starts from the stored counter', async ({ page, base }) => {
  // [stored counter, tip shown, counter afterwards]
  const cases = [
    [null, 1, '1'],
    ['-3', 18, '-2'],
    ['abc', 1, '1'],
    ['19', 20, '20'],
    ['20', 1, '21']
  ];
  await open(page, base, { overlays: true, storage: seen });
  for (const [stored, tip, after] of cases) {
    await page.evaluate(
      (v) => (v == null ? localStorage.removeItem('quarrin:tipIndex') : localStorage.setItem('quarrin:tipIndex', v)),
      stored
    );
    await page.reload();
    await page.getByTestId('tip-dialog').waitFor();
    assert.equal(await store(page, 'quarrin:tipIndex'), after, `counter from ${stored}`);
    assert.equal(await page.getByRole('dialog').getAttribute('aria-label'), 'Did you know?');
    assert.equal(await tipText(page), en.tips[String(tip)], `tip ${tip} from counter ${stored}`);
  }
});

test('onboarding: tip texts are the catalogue texts, and turning tips off in the tip stops them', async ({ page, base }) => {
  await open(page, base, { overlays: true, storage: { ...seen, 'quarrin:tipIndex': '3' } });
  await page.getByTestId('tip-dialog').waitFor();
  assert.equal(
    await tipText(page),
    "Deleted files aren't gone — they go to a recoverable trash you can browse and search, and undoing the run in Activity puts them back."
  );
  await page.screenshot({ path: path.join(shots, 'tip-dark.png') });
  const toggle = page.getByRole('button', { name: 'Show tips when Quarrin opens' });
  assert.equal(await toggle.getAttribute('aria-pressed'), 'true');
  await toggle.click();
  assert.equal(await toggle.getAttribute('aria-pressed'), 'false');
  assert.equal(await store(page, 'quarrin:tipsEnabled'), '0');
  await page.getByRole('button', { name: 'Got it' }).click();
  assert.equal(await page.getByTestId('tip-dialog').count(), 0);
  await page.locator('[data-nav="settings"]').click();
  assert.equal(await page.getByRole('button', { name: 'Startup tips' }).getAttribute('aria-pressed'), 'false');
  await page.reload();
  await page.getByTestId('pause-chip').waitFor();
  await waitFor(async () => (await store(page, 'quarrin:notesSeen')) === '0.7.3', 'decision taken');
  assert.equal(await page.getByTestId('tip-dialog').count(), 0);
  assert.equal(await store(page, 'quarrin:tipIndex'), '4');
});

test('onboarding: release notes once per version, in the user language or English, none for 0.7.3', async ({ page, base }) => {
  // [version, locale, seen before, first entry shown (or null)]
  const cases = [
    ['0.7.1', 'de', '0.7.0', /^Überschreiben löscht keine Datei mehr/],
    ['0.5.0', 'de', '0.4.1', /^Linux support\./],
    ['0.4.1', 'en', null, /^A redesigned title bar\./],
    ['0.7.3', 'en', '0.7.2', null]
  ];
  await open(page, base, { overlays: true, storage: { ...seen, 'quarrin:tipsEnabled': '1' } });
  // Each reload answers Status with the version this case names.
  await page.addInitScript(() => {
    const v = sessionStorage.getItem('__version');
    if (v && window.__status) window.__status.version = v;
  });
  for (const [version, locale, before, first] of cases) {
    await page.evaluate(
      ([v, l, b]) => {
        localStorage.setItem('locale', l);
        if (b == null) localStorage.removeItem('quarrin:notesSeen');
        else localStorage.setItem('quarrin:notesSeen', b);
        sessionStorage.setItem('__version', v);
      },
      [version, locale, before]
    );
    await page.reload();
    await waitFor(async () => (await store(page, 'quarrin:notesSeen')) === version, `notesSeen ${version}`);
    if (first) {
      const notes = page.getByTestId('release-notes');
      await notes.waitFor();
      assert.match(await notes.locator('li > span:last-child').first().innerText(), first, version);
      assert.equal(await page.getByTestId('tip-dialog').count(), 0, `no tip with notes of ${version}`);
      await page.keyboard.press('Escape');
      assert.equal(await notes.count(), 0);
    } else {
      await page.getByTestId('tip-dialog').waitFor();
      assert.equal(await page.getByTestId('release-notes').count(), 0);
      await page.getByRole('button', { name: /Got it|Verstanden/ }).click();
    }
    // Once per version: the same version again opens no notes.
    await page.reload();
    await page.getByTestId('tip-dialog').waitFor();
    assert.equal(await page.getByTestId('release-notes').count(), 0, `notes of ${version} again`);
    await page.keyboard.press('Escape');
  }
});

test('onboarding: screenshots of the tour, a tip and release notes in light and narrow windows', async ({ page, base }) => {
  await open(page, base, { overlays: true, storage: { theme: 'light' }, bridge: { status: { version: '0.7.0' } } });
  await tour(page).waitFor();
  await page.screenshot({ path: path.join(shots, 'tour-language-light-start.png') });
  await page.getByRole('button', { name: 'Skip' }).click();
  await page.getByTestId('release-notes').waitFor();
  await page.screenshot({ path: path.join(shots, 'release-notes-light.png') });
  await page.setViewportSize({ width: 666, height: 452 });
  await page.screenshot({ path: path.join(shots, 'release-notes-light-narrow.png') });
  await page.evaluate(() => localStorage.setItem('quarrin:tipIndex', '16'));
  await page.reload();
  await page.getByTestId('tip-dialog').waitFor();
  await page.screenshot({ path: path.join(shots, 'tip-light-narrow.png') });
});

// Clicks as a person makes them, a moment apart, in the window's first size:
// each counts, the "+" stays under the pointer and inside the control's own
// place (never over the step's heading), and Back and Next stay in the card.
test('onboarding: paced clicks on + each count, the control stays under the pointer, in its place, Next in sight', async ({
  page,
  base
}) => {
  await page.setViewportSize({ width: 832, height: 565 });
  await open(page, base, { overlays: true });
  await tour(page).waitFor();
  await page.getByRole('button', { name: 'Next' }).click();
  const plus = page.getByRole('button', { name: 'Zoom in' });
  const box = await plus.boundingBox();
  const x = box.x + box.width / 2;
  const y = box.y + box.height / 2;
  for (const want of ['110%', '120%', '130%', '140%', '150%']) {
    await page.mouse.click(x, y);
    await waitFor(async () => (await page.getByRole('button', { name: 'Reset zoom' }).innerText()) === want, `${want} after the click`);
    // A person's pace: the page settles between two clicks.
    await new Promise((r) => setTimeout(r, 600));
    const layout = await page.evaluate(
      ([px, py]) => {
        const control = document.querySelector('[data-testid=zoom-control]');
        const place = control.parentElement.getBoundingClientRect();
        const own = control.getBoundingClientRect();
        const heading = document.querySelector('[data-testid=welcome-tour] h2').getBoundingClientRect();
        const next = document.querySelector('[data-tour-next]').getBoundingClientRect();
        const card = document.querySelector('[data-testid=welcome-tour] [role=dialog]').getBoundingClientRect();
        return {
          under: document.elementFromPoint(px, py)?.closest('button')?.getAttribute('aria-label') ?? null,
          inPlace:
            own.top >= place.top - 0.5 &&
            own.bottom <= place.bottom + 0.5 &&
            own.left >= place.left - 0.5 &&
            own.right <= place.right + 0.5,
          overHeading: own.top < heading.bottom && own.bottom > heading.top,
          nextInCard: next.top >= card.top && next.bottom <= card.bottom
        };
      },
      [x, y]
    );
    assert.deepEqual(layout, { under: 'Zoom in', inPlace: true, overHeading: false, nextInCard: true }, want);
  }
  await page.screenshot({ path: path.join(shots, 'onboarding-scale-150.png') });
});

// A fresh home whose login-entry folder cannot be written: Enter, Enter
// reaches the login step, and why both switches are off is in sight at the
// window's first size, at 100 % and at 150 %, without the user scrolling.
for (const zoom of [1, 1.5]) {
  test(`onboarding: the login step's refusal is in sight at 832×565 and ${zoom * 100}%`, async ({ page, base }) => {
    const why = 'could not make /home/ann/.config/autostart: File exists';
    await page.setViewportSize({ width: 832, height: 565 });
    await open(page, base, {
      overlays: true,
      storage: { 'quarrin:zoom': String(zoom) },
      bridge: { commands: { get_engine_autostart: false } }
    });
    await page.evaluate((text) => {
      window.__answer = (cmd) => {
        if (cmd === 'set_engine_autostart' || cmd === 'set_ui_autostart') throw text;
        return undefined;
      };
    }, why);
    await tour(page).waitFor();
    await page.keyboard.press('Enter');
    await page.keyboard.press('Enter');
    const reason = page.getByTestId('tour-autostart-error');
    await reason.waitFor();
    // Points along the sentence's first and last lines are the sentence's own:
    // nothing (the card's foot, its edge, the window's edge) lies over them.
    const inSight = async () => {
      const r = await reason.boundingBox();
      const points = [];
      for (const y of [r.y + 4, r.y + r.height - 4]) for (const x of [r.x + 8, r.x + r.width / 2, r.x + r.width - 8]) points.push([x, y]);
      return page.evaluate(
        (pts) =>
          pts.map(([x, y]) => !!document.querySelector('[data-testid=tour-autostart-error]')?.contains(document.elementFromPoint(x, y))),
        points
      );
    };
    await waitFor(async () => (await inSight()).every(Boolean), 'the whole reason in sight');
    assert.equal(await page.getByRole('button', { name: 'Run the engine at login' }).getAttribute('aria-pressed'), 'false');
    await page.screenshot({ path: path.join(shots, `tour-autostart-refused-832-${zoom * 100}.png`) });
  });
}

// What of the tour card a user cannot see: its top (icon, Skip) cut off, the
// step dots scrolled out or under the foot, the card off the window's centre.
const tourHidden = (page) =>
  page.evaluate(() => {
    const overlay = document.querySelector('[data-testid=welcome-tour]').getBoundingClientRect();
    const cardEl = document.querySelector('[data-testid=welcome-tour] [role=dialog]');
    const card = cardEl.getBoundingClientRect();
    const top = Math.max(card.top, overlay.top, 0);
    const bottom = Math.min(card.bottom, overlay.bottom, window.innerHeight);
    const foot = document.querySelector('[data-testid=tour-foot]').getBoundingClientRect();
    const seen = (el, below = bottom) => {
      const r = el.getBoundingClientRect();
      return r.height > 0 && r.top >= top - 0.5 && r.bottom <= below + 0.5;
    };
    const out = [];
    const skip = [...cardEl.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Skip');
    if (skip && !seen(skip)) out.push('Skip');
    if (!seen(cardEl.querySelector('[data-testid=tour-icon]'))) out.push('icon');
    if (!seen(cardEl.querySelector('[data-testid=tour-dots]'), foot.top)) out.push('dots');
    if (!seen(cardEl.querySelector('h2'))) out.push('title');
    const mid = (card.left + card.right) / 2 - document.documentElement.clientWidth / 2;
    if (Math.abs(mid) > 1 || Math.abs((card.left + card.right) / 2 - window.innerWidth / 2) > 1)
      out.push(`${Math.round(mid)} px off centre`);
    return out;
  });

test('onboarding: the card shows its top, its dots and sits in the middle at 100 % and 150 %, and back at 100 %', async ({
  page,
  base
}) => {
  await page.setViewportSize({ width: 832, height: 565 });
  await open(page, base, { overlays: true });
  await tour(page).waitFor();
  const hidden = [];
  const look = async (what) => {
    const h = await tourHidden(page);
    if (h.length) hidden.push(`${what}: ${h.join(', ')}`);
  };
  const steps = async (zoom) => {
    await look(`step 1 at ${zoom}`);
    await page.getByRole('button', { name: 'Next' }).click();
    await look(`step 2 at ${zoom}`);
    await page.getByRole('button', { name: 'Next' }).click();
    await page.getByTestId('tour-step').getByText('3').waitFor();
    await look(`step 3 at ${zoom}`);
    await page.screenshot({ path: path.join(shots, `tour-step3-${zoom}.png`) });
    await page.getByRole('button', { name: 'Back' }).click();
  };
  await steps('100');
  // The scale step: up to 150 % with the tour's own control.
  for (let i = 0; i < 5; i++) await page.getByRole('button', { name: 'Zoom in' }).click();
  await waitFor(async () => (await page.getByRole('button', { name: 'Reset zoom' }).innerText()) === '150%', '150 %');
  await page.getByRole('button', { name: 'Back' }).click();
  await steps('150');
  await page.screenshot({ path: path.join(shots, 'tour-scale-150-top.png') });
  await page.getByRole('button', { name: 'Reset zoom' }).click();
  await waitFor(async () => (await page.getByRole('button', { name: 'Reset zoom' }).innerText()) === '100%', '100 %');
  // The card stays where it followed the pointer's button when the pointer
  // leaves for Next: going back would move Next under it on its way.
  const nextButton = page.getByRole('button', { name: 'Next' });
  const before = await nextButton.boundingBox();
  const heading = await page.locator('[data-testid=welcome-tour] h2').boundingBox();
  await page.mouse.move(heading.x + 5, heading.y + 5, { steps: 4 });
  await page.mouse.move(before.x + 5, before.y + 5, { steps: 4 });
  assert.deepEqual(await nextButton.boundingBox(), before);
  await page.screenshot({ path: path.join(shots, 'tour-back-100.png') });
  // The next step takes its own place again.
  await nextButton.click();
  await page.getByTestId('tour-step').getByText('3').waitFor();
  assert.equal(await page.locator('[data-testid=welcome-tour] [role=dialog]').evaluate((c) => c.style.translate), '');
  await look('step 3 back at 100');
  assert.equal(hidden.join('\n'), '');
});

test('onboarding: back on the scale step at 150 %, the zoom control is in sight', async ({ page, base }) => {
  await page.setViewportSize({ width: 832, height: 565 });
  await open(page, base, { overlays: true, storage: { 'quarrin:zoom': '1.5' } });
  await tour(page).waitFor();
  await page.getByRole('button', { name: 'Next' }).click();
  await page.getByRole('button', { name: 'Next' }).click();
  await page.getByTestId('tour-step').getByText('3').waitFor();
  await page.getByRole('button', { name: 'Back' }).click();
  await page.getByTestId('tour-scale').waitFor();
  const inSight = () =>
    page.evaluate(() => {
      const body = document.querySelector('[data-testid="tour-body"]').getBoundingClientRect();
      const control = document.querySelector('[data-testid="tour-scale"] [aria-label="Reset zoom"]')?.getBoundingClientRect();
      return !!control && control.top >= body.top && control.bottom <= body.bottom;
    });
  await waitFor(inSight, 'the zoom control within the step, unscrolled by hand');
  await page.screenshot({ path: path.join(shots, 'tour-scale-back-150.png') });
});

// The tip lies over the engine's banner: the offer to restart stands in the
// card, where it can be read and clicked.
test('onboarding: the tip card carries the restart offer it would cover', async ({ page, base }) => {
  await open(page, base, { overlays: true, storage: { ...seen, 'quarrin:tipIndex': '3' } });
  await page.getByTestId('tip-dialog').waitFor();
  await emit(page, 'daemon-connection', false);
  await emit(page, 'daemon-down', { kind: 'starting', program: '/q', status: null, message: '', pid: 77, ours: true, slow: true });
  const offer = page.getByTestId('tip-dialog').getByTestId('dialog-restart-offer');
  await offer.waitFor();
  const button = offer.getByRole('button', { name: 'Restart engine' });
  const box = await button.boundingBox();
  const hit = await page.evaluate(
    ([x, y]) => document.elementFromPoint(x, y)?.textContent?.trim(),
    [box.x + box.width / 2, box.y + box.height / 2]
  );
  assert.equal(hit, 'Restart engine');
  await page.screenshot({ path: path.join(shots, 'tip-with-restart-offer.png') });
  await button.click();
  assert.ok((await calls(page)).some((c) => c.cmd === 'restart_daemon'));
});
