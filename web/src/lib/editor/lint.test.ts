import { describe, expect, it } from 'vitest';
import type { ActionSpec, ConditionNode, Rule } from '../types/records';
import { blockingProblem, lintRule, riskyWatchFolder, scansFolders, validateFileName } from './lint';
import { defaultAction } from './model';
import { newRule } from './newRule';

const TODAY = '2026-12-14';
function rule(over: Partial<Rule> = {}): Rule {
  return { ...newRule(), watch: { folders: ['/home/ann/Downloads'], recursive: false }, ...over };
}
const all = (...nodes: ConditionNode[]): ConditionNode => ({ type: 'All', nodes });
const any = (...nodes: ConditionNode[]): ConditionNode => ({ type: 'Any', nodes });
const ft = (any_of: string[], negate = false): ConditionNode => ({ type: 'FileType', any_of, negate });
const move = (folder: string): ActionSpec => ({ ...(defaultAction('Move') as Extract<ActionSpec, { type: 'Place' }>), folder });
const rename = (name: string): ActionSpec => ({ ...(defaultAction('Rename') as Extract<ActionSpec, { type: 'Place' }>), name });
const notify = (body: string): ActionSpec => ({ type: 'Notify', title: 'Quarrin', body });
const matches = (value: string, capture_as: string | null): ConditionNode => ({
  type: 'Text',
  target: 'Name',
  op: 'Matches',
  value,
  case_sensitive: false,
  negate: false,
  capture_as
});
const ids = (r: Rule) => lintRule(r, TODAY).map((i) => i.id);

describe('files hidden by the ignore patterns', () => {
  const builtIn = ['*.crdownload', '*.fdmdownload', '*.part', '*.partial', '*.download', '*.tmp', '*.!ut', '.DS_Store', '~$*'];
  const endsWith = (value: string, negate = false): ConditionNode => ({
    type: 'Text',
    target: 'Name',
    op: 'EndsWith',
    value,
    case_sensitive: false,
    negate,
    capture_as: null
  });
  const hidden = (r: Rule, globs = builtIn) => lintRule(r, TODAY, globs).filter((i) => i.id === 'ignoredFiles');

  it.each<[string, ConditionNode, string[], Record<string, string> | null]>([
    ['a rule deleting *.tmp', ft(['tmp']), builtIn, { kinds: '.tmp', patterns: '*.tmp' }],
    ['a name ending in .tmp', endsWith('.tmp'), builtIn, { kinds: '*.tmp', patterns: '*.tmp' }],
    [
      'five of seven types, each with its pattern',
      all(ft(['tmp', 'log', 'bak', 'crdownload', 'part', 'partial', 'download'])),
      builtIn,
      { kinds: '.tmp, .crdownload, .part, .partial, .download', patterns: '*.tmp, *.crdownload, *.part, *.partial, *.download' }
    ],
    ['a pattern the user added, with braces', ft(['.LOG', 'pdf']), ['*.{log,bak}'], { kinds: '.log', patterns: '*.{log,bak}' }],
    ['types no pattern hides', ft(['pdf', '{images}']), builtIn, null],
    ['a type excluded, not named', ft(['tmp'], true), builtIn, null],
    ['a name ending excluded', endsWith('.tmp', true), builtIn, null],
    ['a pattern that names a folder hides nothing', ft(['tmp']), ['cache/*'], null],
    ['a pattern that does not compile is dropped', ft(['tmp']), ['[*.tmp'], null],
    ['no patterns', ft(['tmp']), [], null]
  ])('%s', (_name, condition, globs, values) => {
    const items = hidden(rule({ condition, actions: [{ type: 'Delete' }] }), globs);
    expect(items).toEqual(values ? [{ id: 'ignoredFiles', level: 'warn', values }] : []);
  });

  it('comes last, after the checks of the table', () => {
    const items = lintRule(rule({ condition: ft(['tmp']), actions: [] }), TODAY, builtIn).map((i) => i.id);
    expect(items).toEqual(['emptyActions', 'ignoredFiles']);
  });
});

