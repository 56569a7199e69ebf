// Browser tests at the page's own 150 % zoom in a window of 832×565, left to
// right and right to left: every menu opens whole inside the window and beside
// the side bar, each of its entries reachable; no control lies over its
// heading or runs past its card.
import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from './harness.mjs';
import { open, shots, waitFor } from './support.mjs';
import { openDashboard } from './dashboard.e2e.mjs';
import { openEditor } from './editor.e2e.mjs';
import { ruleFixture } from '../fixtures/rule.mjs';

const zoomed = (locale) => ({ locale, 'quarrin:zoom': '1.5' });

// What of `selector`'s box lies outside the window (below its title bar) or
// over the side bar, and which of its entries cannot be scrolled to and hit.
const menuProblems = (page, selector, entries) =>
  page.evaluate(
    ([selector, entries]) => {
      const out = [];
      const menu = document.querySelector(selector);
      if (!menu) return ['no menu'];
      const r = menu.getBoundingClientRect();
      const bar = document.querySelector('header[data-drag-region]')?.getBoundingClientRect();
      const top = bar ? bar.bottom : 0;
      if (
        r.left < -0.5 ||
        r.right > document.documentElement.clientWidth + 0.5 ||
        r.top < top - 0.5 ||
        r.bottom > window.innerHeight + 0.5
      ) {
        out.push(`menu at ${Math.round(r.left)}–${Math.round(r.right)} × ${Math.round(r.top)}–${Math.round(r.bottom)}`);
      }
      const nav = document.querySelector('nav')?.getBoundingClientRect();
      if (nav && r.left < nav.right - 0.5 && r.right > nav.left + 0.5) out.push('menu over the side bar');
      for (const el of menu.querySelectorAll(entries)) {
        el.scrollIntoView({ block: 'nearest' });
        const e = el.getBoundingClientRect();
        const at = document.elementFromPoint(e.left + e.width / 2, e.top + e.height / 2);
        if (!at || !el.contains(at)) out.push(`"${el.textContent.trim().slice(0, 30)}" not reachable`);
        if (e.left < r.left - 0.5 || e.right > r.right + 0.5) out.push(`"${el.textContent.trim().slice(0, 30)}" cut at the side`);
      }
      return out;
    },
    [selector, entries]
  );

