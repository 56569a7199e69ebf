// Every registered translation against the English source: the same keys, the
// same placeholders, messages that parse, and plural forms that cover every
// category the language's plural rules can pick. Runs over every catalogue
// messages/index.ts can load, so each language is checked as soon as it lands.
import { describe, expect, it } from 'vitest';
import { IntlMessageFormat } from 'intl-messageformat';
import { catalogueLoaders, english, type Catalogue } from './messages/index';
import { languageIds, rtlLanguages } from './languages';

const ownJoinSpacing = new Set(['ja', 'zh', 'ko', 'ar']);

function leaves(t: Catalogue, prefix = ''): [string, string][] {
  return Object.entries(t).flatMap(([k, v]) =>
    typeof v === 'string' ? [[prefix + k, v] as [string, string]] : leaves(v, prefix + k + '.')
  );
}

// Element kinds of the parser's tree (argument, number, date, time, select, plural, tag).
const ARGUMENT_KINDS = new Set([1, 2, 3, 4, 5, 6]);
const SELECT = 5;
const PLURAL = 6;
const TAG = 8;

type Node = { type: number; value?: string; options?: Record<string, { value: Node[] }>; children?: Node[] };

function parse(text: string, lang: string): Node[] | null {
  try {
    return new IntlMessageFormat(text, lang, undefined, { ignoreTag: true }).getAst() as unknown as Node[];
  } catch {
    return null;
  }
}

/** Placeholder names, and for each plural form the categories it writes. */
function shape(ast: Node[]): { names: Set<string>; plurals: { name: string; categories: string[] }[] } {
  const names = new Set<string>();
  const plurals: { name: string; categories: string[] }[] = [];
  const walk = (nodes: Node[]) => {
    for (const n of nodes) {
      if (ARGUMENT_KINDS.has(n.type) && n.value) names.add(n.value);
      if (n.type === PLURAL && n.value) plurals.push({ name: n.value, categories: Object.keys(n.options ?? {}) });
      if ((n.type === PLURAL || n.type === SELECT) && n.options) for (const o of Object.values(n.options)) walk(o.value);
      if (n.type === TAG && n.children) walk(n.children);
    }
  };
  walk(ast);
  return { names, plurals };
}

// Texts that quote template syntax (a lone "{") are always shown as written;
// for them the braced tokens must come through unchanged.
function bracedTokens(text: string): string[] {
  return [...text.matchAll(/\{[A-Za-z_][\w.]*\}/g)].map((m) => m[0]).sort();
}

const catalogues: Record<string, Catalogue> = { en: english };
for (const [lang, load] of Object.entries(catalogueLoaders)) catalogues[lang] = await load();

const en = catalogues.en;
const enLeaves = leaves(en);
const enKeys = enLeaves.map(([k]) => k).sort();
const CATEGORIES = new Set(['zero', 'one', 'two', 'few', 'many', 'other']);
const translations = Object.entries(catalogues).filter(([lang]) => lang !== 'en');

describe('registered catalogues', () => {
  it('are languages of the list, English among them', () => {
    expect(Object.keys(catalogues)).toContain('en');
    for (const lang of Object.keys(catalogues)) expect(languageIds.has(lang), lang).toBe(true);
  });

  it('right-to-left languages are exactly Arabic, Persian and Urdu', () => {
    expect([...rtlLanguages].sort()).toEqual(['ar', 'fa', 'ur']);
  });
});