describe('lintRule', () => {
  it('reports blank paths and programs as errors, in action order', () => {
    const items = lintRule(
      rule({
        actions: [
          { type: 'MakeDir', path: ' ' },
          { type: 'RunScript', program: '', args: [], capture_output: false },
          { type: 'MakeDir', path: '' }
        ]
      }),
      TODAY
    );
    expect(items.slice(0, 3)).toEqual([
      { id: 'emptyPath', level: 'error' },
      { id: 'emptyProgram', level: 'error' },
      { id: 'emptyPath', level: 'error' }
    ]);
    expect(items.slice(3).every((i) => i.level === 'warn')).toBe(true);
  });

  it.each<[string, Partial<Rule>, string[], string[]]>([
    // name, rule, expected present, expected absent
    ['rename without extension', { actions: [rename('{name}')] }, ['renameNoExt'], []],
    ['rename ending in .pdf', { actions: [rename('report.pdf')] }, [], ['renameNoExt']],
    ['rename with {ext}', { actions: [rename('{name}-{date}.{ext}')] }, [], ['renameNoExt']],
    ['contradicting type filters', { condition: all(ft(['pdf']), ft(['pdf'], true)) }, ['fileTypeContradiction'], []],
    ['type filters split by Any', { condition: any(ft(['pdf']), ft(['pdf'], true)) }, [], ['fileTypeContradiction']],
    ['deleted only with a move', { triggers: ['Deleted'], actions: [move('/x')] }, ['deletedFileAction'], []],
    ['deleted with an interval', { triggers: ['Deleted'], schedule_secs: 600, actions: [move('/x')] }, [], ['deletedFileAction']],
    ['nested watch, recursive', { watch: { folders: ['/a', '/a/b'], recursive: true } }, ['dupWatch'], []],
    ['nested watch, flat', { watch: { folders: ['/a', '/a/b'], recursive: false } }, [], ['dupWatch']],
    ['move below watched, recursive', { watch: { folders: ['/a'], recursive: true }, actions: [move('/a/sorted')] }, ['selfLoop'], []],
    ['move below watched, flat', { watch: { folders: ['/a'], recursive: false }, actions: [move('/a/sorted')] }, [], ['selfLoop']],
    ['move into watched itself', { watch: { folders: ['/A/'], recursive: false }, actions: [move('/a')] }, ['selfLoop'], []],
    ['date on today', { condition: all({ type: 'Date', op: 'On', date: TODAY }) }, [], ['dateOnFuture']],
    ['date on tomorrow', { condition: all({ type: 'Date', op: 'On', date: '2026-12-15' }) }, ['dateOnFuture'], []],
    ['date after today', { condition: all({ type: 'Date', op: 'After', date: TODAY }) }, ['dateAfterFuture'], []],
    ['date before 1990', { condition: all({ type: 'Date', op: 'Before', date: '1990-01-01' }) }, ['dateBeforeAncient'], []],
    ['no actions', { actions: [] }, ['emptyActions'], ['notifyOnly']],
    ['notify only', { actions: [notify('{name}')] }, ['notifyOnly'], []],
    ['delete not last', { actions: [{ type: 'Delete' }, notify('x')] }, ['afterTerminal'], []],
    ['two moves', { actions: [move('/x'), move('/y')] }, ['doubleMove'], []],
    ['copy then delete', { actions: [defaultAction('Copy'), { type: 'Delete' }] }, ['copyThenRelocate'], []],
    ['tag then delete', { actions: [{ type: 'Tag', tags: ['a'] }, { type: 'Delete' }] }, ['tagThenDelete'], ['emptyTags']],
    ['empty tags', { actions: [{ type: 'Tag', tags: [' '] }] }, ['emptyTags'], []],
    ['match all and move', { condition: all(), actions: [move('/x')] }, ['matchAllDestructive'], []],
    ['always in any', { condition: all(any({ type: 'Always' }, ft(['pdf']))) }, ['alwaysInAny'], []],
    ['continue with move', { continue_matching: true, actions: [move('/x')] }, ['continueRelocate'], []],
    ['modified with move', { triggers: ['Modified'], actions: [move('/x')] }, ['modifiedRelocate'], []],
    ['convert without type filter', { condition: all(), actions: [{ type: 'Convert', to_format: 'png' }] }, ['typeActionNoFilter'], []],
    ['convert jpeg to jpg', { condition: all(ft(['jpeg'])), actions: [{ type: 'Convert', to_format: 'jpg' }] }, ['convertSameFormat'], []],
    [
      'dims without images',
      { condition: all(ft(['pdf']), { type: 'Dimensions', min_w: 1, max_w: null, min_h: null, max_h: null }) },
      ['imageCondNonImage'],
      []
    ],
    ['dims with images', { condition: all(ft(['{images}']), { type: 'Gps', present: true }) }, [], ['imageCondNonImage']],
    ['music token on pdfs', { actions: [move('/m/{artist}')] }, ['musicTokenNonAudio'], []],
    ['music token on mp3', { condition: all(ft(['mp3'])), actions: [move('/m/{Artist}')] }, [], ['musicTokenNonAudio']],
    ['age zero', { condition: all({ type: 'Age', op: 'OlderThan', seconds: 0 }) }, ['ageOlderThanZero'], []],
    ['size max zero', { condition: all({ type: 'Size', min_bytes: null, max_bytes: 0 }) }, ['sizeMaxZero'], []],
    [
      'empty text',
      { condition: all({ type: 'Text', target: 'Name', op: 'Contains', value: ' ', case_sensitive: false, negate: false }) },
      ['emptyTextCond'],
      []
    ],
    ['folder with type filter', { condition: all(ft(['pdf']), { type: 'Kind', is_dir: true }) }, ['kindFolderFileCond'], []],
    [
      'contents of zips',
      {
        condition: all(ft(['zip']), { type: 'Text', target: 'Contents', op: 'Contains', value: 'a', case_sensitive: false, negate: false })
      },
      ['contentsBinary'],
      []
    ],
    ['dup folder blank', { condition: all({ type: 'Duplicate', folder: ' ' }) }, ['emptyDupFolder'], []],
    ['dup folder watched', { condition: all({ type: 'Duplicate', folder: '/home/ann/Downloads/' }) }, ['dupFolderIsWatch'], []],
    ['clipboard image on pdfs', { actions: [{ type: 'CopyToClipboard', content: 'Image' }] }, ['clipImageNonImage'], []],
    [
      'run on everything',
      { condition: all(), actions: [{ type: 'RunScript', program: 'x', args: [], capture_output: false }] },
      ['runScriptNoFilter'],
      []
    ]
  ])('%s', (_name, over, present, absent) => {
    const got = ids(rule(over));
    for (const id of present) expect(got).toContain(id);
    for (const id of absent) expect(got).not.toContain(id);
  });

  it('names each unknown token once, accepting formats, captures and case', () => {
    const items = lintRule(rule({ actions: [notify('{name} {nmae} {date:%Y} {seq:3} {Name} {{name}} {nmae}')] }), TODAY);
    expect(items.filter((i) => i.id === 'badToken')).toEqual([{ id: 'badToken', level: 'warn', values: { token: 'nmae' } }]);
    const withCapture = rule({ condition: all(ft(['pdf']), matches('(\\d+)', 'm')), actions: [move('/x/{m.1}')] });
    expect(ids(withCapture)).not.toContain('badToken');
    const without = rule({ condition: all(ft(['pdf']), matches('(\\d+)', null)), actions: [move('/x/{m.1}')] });
    expect(lintRule(without, TODAY).find((i) => i.id === 'badToken')?.values).toEqual({ token: 'm.1' });
  });

  it('gives the convert format and the dates as values', () => {
    const r = rule({
      condition: all(ft(['jpeg']), { type: 'Date', op: 'Before', date: '1980-05-01' }),
      actions: [{ type: 'Convert', to_format: 'jpg' }]
    });
    const items = lintRule(r, TODAY);
    expect(items.find((i) => i.id === 'convertSameFormat')?.values).toEqual({ fmt: 'jpg' });
    expect(items.find((i) => i.id === 'dateBeforeAncient')?.values).toEqual({ date: '1980-05-01' });
  });

  it('passes the new rule the New rule button opens once it has a destination', () => {
    expect(ids(rule({ actions: [move('/home/ann/Documents')] }))).toEqual([]);
  });
});

