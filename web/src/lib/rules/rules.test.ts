import { describe, expect, it } from 'vitest';
import type { ConditionNode, Rule } from '../types/records';
import {
  UNGROUPED,
  activeFilterCount,
  actionKinds,
  buildSections,
  dropPosition,
  emptyFilters,
  takenEarlierBy,
  expandFileType,
  groupNames,
  matchesEverything,
  planMove,
  positiveFileTypes,
  ruleShown,
  shadowedRules,
  neverRuns,
  type RuleFilters
} from './listModel';
import { starterTemplates, templateFolder, type TemplateFolders } from './templates';
import { fileTypeGroups } from '../helpers/fileTypes';
import { suggestionName, visibleSuggestions } from './suggestions';
import { MessageBook } from '../i18n/format';
import de from '../i18n/messages/de.json';
import { ruleFixture } from '../../../tests/fixtures/rule.mjs';

function rule(id: string, patch: Partial<Rule> = {}): Rule {
  return ruleFixture({ id, name: `Rule ${id}`, ...patch });
}
const ft = (...any_of: string[]): ConditionNode => ({ type: 'FileType', any_of, negate: false });
const ids = (rs: Rule[]) => rs.map((r) => r.id);

describe('groups and sections', () => {
  it('names groups in order of first appearance and files empty groups as ungrouped', () => {
    const rules = [
      rule('a', { group: 'Media' }),
      rule('b', { group: '' }),
      rule('c'),
      rule('d', { group: 'Docs' }),
      rule('e', { group: 'Media' })
    ];
    expect(groupNames(rules)).toEqual(['Media', 'Docs']);
    const sections = buildSections(rules, () => true);
    expect(sections.map((s) => [s.key, s.items.map((i) => [i.rule.id, i.index])])).toEqual([
      [
        'Media',
        [
          ['a', 0],
          ['e', 4]
        ]
      ],
      [
        UNGROUPED,
        [
          ['b', 1],
          ['c', 2]
        ]
      ],
      ['Docs', [['d', 3]]]
    ]);
    // Hidden rules leave holes in the positions; sections follow the first shown rule.
    expect(buildSections(rules, (r) => r.id !== 'a').map((s) => s.items.map((i) => i.index))).toEqual([[1, 2], [3], [4]]);
    expect(groupNames([rule('x', { group: '' }), rule('y')])).toEqual([]);
  });
});

describe('rules that can never run', () => {
  const empty: ConditionNode = { type: 'All', nodes: [] };
  it.each<[string, ConditionNode, boolean]>([
    ['Always', { type: 'Always' }, true],
    ['empty All', empty, true],
    ['All of Always', { type: 'All', nodes: [{ type: 'Always' }, empty] }, true],
    ['All with a test', { type: 'All', nodes: [{ type: 'Always' }, ft('pdf')] }, false],
    ['Any with one Always', { type: 'Any', nodes: [ft('pdf'), { type: 'Always' }] }, true],
    ['empty Any', { type: 'Any', nodes: [] }, false],
    ['Not of anything', { type: 'Not', node: { type: 'Always' } }, false],
    ['a plain test', ft('pdf'), false]
  ])('%s matches everything: %s', (_n, node, want) => expect(matchesEverything(node)).toBe(want));

  it.each<[string, Partial<Rule>, Partial<Rule>, boolean]>([
    ['first takes every file in the same folder', { condition: empty }, {}, true],
    ['first continues', { condition: empty, continue_matching: true }, {}, false],
    ['first disabled', { condition: empty, enabled: false }, {}, false],
    ['second disabled', { condition: empty }, { enabled: false }, false],
    ['first has a real condition', {}, {}, false],
    ['first is Not of anything', { condition: { type: 'Not', node: ft('pdf') } }, {}, false],
    ['no shared folder', { condition: empty }, { watch: { folders: ['/home/ann/Desktop'], recursive: false } }, false],
    [
      'blank folders are never shared',
      { condition: empty, watch: { folders: ['  '], recursive: false } },
      { watch: { folders: ['  '], recursive: false } },
      false
    ]
  ])('%s', (_n, first, second, shadowed) => {
    const rules = [rule('a', { name: 'Catch all', ...first }), rule('b', second)];
    expect(shadowedRules(rules).get('b')).toBe(shadowed ? 'Catch all' : undefined);
    expect(shadowedRules(rules).has('a')).toBe(false);
  });
});

