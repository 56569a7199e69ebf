import { describe, expect, it, vi } from 'vitest';
import { IntlMessageFormat } from 'intl-messageformat';
import { MessageBook, isWellFormedTag } from './format';
import en from './messages/en.json';
import { detectLanguage, languages, searchLanguages } from './languages';
import { initialLanguage } from './index.svelte';

type Tree = { [k: string]: string | Tree };
function leaves(t: Tree, prefix = ''): [string, string][] {
  return Object.entries(t).flatMap(([k, v]) =>
    typeof v === 'string' ? [[prefix + k, v] as [string, string]] : leaves(v, prefix + k + '.')
  );
}
const enLeaves = leaves(en as Tree);

function book(extra: Record<string, Tree> = {}) {
  const warn = vi.fn();
  const b = new MessageBook(warn);
  b.register('en', en as Tree);
  for (const [l, c] of Object.entries(extra)) b.register(l, c);
  return { b, warn };
}

describe('English catalogue', () => {
  it('holds every key of the inventory, each a non-empty text', () => {
    // The inventory, plus the texts that name files an ignore pattern hides
    // (the editor's check and the preview's note), the banner for held rules,
    // the engine's states and reasons (14 under "engine"); the checks for "~"
    // folders, shell scripts and earlier rules, the preview's note on the
    // rule's hours, the run order and filtered count of the rules list, the
    // list's keys and the safe shell script in help (18); a rule without a
    // folder, in the editor and the list, and what a view shows or a control
    // says while the engine is away (6); a toast's dismiss and copy buttons
    // (3, under "toast"); a connected engine that does not answer, in the
    // chip, a failed request, the views and the controls (5); a refused
    // login entry in a sentence (1); an engine that keeps not responding: the
    // chip's hover text, the banner's offer of a restart and its line (3);
    // the check whose shell is only a guess from the command line (1); an
    // engine that holds the data folder and never came to serve (1); an undo
    // that fell short: each reason a file was not put back, what to do, and
    // the counts of a batch or a day (11, under "activity"); a figure that is
    // not a number, the editor's own offer of a restart and its word that Run
    // now saved the rule (3); a run that cannot be undone whole, on its row,
    // and how to make it undoable again (2, under "activity"); a rule Run now
    // holds switched off, a run while paused and the resume after it, the
    // refusals of the trash limits and the number fields, and the files a
    // suggestion's rule leaves waiting (14, under "notes"); the check whose
    // script is to be read by hand (1); an engine this window started that is
    // slow to start (1); the text conditions' sentence per operator, so a
    // language can put the verb where its clause wants it (5, under
    // "describe.cond.textOp"), and a suggested rule's name (1); what stays of a
    // run beside its Undo (2) and what an undo left, on its row: its chip and
    // one sentence a reason (5, under "activity"); what the run made and an
    // undo left as the user's, changed, behind a link or too large to look
    // through, in the undo's answer and on the row (6, under "activity"); the
    // screenshots folder a starter template files into, named as the desktop
    // names it (1, under "templates"); an engine still starting, said in the
    // views as the chip says it (3), and a file gone before Reveal (1, under
    // "engine"); files waiting for room on a full disk, and where (2, under
    // "status"); rules that came back paused or running, not as last set (2,
    // under "status"); the whole history's export under way (1, under
    // "dashboard"); a script the checks cannot judge (1, under "lint"); the
    // editor's own field names, operators, hours and the message a new Notify
    // action starts with (26, under "editorWords"); what the engine's answer
    // to emptying the trash, a pause or a resume means (3, under "answers").
    expect(enLeaves.length).toBe(1079);
    expect(enLeaves.map(([k]) => k)).toEqual(
      expect.arrayContaining([
        'lint.ignoredFiles',
        'editor.previewIgnored',
        'status.heldBanner',
        'engine.reasonExited',
        'activity.undoBlocked'
      ])
    );
    const sections = Object.keys(en);
    expect(sections).toHaveLength(30);
    for (const [key, text] of enLeaves) expect(text, key).not.toBe('');
  });

  it('has a member for every value that keys are built from', () => {
    const keys = new Set(enLeaves.map(([k]) => k));
    const built = [
      ...['rules', 'gallery', 'activity', 'dashboard', 'settings', 'help', 'about'].map((v) => `nav.${v}`),
      ...['Created', 'Modified', 'Deleted', 'Renamed'].flatMap((k) => [
        `vocab.trigger.${k}`,
        `vocab.triggerTip.${k}`,
        `describe.event.${k}`
      ]),
      ...['OnLogin', 'OnAppLaunch', 'OnScreenshot', 'OnNetworkChange', 'OnDriveInsert', 'OnClipboard'].flatMap((k) => [
        `vocab.sys.${k}`,
        `vocab.sysTip.${k}`,
        `describe.sys.${k}`
      ]),
      ...Array.from({ length: 20 }, (_, i) => `tips.${i + 1}`)
    ];
    for (const k of built) expect(keys.has(k), k).toBe(true);
  });

  it('parses every text as ICU MessageFormat, but for the help texts shown as written', () => {
    // These two quote template syntax and are always fetched without values.
    const raw = new Set(['help.conditions.capture', 'help.tokens.picker']);
    for (const [key, text] of enLeaves) {
      if (raw.has(key)) continue;
      expect(() => new IntlMessageFormat(text, 'en', undefined, { ignoreTag: true }), key).not.toThrow();
    }
  });
});

