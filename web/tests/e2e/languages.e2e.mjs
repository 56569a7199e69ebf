// Browser tests of the page's languages: every view in Arabic (right to left)
// and German (long words) keeps the title bar and the side bar inside their
// boxes, and every registered language renders with no missing glyph.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { test } from './harness.mjs';
import { open, shots, waitFor } from './support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const messages = path.resolve(here, '../../src/lib/i18n/messages');

// The languages that have a catalogue, so the tests grow as they land.
const registered = fs
  .readdirSync(messages)
  .filter((f) => /^[a-z]{2,3}\.json$/.test(f))
  .map((f) => f.slice(0, -'.json'.length));
const catalogue = (lang) => JSON.parse(fs.readFileSync(path.join(messages, `${lang}.json`), 'utf8'));

async function views(page) {
  return page.locator('nav [data-nav]').evaluateAll((els) => els.map((e) => e.getAttribute('data-nav')));
}

async function show(page, id) {
  await page.locator(`[data-nav="${id}"]`).click();
  await page.locator(`[data-view="${id}"]`).waitFor();
}

// Everything in the title bar and the side bar lies inside its box, and no text
// is cut off inside its own element.
async function overflow(page) {
  return page.evaluate(() => {
    const out = [];
    const within = (box, el, what) => {
      const b = box.getBoundingClientRect();
      const r = el.getBoundingClientRect();
      if (r.width === 0 && r.height === 0) return;
      if (r.left < b.left - 1 || r.right > b.right + 1 || r.top < b.top - 1 || r.bottom > b.bottom + 1) {
        out.push(
          `${what}: "${el.textContent.trim().slice(0, 40)}" at ${Math.round(r.left)}–${Math.round(r.right)} × ${Math.round(r.top)}–${Math.round(r.bottom)} outside ${Math.round(b.left)}–${Math.round(b.right)} × ${Math.round(b.top)}–${Math.round(b.bottom)}`
        );
      }
    };
    // Fonts of some scripts are taller than their line, which overflow shows
    // unharmed; a word wider than its box is what gets cut or spills.
    const clipped = (el, what, vertical = false) => {
      if (el.scrollWidth > el.clientWidth + 1 || (vertical && el.scrollHeight > el.clientHeight + 1)) {
        out.push(
          `${what}: "${el.textContent.trim().slice(0, 40)}" needs ${el.scrollWidth}×${el.scrollHeight}, has ${el.clientWidth}×${el.clientHeight}`
        );
      }
    };
    const bar = document.querySelector('header[data-drag-region]');
    const side = document.querySelector('nav');
    if (!bar || !side) return ['no title bar or side bar'];
    if (bar.getBoundingClientRect().right > window.innerWidth + 1) out.push('title bar wider than the window');
    clipped(bar, 'title bar', true);
    for (const el of bar.querySelectorAll('*')) within(bar, el, 'title bar');
    for (const el of bar.querySelectorAll('span, button')) if (el.textContent.trim()) clipped(el, 'title bar text');
    clipped(side, 'side bar', true);
    for (const el of side.querySelectorAll('*')) within(side, el, 'side bar');
    for (const el of side.querySelectorAll('button')) clipped(el, 'side bar entry');
    return out;
  });
}

for (const [lang, narrow] of [
  ['ar', false],
  ['de', false],
  ['ar', true],
  ['de', true]
]) {
  test(`every view in ${lang}${narrow ? ' in a narrow window' : ''} keeps the title bar and side bar in their boxes`, async ({
    page,
    base
  }) => {
    if (!registered.includes(lang)) {
      console.log(`     (${lang} is not registered yet: its direction and layout are checked with English texts)`);
    }
    if (narrow) await page.setViewportSize({ width: 640, height: 480 });
    await open(page, base, { storage: { locale: lang } });
    const root = await page.evaluate(() => ({ dir: document.documentElement.dir, lang: document.documentElement.lang }));
    assert.deepEqual(root, { dir: lang === 'ar' ? 'rtl' : 'ltr', lang });
    await page.getByTestId('pause-chip').waitFor();
    const ids = await views(page);
    assert.equal(ids.length, 7);
    const problems = [];
    for (const id of ids) {
      await show(page, id);
      if (registered.includes(lang)) {
        assert.equal(await page.getByTestId('titlebar-title').innerText(), catalogue(lang).nav[id], id);
      }
      const sides = await page.evaluate(() => {
        const nav = document.querySelector('nav').getBoundingClientRect();
        const main = document.querySelector('main').getBoundingClientRect();
        return { nav: nav.left, main: main.left };
      });
      // Right to left puts the side bar on the right of the content.
      assert.equal(sides.nav > sides.main, lang === 'ar', `side bar side in ${id}`);
      for (const p of await overflow(page)) problems.push(`${id}: ${p}`);
      if (id === 'settings' || id === 'rules') {
        await page.screenshot({ path: path.join(shots, `languages-${lang}-${id}${narrow ? '-narrow' : ''}.png`) });
      }
    }
    assert.deepEqual(problems, []);
  });
}