describe('validateFileName', () => {
  it.each<[string, 'windows' | 'macos' | 'linux', string | null]>([
    ['a:b.txt', 'linux', null],
    ['a/b.txt', 'linux', 'A file name cannot contain "/".'],
    ['a:b.txt', 'macos', 'Not allowed on macOS: / and :'],
    ['con.txt', 'windows', '"CON" is a reserved name on Windows.'],
    ['lpt9', 'windows', '"LPT9" is a reserved name on Windows.'],
    ['a?b', 'windows', 'Not allowed on Windows: < > : " / \\ | ? *'],
    ['name.', 'windows', 'Windows names cannot end with a space or dot.'],
    ['{name}.{ext}', 'windows', null],
    ['{name}.{ext}', 'macos', null],
    ['{date:%Y/%m}-{name}', 'linux', null],
    ['a\u0001b', 'linux', 'Control characters are not allowed.']
  ])('%j on %s', (name, platform, expected) => {
    expect(validateFileName(name, platform)).toBe(expected);
  });
});

describe('blocking problems', () => {
  it.each<[string, Partial<Rule>, boolean, string | null]>([
    ['no trigger', { triggers: [] }, false, 'editor.errNoTrigger'],
    ['schedule only', { triggers: [], actions: [move('/x')] }, true, null],
    ['bad name before empty destination', { actions: [rename('a/b'), move('')] }, false, 'editor.errBadName'],
    ['empty destination', { actions: [move(' ')] }, false, 'editor.errEmptyDest'],
    [
      'empty type list inside Not',
      { condition: all({ type: 'Not', node: ft([' ']) }), actions: [move('/x')] },
      false,
      'editor.errEmptyFileType'
    ],
    ['fine', { actions: [move('/x')] }, false, null],
    // A rule that reacts to files without a folder is stored and never runs.
    ['no folder to watch', { watch: { folders: [''], recursive: false }, actions: [move('/x')] }, false, 'editor.errNoFolder'],
    ['only blank folders', { watch: { folders: [' ', '\t'], recursive: false }, actions: [move('/x')] }, false, 'editor.errNoFolder'],
    [
      'no folder list, on a schedule',
      { triggers: [], watch: { folders: [], recursive: false }, actions: [move('/x')] },
      true,
      'editor.errNoFolder'
    ],
    [
      'no folder, on the clipboard',
      { triggers: [], system_triggers: ['OnClipboard'], watch: { folders: [''], recursive: false }, actions: [move('/x')] },
      false,
      'editor.errNoFolder'
    ],
    [
      'no folder needed for screenshots',
      { triggers: [], system_triggers: ['OnScreenshot'], watch: { folders: [''], recursive: false }, actions: [move('/x')] },
      false,
      null
    ],
    ['no trigger comes first', { triggers: [], watch: { folders: [''], recursive: false } }, false, 'editor.errNoTrigger'],
    ['a folder beside a blank row', { watch: { folders: ['', '~/Downloads'], recursive: false }, actions: [move('/x')] }, false, null]
  ])('%s', (_n, over, scheduleOn, key) => {
    expect(blockingProblem(rule(over), scheduleOn, 'linux')?.key ?? null).toBe(key);
  });

  it('knows which triggers scan folders', () => {
    expect(scansFolders(rule({ triggers: [], system_triggers: ['OnScreenshot'] }), false)).toBe(false);
    expect(scansFolders(rule({ triggers: [], system_triggers: ['OnClipboard'] }), false)).toBe(true);
    expect(scansFolders(rule({ triggers: [] }), true)).toBe(true);
  });
});

describe('riskyWatchFolder', () => {
  it.each<[string, boolean]>([
    ['/', true],
    ['C:\\', true],
    ['c:', true],
    ['/home', true],
    ['/home/ann', true],
    ['"/home/ann/"', true],
    ['/home/ann/Downloads', false],
    ['/usr/share', true],
    ['C:\\Users\\ann', true],
    ['C:\\Users\\ann\\Downloads', false],
    ['C:\\Program Files (x86)\\x', true],
    ['users', true],
    ['', false],
    ['~/Downloads', false]
  ])('%j', (entry, risky) => {
    expect(riskyWatchFolder(entry)).toBe(risky);
  });
});