describe('lookup and formatting', () => {
  it('formats plurals with grouped numbers and plain placeholders without', () => {
    const { b } = book();
    expect(b.format('en', 'rules.previewCount', { count: 1 })).toBe('Preview: 1 file would be handled');
    expect(b.format('en', 'rules.previewCount', { count: 1234 })).toBe('Preview: 1,234 files would be handled');
    expect(b.format('en', 'dashboard.exported', { count: 1234 })).toBe('Exported 1234 rows');
    expect(b.format('en', 'notify.times', { body: 'Saved', count: 3 })).toBe('Saved (×3)');
  });

  it('returns stored text untouched without values and fills literal braces with values', () => {
    const { b } = book();
    expect(b.format('en', 'help.tokens.seq')).toBe('An auto-incrementing number; pad it to a width with {padded}');
    expect(b.format('en', 'help.tokens.literalBraces', { open: '{{', close: '}}' })).toBe(
      'Need a literal brace in a name? Double it: {{ or }}.'
    );
  });

  it('shows the key itself for a missing key and the stored text for a missing value', () => {
    const { b, warn } = book();
    expect(b.format('en', 'nope.nothing')).toBe('nope.nothing');
    expect(b.format('en', 'rules.organizing', { rule: 'x' })).toBe(en.rules.organizing);
    expect(warn).toHaveBeenCalledTimes(2);
  });

  it('falls back from a language to its shorter form and then to English', () => {
    const { b } = book({ pt: { nav: { rules: 'Regras' } } });
    expect(b.format('pt-br', 'nav.rules')).toBe('Regras');
    expect(b.format('pt-br', 'nav.gallery')).toBe('Gallery');
    expect(b.format('xx', 'nav.gallery')).toBe('Gallery');
    expect(b.candidates('pt-br')).toEqual(['pt-br', 'pt', 'en']);
  });

  it('follows each language’s plural rules', () => {
    const { b } = book({
      ru: { t: { n: '{count, plural, one {# файл} few {# файла} many {# файлов} other {# файла}}' } },
      ar: { t: { n: '{count, plural, zero {لا ملفات} one {ملف} two {ملفان} few {# ملفات} many {# ملفًا} other {# ملف}}' } }
    });
    expect(b.format('ru', 't.n', { count: 3 })).toBe('3 файла');
    expect(b.format('ru', 't.n', { count: 5 })).toBe('5 файлов');
    expect(b.format('ar', 't.n', { count: 0 })).toBe('لا ملفات');
    expect(b.format('ar', 't.n', { count: 2 })).toBe('ملفان');
  });

  it('passes outside text through as values, never as message syntax', () => {
    const { b } = book();
    const evil = "{count, plural, other {#}} '{x}' <img src=x onerror=alert(1)>";
    expect(b.format('en', 'notify.times', { body: evil, count: 2 })).toBe(`${evil} (×2)`);
  });
});

describe('language choice', () => {
  it.each([
    [['pt-BR'], 'pt'],
    [['fil-PH'], 'tl'],
    [['in'], 'id'],
    [['zh-Hant-TW'], 'zh'],
    [['nb-NO', 'de-DE'], 'de'],
    [['nb'], 'en'],
    [[], 'en']
  ])('browser languages %j give %s', (preferred, want) => {
    expect(initialLanguage({ stored: null, preferred })).toBe(want);
  });

  it('prefers a stored choice over the browser', () => {
    expect(initialLanguage({ stored: 'ar', preferred: ['de-DE'] })).toBe('ar');
    expect(initialLanguage({ stored: '', preferred: ['de-DE'] })).toBe('de');
    expect(detectLanguage([null, '', 'FR-ca'])).toBe('fr');
  });

  it('searches own labels, English names and ids', () => {
    expect(searchLanguages('  GER ').map((l) => l.id)).toEqual(['de']);
    expect(searchLanguages('bahasa').map((l) => l.id)).toEqual(['id', 'ms']);
    expect(searchLanguages('in').map((l) => l.id)).toEqual(['zh', 'hi', 'id']);
    expect(searchLanguages('x')).toEqual([]);
    expect(searchLanguages('')).toHaveLength(25);
    expect(languages.map((l) => l.id).slice(0, 3)).toEqual(['en', 'de', 'fr']);
  });

  it('tells well-formed language tags from others', () => {
    expect(isWellFormedTag('xx')).toBe(true);
    expect(isWellFormedTag('not a tag')).toBe(false);
  });
});