// Font coverage as fontconfig knows it: family name -> set of code points.
let coverage = null;
function fontCoverage() {
  if (coverage) return coverage;
  coverage = new Map();
  const text = execFileSync('fc-list', ['--format', '%{family}\t%{charset}\n'], { encoding: 'utf8', maxBuffer: 64 << 20 });
  for (const line of text.split('\n')) {
    const [families, charset] = line.split('\t');
    if (!families || !charset) continue;
    const ranges = charset
      .trim()
      .split(/\s+/)
      .map((r) => r.split('-').map((h) => parseInt(h, 16)))
      .map(([a, b]) => [a, b ?? a]);
    for (const family of families.split(',')) {
      const list = coverage.get(family) ?? [];
      list.push(...ranges);
      coverage.set(family, list);
    }
  }
  return coverage;
}
const covers = (family, cp) => (fontCoverage().get(family) ?? []).some(([a, b]) => cp >= a && cp <= b);
// Marks and spaces that fonts need not carry: they are not drawn as glyphs.
const invisible = (cp) =>
  cp <= 0x20 ||
  (cp >= 0x200b && cp <= 0x200f) ||
  (cp >= 0x202a && cp <= 0x202e) ||
  (cp >= 0x2066 && cp <= 0x2069) ||
  cp === 0xfeff ||
  cp === 0xa0;

// The script each language needs its own Noto face for, and that face.
const scriptFont = {
  ar: 'Noto Sans Arabic',
  fa: 'Noto Sans Arabic',
  ur: 'Noto Sans Arabic',
  hi: 'Noto Sans Devanagari',
  bn: 'Noto Sans Bengali',
  ta: 'Noto Sans Tamil',
  te: 'Noto Sans Telugu',
  ja: 'Noto Sans CJK JP',
  ko: 'Noto Sans CJK KR',
  zh: 'Noto Sans CJK SC'
};

for (const lang of registered) {
  test(`${lang} renders without missing glyphs`, async ({ page, base }) => {
    await open(page, base, { storage: { locale: lang } });
    await show(page, 'help');
    await page.evaluate(() => document.fonts.ready);
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('DOM.enable');
    await cdp.send('CSS.enable');
    const { root } = await cdp.send('DOM.getDocument', { depth: -1 });
    // Every element with text of its own in the title bar, the side bar and the view.
    await page.evaluate(() => {
      let n = 0;
      for (const scope of document.querySelectorAll('header[data-drag-region], nav, main')) {
        for (const el of [scope, ...scope.querySelectorAll('*')]) {
          const own = [...el.childNodes]
            .filter((c) => c.nodeType === 3)
            .map((c) => c.data)
            .join('');
          if (own.trim()) el.setAttribute('data-glyph-probe', String(n++));
        }
      }
    });
    const { nodeIds } = await cdp.send('DOM.querySelectorAll', { nodeId: root.nodeId, selector: '[data-glyph-probe]' });
    assert.ok(nodeIds.length >= 8, `only ${nodeIds.length} texts found`);
    const texts = await page.evaluate(() =>
      [...document.querySelectorAll('[data-glyph-probe]')].map((el) =>
        [...el.childNodes]
          .filter((c) => c.nodeType === 3)
          .map((c) => c.data)
          .join('')
      )
    );
    const missing = [];
    const used = new Set();
    for (let i = 0; i < nodeIds.length; i++) {
      const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId: nodeIds[i] });
      for (const f of fonts) used.add(f.familyName);
      for (const ch of texts[i]) {
        const cp = ch.codePointAt(0);
        if (invisible(cp)) continue;
        if (!fonts.some((f) => covers(f.familyName, cp)))
          missing.push(
            `U+${cp.toString(16).toUpperCase().padStart(4, '0')} “${ch}” in “${texts[i].trim().slice(0, 30)}” (drawn with ${fonts.map((f) => f.familyName).join(', ')})`
          );
      }
    }
    assert.deepEqual([...new Set(missing)].slice(0, 20), []);
    // The language's own script comes from its Noto face, not some other fallback.
    if (scriptFont[lang]) assert.ok(used.has(scriptFont[lang]), `${scriptFont[lang]} not used; used ${[...used].join(', ')}`);
    const family = await page.evaluate(() => getComputedStyle(document.documentElement).fontFamily);
    if (scriptFont[lang]) assert.ok(family.startsWith(`"${scriptFont[lang]}"`), family);
    await waitFor(async () => (await page.getByTestId('titlebar-title').innerText()) === catalogue(lang).nav.help, 'translated title');
    await page.screenshot({ path: path.join(shots, `languages-glyphs-${lang}.png`) });
  });
}