for (const locale of ['en', 'ar', 'de']) {
  test(`150 % (${locale}): the template menu opens whole beside the side bar, every entry reachable`, async ({ page, base }) => {
    await open(page, base, { storage: zoomed(locale) });
    await page.locator('[data-view="rules"]').waitFor();
    await page.locator('[data-view="rules"] header button[aria-expanded]').click();
    await page.getByTestId('template-menu').waitFor();
    await page.screenshot({ path: path.join(shots, `scale-${locale}-template-menu.png`) });
    assert.deepEqual(await menuProblems(page, '[data-testid=template-menu]', 'button'), []);
  });

  test(`150 % (${locale}): no card's control lies over its heading; the trash buttons stay in their card`, async ({ page, base }) => {
    await openDashboard(page, base, { storage: zoomed(locale) });
    const trash = page.getByTestId('trash-card');
    await page.getByTestId('trash-empty').waitFor();
    await trash.scrollIntoViewIfNeeded();
    await page.screenshot({ path: path.join(shots, `scale-${locale}-trash.png`) });
    const cut = await trash.evaluate((card) => {
      const c = card.getBoundingClientRect();
      return [...card.querySelectorAll('button')]
        .filter((b) => {
          const r = b.getBoundingClientRect();
          return r.left < c.left || r.right > c.right || b.scrollWidth > b.clientWidth + 1;
        })
        .map((b) => b.textContent.trim());
    });
    assert.deepEqual(cut, []);
    await page.locator('[data-nav="settings"]').click();
    await page.getByTestId('language-picker').scrollIntoViewIfNeeded();
    await page.screenshot({ path: path.join(shots, `scale-${locale}-settings-language.png`) });
    const covered = await page.evaluate(() => {
      const out = [];
      const boxes = (els) => [...els].map((e) => ({ e, r: e.getBoundingClientRect() })).filter(({ r }) => r.width > 0);
      for (const card of document.querySelectorAll('[data-view="settings"] section.card')) {
        for (const { e: h, r: hr } of boxes(card.querySelectorAll('h2, h2 + p'))) {
          for (const { e: c, r: cr } of boxes(card.querySelectorAll('input, button, [role=group]'))) {
            const a = hr;
            const b = cr;
            if (a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5) {
              out.push(
                `"${h.textContent.trim().slice(0, 30)}" under ${c.tagName} "${(c.getAttribute('aria-label') ?? c.textContent).trim().slice(0, 30)}"`
              );
            }
          }
        }
      }
      return out;
    });
    assert.deepEqual(covered, []);
  });

  test(`150 % (${locale}): the tour's scale step shows its heading, its icon, its zoom control and the theme together; the last step its first switch whole`, async ({
    page,
    base
  }) => {
    await page.setViewportSize({ width: 832, height: 565 });
    await open(page, base, { overlays: true, storage: zoomed(locale) });
    await page.getByTestId('welcome-tour').waitFor();
    await page.locator('[data-tour-next]').click();
    await page.getByTestId('tour-scale').waitFor();
    await page.waitForTimeout(100); // the step brings its control into sight on the next frame
    await page.screenshot({ path: path.join(shots, `scale-${locale}-tour-scale.png`) });
    const seen = await page.evaluate(() => {
      const body = document.querySelector('[data-testid=tour-body]').getBoundingClientRect();
      const inBody = (el) => {
        const r = el?.getBoundingClientRect();
        return !!r && r.top >= body.top - 0.5 && r.bottom <= body.bottom + 0.5;
      };
      const icon = document.querySelector('[data-testid=tour-icon]').getBoundingClientRect();
      const heading = document.querySelector('[data-testid=tour-body] h2');
      const control = document.querySelector('[data-testid=tour-scale] [aria-haspopup], [data-testid=tour-scale] button');
      const theme = document.querySelector('[data-testid=tour-scale] > button');
      return {
        heading: inBody(heading),
        iconApart: icon.bottom <= heading.getBoundingClientRect().top + 0.5,
        control: inBody(control),
        theme: inBody(theme)
      };
    });
    assert.deepEqual(seen, { heading: true, iconApart: true, control: true, theme: true });
    // The last step: its heading and its first switch's box, title and switch, whole.
    await page.locator('[data-tour-next]').click();
    await page.getByTestId('tour-step').getByText('3').waitFor();
    const whole = () =>
      page.evaluate(() => {
        const body = document.querySelector('[data-testid=tour-body]').getBoundingClientRect();
        const inBody = (r) => r.top >= body.top - 0.5 && r.bottom <= body.bottom + 0.5;
        const box = document.querySelector('[data-testid=tour-body] [aria-pressed]').closest('.border').getBoundingClientRect();
        return inBody(document.querySelector('[data-testid=tour-body] h2').getBoundingClientRect()) && inBody(box);
      });
    await waitFor(whole, 'the heading and the first switch whole in the step');
    await page.screenshot({ path: path.join(shots, `scale-${locale}-tour-login.png`) });
  });
}

// The page's own zoom, and the desktop's 150 % scale (the window's 832×565
// pixels are 555×377 of the page's).
for (const [locale, viewport, zoom] of [
  ['en', { width: 832, height: 565 }, 1.5],
  ['ar', { width: 832, height: 565 }, 1.5],
  ['en', { width: 555, height: 377 }, 1],
  ['ar', { width: 555, height: 377 }, 1],
  // Room below: it opens downward, from where its trigger stands.
  ['en', { width: 832, height: 565 }, 1]
]) {
  test(`150 % (${locale}, ${viewport.width}×${viewport.height} at ${zoom * 100} %): the first condition's type menu stays in the window, its last entry reachable`, async ({
    page
  }) => {
    await page.addInitScript((l) => localStorage.setItem('locale', l), locale);
    await openEditor(page, { rule: ruleFixture(), viewport });
    // The page's zoom, as the page shell applies it.
    await page.evaluate((z) => (document.documentElement.style.fontSize = `${16 * z}px`), zoom);
    await page.keyboard.press('Control+2');
    const pill = page.locator('[data-pill]').first();
    await pill.scrollIntoViewIfNeeded();
    await pill.locator('button[aria-haspopup=listbox]').first().click();
    await page.locator('[role=listbox]').first().waitFor();
    await page.screenshot({ path: path.join(shots, `scale-${locale}-condition-menu-${viewport.width}-${zoom * 100}.png`) });
    assert.deepEqual(await menuProblems(page, '[role=listbox]', '[role=option]'), []);
    // At its trigger, above or below it: never moved by the dialog's blurred backdrop.
    const gap = await pill.evaluate((p) => {
      const t = p.querySelector('button[aria-haspopup=listbox]').getBoundingClientRect();
      const m = document.querySelector('[role=listbox]').getBoundingClientRect();
      return Math.min(Math.abs(m.top - t.bottom), Math.abs(t.top - m.bottom));
    });
    assert.ok(gap < 8, `${gap} px from its trigger`);
  });
}