describe('filters', () => {
  const png = rule('png', { name: 'Pictures', condition: { type: 'All', nodes: [ft('.PNG')] } });
  const group = rule('grp', { name: 'Images group', condition: { type: 'Not', node: ft('{images}') } });
  const negated = rule('neg', { name: 'Not those', condition: { type: 'FileType', any_of: ['jpg'], negate: true } });
  const docs = rule('doc', {
    name: 'Invoices',
    enabled: false,
    watch: { folders: ['/srv/Scans'], recursive: false },
    triggers: ['Modified'],
    actions: [
      { type: 'Place', folder: null, name: '{date}.{ext}', keep_original: false, with_companions: [], conflict: 'rename' },
      { type: 'Place', folder: '/x', name: null, keep_original: true, with_companions: [], conflict: 'rename' },
      { type: 'Tag', tags: ['a'] }
    ]
  });
  const all = [png, group, negated, docs];
  const shown = (f: Partial<RuleFilters>) => ids(all.filter((r) => ruleShown(r, { ...emptyFilters(), ...f })));

  it('reads file types through the tree and action kinds by choice', () => {
    expect(positiveFileTypes(png)).toEqual(['png']);
    expect(positiveFileTypes(group)).toEqual(['{images}']);
    expect(positiveFileTypes(negated)).toEqual([]);
    expect(actionKinds(docs)).toEqual(['Rename', 'Copy', 'Tag']);
    expect(actionKinds(png)).toEqual(['Move']);
  });

  it.each<[string, string[]]>([
    ['jpg', ['jpg']],
    ['images', ['{images}', ...fileTypeGroups.images]],
    [' {Photos} ', ['{images}', ...fileTypeGroups.images]],
    ['photos', ['{images}', ...fileTypeGroups.images]],
    ['.PDF', ['pdf']],
    ['xyz', ['xyz']],
    ['...', []]
  ])('expands %j', (text, want) => expect(expandFileType(text)).toEqual(want));

  it.each<[string, Partial<RuleFilters>, string[]]>([
    ['no filter', {}, ['png', 'grp', 'neg', 'doc']],
    ['search by name', { search: '  INVOI ' }, ['doc']],
    ['search by folder', { search: 'scans' }, ['doc']],
    ['search images finds png and the group', { search: 'IMAGES' }, ['png', 'grp']],
    ['search {images} with braces', { search: '{images}' }, ['png', 'grp']],
    ['search jpg finds the images group, not another image type', { search: 'jpg' }, ['grp']],
    ['search png finds png and the images group', { search: 'png' }, ['png', 'grp']],
    ['status enabled', { status: 'enabled' }, ['png', 'grp', 'neg']],
    ['status disabled', { status: 'disabled' }, ['doc']],
    ['type chip png', { types: ['.png'] }, ['png']],
    ['type chip {images} does not expand', { types: ['{images}'] }, ['grp']],
    ['action chips', { actions: ['Rename'] }, ['doc']],
    ['action Move', { actions: ['Move'] }, ['png', 'grp', 'neg']],
    ['trigger chips', { triggers: ['Modified', 'Deleted'] }, ['doc']],
    ['all filters together', { search: 'pict', types: ['png'], actions: ['Move'], triggers: ['Created'], status: 'enabled' }, ['png']]
  ])('%s', (_n, f, want) => expect(shown(f)).toEqual(want));

  it('counts active filters', () => {
    expect(activeFilterCount(emptyFilters())).toBe(0);
    expect(activeFilterCount({ search: '  ', types: ['a'], actions: ['Move'], triggers: ['Created'], status: 'disabled' })).toBe(4);
  });
});