// A text found in one catalogue only, to tell which catalogues a script holds.
const marker = (lang) => catalogue(lang).lang.aiNote;

test('languages: a start loads English and the chosen catalogue only, within 800 KB of scripts, and a switch never shows keys', async ({
  page,
  base
}) => {
  const scripts = new Map();
  page.on('response', async (res) => {
    if (!res.url().endsWith('.js')) return;
    try {
      scripts.set(res.url(), (await res.body()).toString('utf8'));
      // Catalogues ship as quoted JSON text; drop the escapes to find their words.
    } catch {
      // a response the page dropped has no body to weigh
    }
  });
  await open(page, base, { storage: { locale: 'de' } });
  await page.getByTestId('pause-chip').waitFor();
  await page.waitForLoadState('networkidle');
  const bytes = [...scripts.values()].reduce((n, s) => n + Buffer.byteLength(s), 0);
  console.log(`     scripts before the first view: ${scripts.size} files, ${Math.round(bytes / 1024)} KB`);
  assert.ok(bytes <= 800 * 1024, `${bytes} bytes of scripts before the first view`);
  const holding = (lang) => [...scripts.values()].filter((s) => s.replace(/\\/g, '').includes(marker(lang))).length;
  assert.equal(holding('de'), 1, 'the German catalogue');
  const others = registered.filter((l) => l !== 'de' && l !== 'en' && marker(l) !== marker('de') && marker(l) !== marker('en'));
  assert.deepEqual(
    others.filter((l) => holding(l) > 0),
    []
  );

  // Every text the page shows while switching, to catch keys or English in between.
  await page.locator('[data-nav="settings"]').click();
  await page.evaluate(() => {
    window.__titles = [];
    const title = document.querySelector('[data-testid="titlebar-title"]');
    new MutationObserver(() => window.__titles.push(title.textContent.trim())).observe(title, {
      subtree: true,
      childList: true,
      characterData: true
    });
    window.__keys = [];
    new MutationObserver((list) => {
      for (const m of list) {
        const nodes = m.type === 'characterData' ? [m.target] : [...m.addedNodes];
        for (const n of nodes) {
          const text = (n.textContent ?? '').trim();
          if (/^[a-z]+(\.[A-Za-z0-9]+)+$/.test(text)) window.__keys.push(text);
        }
      }
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  const field = page.getByTestId('language-picker').locator('input');
  await field.click();
  await field.pressSequentially('fran');
  await page.locator('[data-lang="fr"]').click();
  await waitFor(async () => (await page.getByTestId('titlebar-title').innerText()) === catalogue('fr').nav.settings, 'French title');
  await waitFor(() => holding('fr') === 1, 'the French catalogue');
  assert.deepEqual(await page.evaluate(() => window.__keys), []);
  assert.deepEqual(await page.evaluate(() => [...new Set(window.__titles)]), [catalogue('fr').nav.settings]);
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'fr');
});