// The rule editor from the rules list, on its Do tab, in the window of 832×565.
async function editorOnDoTab(page, base, locale, zoom) {
  const rule = ruleFixture({
    id: 'r1',
    actions: [
      {
        type: 'Place',
        folder: '/home/ann/Documents/Invoices/{year}',
        name: null,
        keep_original: false,
        with_companions: ['xmp'],
        conflict: 'rename'
      }
    ]
  });
  const storage = zoom ? zoomed(locale) : { locale };
  await open(page, base, {
    storage,
    bridge: { responses: { ListRules: { type: 'Rules', data: [rule] }, TraceRule: { type: 'Plan', data: { steps: [], capped: false } } } }
  });
  await page.locator('[data-rule-id="r1"]').click();
  await page.locator('[data-rule-editor]').waitFor();
  await page.keyboard.press('Control+3');
  await page.locator('[data-action-editor]').waitFor();
}

// The destination field's name in each language.
const destination = { en: 'Destination', de: 'Ziel', ar: 'الوجهة' };
for (const locale of ['en', 'de', 'ar']) {
  test(`editor at 150 % (${locale}): the Do tab's destination is in sight and some 20 characters wide, Browse whole`, async ({
    page,
    base
  }) => {
    await editorOnDoTab(page, base, locale, true);
    const field = page.getByRole('textbox', { name: destination[locale], exact: true });
    const seen = await field.evaluate((el) => {
      const probe = document.createElement('span');
      probe.style.font = getComputedStyle(el).font;
      probe.textContent = '0'.repeat(20);
      document.body.append(probe);
      const twenty = probe.getBoundingClientRect().width;
      probe.remove();
      const r = el.getBoundingClientRect();
      const panel = el.closest('[role=tabpanel]').getBoundingClientRect();
      const browse = el.closest('.flex').querySelector('button');
      return {
        chars: (el.clientWidth / twenty) * 20,
        inSight: r.top >= panel.top - 0.5 && r.bottom <= panel.bottom + 0.5,
        browseWhole: browse.scrollWidth <= browse.clientWidth + 0.5 && browse.getBoundingClientRect().right <= panel.right + 0.5
      };
    });
    assert.ok(seen.chars >= 20, `the destination shows ${seen.chars.toFixed(1)} characters`);
    assert.ok(seen.inSight, 'the destination is in sight when the tab opens');
    assert.ok(seen.browseWhole, 'Browse is whole, inside the tab');
    await page.screenshot({ path: path.join(shots, `scale-editor-do-${locale}.png`) });
  });
}

for (const zoom of [false, true]) {
  test(`editor ${zoom ? 'at 150 %' : 'at 100 %'} (de): Run now, Cancel and Save stay where they are when a note comes and goes`, async ({
    page,
    base
  }) => {
    await editorOnDoTab(page, base, 'de', zoom);
    const boxes = () =>
      page.evaluate(() =>
        [...document.querySelectorAll('[data-rule-editor] button')]
          .filter((b) => ['Jetzt ausführen', 'Abbrechen', 'Regel speichern'].includes(b.textContent.trim()))
          .map((b) => {
            const r = b.getBoundingClientRect();
            return [b.textContent.trim(), Math.round(r.left), Math.round(r.top + r.height / 2)];
          })
      );
    const before = await boxes();
    // A change, then Escape: the editor stays and says how to leave.
    await page.locator('[data-name-field]').fill('Sort PDFs 2');
    await page.keyboard.press('Escape');
    await page.locator('[data-notice]').waitFor();
    assert.deepEqual(await boxes(), before);
    // Every button on one line.
    assert.equal(new Set(before.map((b) => b[2])).size, 1, JSON.stringify(before));
    await page.screenshot({ path: path.join(shots, `scale-editor-note-de${zoom ? '-150' : ''}.png`) });
  });
}