describe('moves', () => {
  const rules = [rule('a', { group: 'G' }), rule('b', { group: 'G' }), rule('c'), rule('d', { group: 'H' })];
  it.each<[string, number, number, string | null | undefined, string[] | null, boolean]>([
    // [case, source, drop target row position (+1 for below), group, new order, group changed]
    ['below the row just above: nothing', 1, 1, 'G', null, false],
    ['above its own successor: nothing', 1, 2, 'G', null, false],
    ['same place in another group', 1, 2, 'H', ['a', 'b', 'c', 'd'], true],
    ['down past two', 0, 3, null, ['b', 'c', 'a', 'd'], true],
    ['to the end', 0, 4, 'H', ['b', 'c', 'd', 'a'], true],
    ['up to the top', 3, 0, 'G', ['d', 'a', 'b', 'c'], true],
    ['outside the list', 7, 0, 'G', null, false]
  ])('drop: %s', (_n, source, target, group, order, groupChanged) => {
    const m = planMove(rules, source, dropPosition(source, target), group);
    if (!order) return expect(m).toBeNull();
    expect(ids(m!.rules)).toEqual(order);
    expect(m!.groupChanged).toBe(groupChanged);
    expect(rules.map((r) => r.group)).toEqual(['G', 'G', null, 'H']);
  });

  it('treats an absent group like null, but not like the empty string', () => {
    const r = [rule('a', { group: undefined }), rule('b')];
    expect(planMove(r, 0, 0, null)).toBeNull();
    expect(planMove(r, 0, 0, '')!.rules[0].group).toBe('');
  });

  it.each<[string, number, number, string[] | null]>([
    ['ArrowUp on the first does nothing', 0, -1, null],
    ['ArrowDown on the last sends the unchanged order', 3, 4, ['a', 'b', 'c', 'd']],
    ['ArrowDown moves one down', 0, 1, ['b', 'a', 'c', 'd']],
    ['ArrowUp moves one up', 2, 1, ['a', 'c', 'b', 'd']]
  ])('keys: %s', (_n, source, insertAt, order) => {
    const m = planMove(rules, source, insertAt);
    if (!order) return expect(m).toBeNull();
    expect(ids(m!.rules)).toEqual(order);
    expect(m!.groupChanged).toBe(false);
  });
});

describe('starter templates', () => {
  it('builds five new rules from the same base with the given name', () => {
    expect(starterTemplates.map((t) => t.id)).toEqual(['documents', 'photos', 'screenshots', 'archives', 'archiveOld']);
    for (const t of starterTemplates) {
      const r = t.make('Mine');
      expect(r).toMatchObject({
        id: '',
        name: 'Mine',
        enabled: true,
        group: null,
        watch: { folders: [''], recursive: false },
        triggers: ['Created'],
        schedule_secs: 1800,
        schedule_at: null,
        system_triggers: [],
        active_window: null,
        continue_matching: false,
        shadow: false
      });
      // Each call gives a fresh rule: the editor may change it freely.
      expect(t.make('Mine')).not.toBe(r);
    }
  });

  it.each<[string, unknown, unknown]>([
    [
      'documents',
      { type: 'FileType', any_of: ['pdf', 'doc', 'docx', 'xls', 'xlsx', 'ppt', 'pptx'], negate: false },
      [{ type: 'Place', folder: 'Documents', name: null, keep_original: false, with_companions: [], conflict: 'rename' }]
    ],
    [
      'photos',
      { type: 'FileType', any_of: ['jpg', 'jpeg', 'png', 'heic', 'tiff', 'raw'], negate: false },
      [{ type: 'Place', folder: 'Photos/{year}/{month}', name: null, keep_original: false, with_companions: [], conflict: 'rename' }]
    ],
    [
      'screenshots',
      {
        type: 'Any',
        nodes: [
          { type: 'Text', target: 'Name', op: 'StartsWith', value: 'Screenshot', case_sensitive: false, negate: false },
          { type: 'Text', target: 'Name', op: 'Contains', value: 'screen shot', case_sensitive: false, negate: false }
        ]
      },
      [
        { type: 'Place', folder: null, name: 'screenshot-{datetime}.{ext}', keep_original: false, with_companions: [], conflict: 'rename' },
        { type: 'Place', folder: 'Screenshots', name: null, keep_original: false, with_companions: [], conflict: 'rename' }
      ]
    ],
    ['archives', { type: 'FileType', any_of: ['zip'], negate: false }, [{ type: 'Extract', to: null }]],
    [
      'archiveOld',
      { type: 'Age', op: 'OlderThan', seconds: 2592000 },
      [{ type: 'Place', folder: '_archive', name: null, keep_original: false, with_companions: [], conflict: 'rename' }]
    ]
  ])('%s', (id, condition, actions) => {
    const r = starterTemplates.find((t) => t.id === id)!.make('x');
    expect(r.condition).toEqual(condition);
    expect(r.actions).toEqual(actions);
  });
});