describe.each(translations.length ? translations : [['(none yet)', null as unknown as Catalogue]])('catalogue %s', (lang, cat) => {
  if (!cat) {
    it.skip('nothing registered besides English', () => {});
    return;
  }
  const mine = new Map(leaves(cat));
  const required = new Intl.PluralRules(lang).resolvedOptions().pluralCategories as string[];

  it('has exactly the English keys, each a non-empty text', () => {
    expect([...mine.keys()].sort()).toEqual(enKeys);
    for (const [key, text] of mine) expect(text.trim(), key).not.toBe('');
  });

  // Japanese and Chinese write no spaces between words, Korean places the
  // folder and day pieces before what they qualify, and Arabic joins "و" to
  // the next word: their pieces rightly differ from English at the ends.
  it.skipIf(ownJoinSpacing.has(lang))('keeps the spaces at the ends of the pieces that sentences are joined from', () => {
    const ends = (s: string) => `${/^\s/.test(s)}/${/\s$/.test(s)}`;
    const wrong = enLeaves.filter(([key, source]) => mine.has(key) && ends(mine.get(key)!) !== ends(source)).map(([key]) => key);
    expect(wrong).toEqual([]);
  });

  it('parses where English parses, with the same placeholders', () => {
    const problems: string[] = [];
    for (const [key, source] of enLeaves) {
      const text = mine.get(key);
      if (text === undefined) continue;
      const enAst = parse(source, 'en');
      if (!enAst) {
        if (bracedTokens(text).join() !== bracedTokens(source).join())
          problems.push(`${key}: tokens ${bracedTokens(text)} vs ${bracedTokens(source)}`);
        continue;
      }
      const ast = parse(text, lang);
      if (!ast) {
        problems.push(`${key}: does not parse`);
        continue;
      }
      const want = [...shape(enAst).names].sort().join();
      const got = [...shape(ast).names].sort().join();
      if (want !== got) problems.push(`${key}: placeholders {${got}} instead of {${want}}`);
    }
    expect(problems).toEqual([]);
  });

  it(`writes every plural category the language uses (${required.join(', ')})`, () => {
    const problems: string[] = [];
    for (const [key, source] of enLeaves) {
      const enAst = parse(source, 'en');
      const ast = mine.has(key) ? parse(mine.get(key)!, lang) : null;
      if (!enAst || !ast) continue;
      const want = shape(enAst)
        .plurals.map((p) => p.name)
        .sort();
      const plurals = shape(ast).plurals;
      if (
        plurals
          .map((p) => p.name)
          .sort()
          .join() !== want.join()
      )
        problems.push(`${key}: plural forms over {${plurals.map((p) => p.name)}} instead of {${want}}`);
      for (const p of plurals) {
        const missing = required.filter((c) => !p.categories.includes(c));
        const unknown = p.categories.filter((c) => !CATEGORIES.has(c) && !/^=\d+$/.test(c));
        if (missing.length) problems.push(`${key}: no ${missing.join(', ')}`);
        if (unknown.length) problems.push(`${key}: unknown categories ${unknown.join(', ')}`);
      }
    }
    expect(problems).toEqual([]);
  });

  it('formats every message with sample values', () => {
    const failures: string[] = [];
    for (const [key, source] of enLeaves) {
      const enAst = parse(source, 'en');
      const text = mine.get(key);
      if (!enAst || text === undefined) continue;
      const values: Record<string, string | number> = {};
      for (const n of shape(enAst).names) values[n] = 7;
      for (const count of [0, 1, 2, 3, 5, 11, 22, 101, 1000000]) {
        for (const n of shape(enAst).plurals) values[n.name] = count;
        try {
          new IntlMessageFormat(text, lang, undefined, { ignoreTag: true }).format(values);
        } catch (e) {
          failures.push(`${key} (${count}): ${String(e)}`);
          break;
        }
      }
    }
    expect(failures).toEqual([]);
  });
});

// What the catalogues may say on the desktop Quarrin runs on: Linux keys, and
// no character only an emoji font draws (the package brings none).
const PICTOGRAPH = /\p{Extended_Pictographic}\uFE0F?/u;
const DRAWN_BY_TEXT_FONTS = new Set(['✓', '✗', '✕', '⚠', '→', '←', '↑', '↓', '©', '®', '™', '↔']);

describe.each(Object.entries(catalogues))('catalogue %s on Linux', (lang, cat) => {
  const all = leaves(cat);

  it('names Ctrl (or its local name) and never the Mac key', () => {
    expect(all.filter(([, text]) => text.includes('⌘')).map(([key]) => key)).toEqual([]);
  });

  it('needs no emoji font', () => {
    const found = all.flatMap(([key, text]) =>
      [...text.matchAll(new RegExp(PICTOGRAPH, 'gu'))].filter((m) => !DRAWN_BY_TEXT_FONTS.has(m[0])).map((m) => `${key}: ${m[0]}`)
    );
    expect(found).toEqual([]);
  });

  it('describes the installers card by what the Linux recipe takes', async () => {
    const { buildRecipeRule, galleryRecipes, englishFolders, slashJoin } = await import('../gallery/recipes');
    const recipe = galleryRecipes.find((r) => r.id === 'downloadsInstallers')!;
    const built = await buildRecipeRule(recipe, englishFolders, slashJoin, 'linux');
    const types = built.rule.condition.type === 'FileType' ? built.rule.condition.any_of : [];
    const desc = (cat.gallery as Catalogue as Record<string, { desc: string }>).downloadsInstallers.desc.toLowerCase();
    expect(types.length).toBeGreaterThan(0);
    for (const t of types) expect(desc, t).toContain(`.${t}`);
    for (const other of ['.exe', '.msi', '.dmg', '.pkg']) expect(desc).not.toContain(other);
  });
});