for (const locale of ['en', 'ar']) {
  test(`settings at 150 % (${locale}): the language list near the window's foot opens where it has room`, async ({ page, base }) => {
    await open(page, base, { storage: zoomed(locale) });
    await page.locator('[data-nav="settings"]').click();
    const field = page.getByTestId('language-picker').locator('input');
    await field.waitFor();
    // The picker low in the window, as after scrolling down to it.
    await field.evaluate((el) => el.scrollIntoView({ block: 'end' }));
    await field.click();
    await page.locator('#language-list [role=option]').first().waitFor();
    const seen = await page.evaluate(() => {
      const list = document.querySelector('#language-list').getBoundingClientRect();
      const whole = [...document.querySelectorAll('#language-list [role=option]')].filter((o) => {
        const r = o.getBoundingClientRect();
        return r.top >= list.top - 0.5 && r.bottom <= Math.min(list.bottom, window.innerHeight) + 0.5;
      });
      return { whole: whole.length, bottom: list.bottom, height: window.innerHeight };
    });
    assert.ok(seen.whole >= 5, `${seen.whole} languages in sight`);
    assert.deepEqual(await menuProblems(page, '#language-list', '[role=option]'), []);
    await page.screenshot({ path: path.join(shots, `scale-language-list-${locale}.png`) });
  });
}

// Two notes under a rule's tabs at 150 % in German: the If tab keeps the room
// for its conditions, the notes are read by scrolling on.
test('editor at 150 % (de): with two notes the If tab keeps its room, and the notes scroll on under its rows', async ({ page, base }) => {
  const text = (value) => ({ type: 'Text', target: 'Name', op: 'Contains', value, case_sensitive: false, negate: false, capture_as: null });
  const earlier = ruleFixture({ id: 'r0', name: 'Alle PDFs' });
  const rule = ruleFixture({
    id: 'r1',
    name: 'Rechnungen',
    condition: { type: 'All', nodes: [{ type: 'FileType', any_of: ['pdf'], negate: false }, text('a'), text('b'), text('c')] },
    actions: [{ type: 'Place', folder: '', name: null, keep_original: false, with_companions: [], conflict: 'rename' }]
  });
  await open(page, base, {
    storage: zoomed('de'),
    bridge: {
      responses: { ListRules: { type: 'Rules', data: [earlier, rule] }, TraceRule: { type: 'Plan', data: { steps: [], capped: false } } }
    }
  });
  await page.locator('[data-rule-id="r1"]').click();
  await page.locator('[data-rule-editor]').waitFor();
  await page.keyboard.press('Control+2');
  await page.locator('[data-pill]').nth(3).waitFor();
  await page.locator('[data-blocking]').waitFor();
  await page.locator('[data-check]').first().waitFor();
  // Nothing stands between the tab and the footer: the tab has all the room the dialog leaves.
  const gap = await page
    .locator('#tabpanel-if')
    .evaluate((panel) => document.querySelector('[data-footer]').getBoundingClientRect().top - panel.getBoundingClientRect().bottom);
  // A row is in sight when its first line (field, test, value) is read there.
  const rows = await page.locator('#tabpanel-if').evaluate((panel) => {
    const box = panel.getBoundingClientRect();
    return [...panel.querySelectorAll('[data-pill] > :first-child')].filter((line) => {
      const r = line.getBoundingClientRect();
      return r.top + r.height / 2 < box.bottom;
    }).length;
  });
  await page.screenshot({ path: path.join(shots, 'scale-editor-if-notes-de.png') });
  assert.ok(gap < 1, `${gap} px of notes between the tab and the footer`);
  assert.ok(rows >= 3, `${rows} condition rows in sight`);
  const notes = page.locator('#tabpanel-if [data-checks]');
  assert.equal(await notes.count(), 1, 'the notes scroll with the tab');
  await notes.scrollIntoViewIfNeeded();
  await page.screenshot({ path: path.join(shots, 'scale-editor-if-notes-scrolled-de.png') });
});