describe('suggestions', () => {
  const s = (signature: string, miss_count = 2) => ({
    signature,
    regex: '',
    dest: '',
    rule: rule(signature),
    support: 1,
    miss_count,
    samples: [],
    confidence: 0.5
  });
  it('hides dismissed signatures and keeps the order received', () => {
    expect(visibleSuggestions([s('b'), s('a'), s('c')], new Set(['a'])).map((x) => x.signature)).toEqual(['b', 'c']);
  });
  // All filed already: the rule would watch the parent of their folder, without subfolders, and never run.
  it('offers only rules that would see the files they name', () => {
    expect(visibleSuggestions([s('waiting'), s('filed', 0)], new Set()).map((x) => x.signature)).toEqual(['waiting']);
  });

  const book = new MessageBook(() => {});
  book.register('de', de);
  const named = (name: string) => ({ ...s('x'), rule: rule('x', { name }) });
  it.each<[string, string]>([
    ['Sort Invoice files', 'Invoice-Dateien sortieren'],
    ['Sort Scan 2024 files', 'Scan 2024-Dateien sortieren'],
    ['My own name', 'My own name'],
    ['Sort files', 'Sort files']
  ])("the background program's name %j reads in German as %j", (name, want) => {
    expect(suggestionName(named(name), (key, values) => book.format('de', key, values))).toBe(want);
  });
});

describe('search by file type', () => {
  const ft = (...any_of: string[]): ConditionNode => ({ type: 'FileType', any_of, negate: false });
  const rules = [
    rule('pdf', { condition: ft('pdf') }),
    rule('office', { condition: ft('docx', 'xlsx', 'csv', 'txt') }),
    rule('pdfAndMore', { condition: ft('pdf', 'docx') }),
    rule('docsGroup', { condition: ft('{documents}') }),
    rule('png', { condition: ft('png') })
  ];
  const found = (search: string) => ids(rules.filter((r) => ruleShown(r, { ...emptyFilters(), search })));

  it.each<[string, string[]]>([
    ['pdf', ['pdf', 'pdfAndMore', 'docsGroup']],
    ['PDF', ['pdf', 'pdfAndMore', 'docsGroup']],
    ['.pdf', ['pdf', 'pdfAndMore', 'docsGroup']],
    ['xlsx', ['office', 'docsGroup']],
    ['documents', ['pdf', 'office', 'pdfAndMore', 'docsGroup']],
    ['{documents}', ['pdf', 'office', 'pdfAndMore', 'docsGroup']],
    ['images', ['png']]
  ])('%s', (search, want) => expect(found(search)).toEqual(want));
});

describe('an earlier rule that takes every file', () => {
  const types = (...any_of: string[]): ConditionNode => ({ type: 'All', nodes: [{ type: 'FileType', any_of, negate: false }] });
  const pdfs = rule('new', { name: 'My PDFs', condition: types('pdf') });
  it.each<[string, Partial<Rule>, Partial<Rule>, string | null]>([
    ['a gallery rule taking every PDF of the folder', { condition: types('pdf', 'docx') }, {}, 'Earlier'],
    ['a group token covers the extension', { condition: types('{documents}') }, {}, 'Earlier'],
    ['a rule matching every file', { condition: { type: 'All', nodes: [] } }, {}, 'Earlier'],
    ['above the folder, with subfolders', { watch: { folders: ['/home/ann'], recursive: true } }, {}, 'Earlier'],
    ['other types only', { condition: types('docx') }, {}, null],
    [
      'a narrower earlier rule',
      { condition: { type: 'All', nodes: [types('pdf'), { type: 'Size', min_bytes: 10, max_bytes: null }] } },
      {},
      null
    ],
    ['the earlier one continues', { continue_matching: true }, {}, null],
    ['the earlier one is disabled', { enabled: false }, {}, null],
    ['the earlier one has hours', { active_window: { start_min: 0, end_min: 360, days: [] } }, {}, null],
    ['another folder', { watch: { folders: ['/srv/in'], recursive: false } }, {}, null],
    ['not every event kind', { triggers: ['Modified'] }, {}, null],
    ['this rule watches subfolders the earlier one does not', {}, { watch: { folders: ['/home/ann/Downloads'], recursive: true } }, null],
    ['this rule reads no type filter', { condition: types('pdf') }, { condition: { type: 'Any', nodes: [types('pdf')] } }, null]
  ])('%s', (_n, earlier, mine, want) => {
    const first = rule('old', { name: 'Earlier', ...earlier });
    const me = { ...pdfs, ...mine };
    expect(takenEarlierBy(me, [first, me])).toBe(want);
    // A new rule goes to the end of the list; a rule placed above is not taken.
    expect(takenEarlierBy({ ...me, id: '' }, [first])).toBe(want);
    expect(takenEarlierBy(me, [me, first])).toBeNull();
  });
});

describe('folders compared as the daemon stores them', () => {
  const types = (...any_of: string[]): ConditionNode => ({ type: 'All', nodes: [{ type: 'FileType', any_of, negate: false }] });
  const first = rule('old', { name: 'Earlier', condition: types('pdf') });
  it.each<[string, string]>([
    ['"~/Downloads" in the editor', '~/Downloads'],
    ['"~/Downloads/" with a blank before it', ' ~/Downloads/'],
    ['the full path', '/home/ann/Downloads'],
    ['"Downloads" with no leading "/"', 'Downloads'],
    ['"./Downloads/"', './Downloads/']
  ])('%s is the folder of a stored rule', (_n, folder) => {
    const me = rule('', { name: 'Mine', condition: types('pdf'), watch: { folders: [folder], recursive: false } });
    expect(takenEarlierBy(me, [first], '/home/ann')).toBe('Earlier');
  });

  it.each(['~/Downloads', 'Downloads'])('leaves "%s" unread while the home folder is not known', (folder) => {
    const me = rule('', { condition: types('pdf'), watch: { folders: [folder], recursive: false } });
    expect(takenEarlierBy(me, [first], '')).toBeNull();
  });
});

describe('rules that never run', () => {
  const types = (...any_of: string[]): ConditionNode => ({ type: 'All', nodes: [{ type: 'FileType', any_of, negate: false }] });
  it('marks a rule without a folder, and one whose files an earlier rule takes, with the reason', () => {
    const rules = [
      rule('pdfs', { name: 'PDFs first', condition: types('pdf', 'docx') }),
      rule('later', { name: 'PDFs later', condition: types('pdf') }),
      rule('nofolder', { name: 'Nowhere', watch: { folders: [''], recursive: false } }),
      rule('off', { name: 'Off and nowhere', enabled: false, watch: { folders: [], recursive: false } }),
      rule('shot', { name: 'Screens', triggers: [], system_triggers: ['OnScreenshot'], watch: { folders: [''], recursive: false } }),
      rule('other', { name: 'Elsewhere', watch: { folders: ['/srv/in'], recursive: false } }),
      rule('daily', { name: 'Daily', triggers: [], schedule_at: '09:00', watch: { folders: [' '], recursive: false } })
    ];
    expect(Object.fromEntries(neverRuns(rules, '/home/ann'))).toEqual({
      later: { reason: 'taken', by: 'PDFs first' },
      nofolder: { reason: 'noFolder' },
      off: { reason: 'noFolder' },
      daily: { reason: 'noFolder' }
    });
  });

  it('keeps the marks of rules that share a folder with an earlier catch-all', () => {
    const rules = [
      rule('all', { name: 'Catch all', condition: { type: 'All', nodes: [] }, triggers: ['Modified'] }),
      rule('b', { name: 'B' })
    ];
    expect(neverRuns(rules).get('b')).toEqual({ reason: 'taken', by: 'Catch all' });
  });
});

// "Photos by date" says where it files: the desktop's own pictures folder, or
// the home folder's Photos the engine reads a relative name in.
describe('where a template files', () => {
  it.each<[string, TemplateFolders, string | null]>([
    ['photos', { pictures: '/home/anna/Bilder' }, '/home/anna/Bilder/{year}/{month}'],
    ['photos', {}, '~/Photos/{year}/{month}'],
    ['documents', { documents: '/home/ann/Documents' }, '/home/ann/Documents'],
    ['archives', {}, null]
  ])('%s with %j', (id, folders, want) => {
    const tpl = starterTemplates.find((t) => t.id === id)!;
    expect(templateFolder(tpl, folders)).toBe(want);
  });
  it('every language names the folder, none a folder of its own', async () => {
    const fs = await import('node:fs');
    const path = await import('node:path');
    const dir = path.resolve(__dirname, '../i18n/messages');
    for (const f of fs.readdirSync(dir).filter((x: string) => x.endsWith('.json'))) {
      const desc = JSON.parse(fs.readFileSync(path.join(dir, f), 'utf8')).templates.photos.desc as string;
      expect(desc, f).toContain('{folder}');
      expect(desc.replace('{folder}', ''), f).not.toMatch(/\//);
    }
  });
});
