import fs from 'node:fs';
import path from 'node:path';
import { describe, expect, it } from 'vitest';
import type { ActionSpec, Rule } from '../types/records';
import { lintRule, expandHome, expandHomeFolders, folderFields, makesTildeFolder } from './lint';
import fixture from '../../../tests/fixtures/home_folders.json';
import { safeShellForm } from './shellScript';
import { shellScriptToken, shellTokenWarning, type ShellTokenWarning } from './shellTokens';
import { newRule } from './newRule';
import { templatePieces, tokenNames } from './templates';

const run = (program: string, ...args: string[]): ActionSpec => ({ type: 'RunScript', program, args, capture_output: false });

// The cases the daemon's warning passes too (engine/tests/shell_token_test.cpp).
interface SharedCase {
  why: string;
  program: string;
  args: string[];
  token: string | null;
  guess?: boolean;
  hand?: boolean;
  safe?: string[] | null;
}
const shared: { captures: string[]; cases: SharedCase[] } = JSON.parse(
  fs.readFileSync(path.resolve(__dirname, '../../../../tests/fixtures/shell_tokens.json'), 'utf8')
);

describe('the cases shared with the daemon', () => {
  it.each(shared.cases.map((c) => [c.why, c] as const))('%s', (_why, c) => {
    const action = run(c.program, ...c.args);
    const kind = c.guess ? 'guess' : c.hand ? 'hand' : 'script';
    expect(shellTokenWarning(action, shared.captures)).toEqual(c.token === null ? null : { token: c.token, kind });
    const safe = safeShellForm(action, shared.captures);
    if (c.safe !== undefined) expect(safe === null ? null : (safe as Extract<ActionSpec, { type: 'RunScript' }>).args).toEqual(c.safe);
    // Only where the script surely takes the value as data.
    if (safe) expect(kind).toBe('script');
    // What the fix offers is never warned about again.
    if (safe) expect(shellScriptToken(safe, shared.captures)).toBeNull();
  });
});

describe('a file token inside a shell script', () => {
  it.each<[string, ActionSpec, string | null]>([
    ['sh -c with {name}', run('sh', '-c', 'echo arrived: {name} >> log'), 'name'],
    ['bash -ec with {path}', run('/bin/bash', '-ec', 'cp {path} /backup'), 'path'],
    ['an option with a value before -c', run('bash', '-o', 'pipefail', '-c', 'echo {Name}'), 'Name'],
    ['dash', run('dash', '-c', 'mv "{name}.{ext}" /x'), 'name'],
    ['zsh', run('zsh', '-c', 'print {parent}'), 'parent'],
    ['fish', run('fish', '-c', 'echo {title}'), 'title'],
    ['a capture of the name', run('ksh', '-c', 'echo {m.1}'), 'm.1'],
    ['busybox sh', run('busybox', 'sh', '-c', 'echo {name}'), 'name'],
    ['env with an assignment', run('env', 'LC_ALL=C', 'sh', '-c', 'echo {name}'), 'name'],
    ['the safe form', run('sh', '-c', 'echo arrived: "$1" >> log', 'sh', '{name}'), null],
    ['dates, shell braces and variables', run('sh', '-c', 'mkdir -p /x/{year}/{month} && echo ${HOME} {a,b}'), null],
    ['doubled braces', run('sh', '-c', 'echo {{name}}'), null],
    ['a script file', run('sh', '/home/ann/tidy.sh', '{name}'), null],
    ['no shell', run('ocr-tool', '-c', '{name}'), null]
  ])('%s', (_name, action, token) => {
    expect(shellScriptToken(action, ['m'])).toBe(token);
  });

  it('is a check on the Do tab naming the token', () => {
    const rule: Rule = {
      ...newRule(),
      watch: { folders: ['/home/ann/in'], recursive: false },
      actions: [run('sh', '-c', 'echo {name} >> log')]
    };
    expect(lintRule(rule, '2026-12-14').filter((i) => i.id === 'shellToken')).toEqual([
      { id: 'shellToken', level: 'warn', values: { token: '{name}' } }
    ]);
  });

  it('is a check of its own, without the safe form, where it is only a guess', () => {
    const guess = run('tidy-tool', '--hook={path};sync');
    const rule: Rule = { ...newRule(), watch: { folders: ['/home/ann/in'], recursive: false }, actions: [guess] };
    expect(lintRule(rule, '2026-12-14').filter((i) => i.id.startsWith('shellToken'))).toEqual([
      { id: 'shellTokenGuess', level: 'warn', values: { token: '{path}' } }
    ]);
    expect(safeShellForm(guess)).toBeNull();
  });

  it('is a check of its own, without the safe form, where the script is to be checked by hand', () => {
    const piped = run('sh', '-c', 'echo "gzip {path}" | sh');
    const rule: Rule = { ...newRule(), watch: { folders: ['/home/ann/in'], recursive: false }, actions: [piped] };
    expect(lintRule(rule, '2026-12-14').filter((i) => i.id.startsWith('shellToken'))).toEqual([
      { id: 'shellTokenHand', level: 'warn', values: { token: '{path}' } }
    ]);
    expect(safeShellForm(piped)).toBeNull();
  });
});

// A rule's script is anyone's text: nesting a hundred thousand deep, or a
// long name, is read without recursion (the reader once took one
// level of the call stack for each, and the editor did not open) and in time
// linear in its length (each "{" once looked to the next "}").
describe('a deeply nested script', () => {
  const longName = 'a'.repeat(100000);
  const cases: [string, string, ShellTokenWarning | null][] = [
    ['$( 100,000 deep', '$('.repeat(100000) + 'echo "$1"' + ')'.repeat(100000), { token: 'name', kind: 'hand' }],
    ['$( and backquotes 50,000 deep', '$(`'.repeat(50000) + 'echo "$1"' + '`)'.repeat(50000), { token: 'name', kind: 'hand' }],
    ['$( 100,000 deep, never closed', '$('.repeat(100000) + 'echo "$1"', { token: 'name', kind: 'hand' }],
    // Only defaults: the value stays data.
    ['${x:- 10,000 deep', 'echo ' + '${x:-'.repeat(10000) + '"$1"' + '}'.repeat(10000), null],
    ['${x:- 20,000 deep', 'echo ' + '${x:-'.repeat(20000) + '"$1"' + '}'.repeat(20000), null],
    ['${x:- 100,000 deep', 'echo ' + '${x:-'.repeat(100000) + '"$1"' + '}'.repeat(100000), null],
    // Every "{" tried as a token reaches as far as the file's one.
    ['${x:- 20,000 deep around {name}', 'echo ' + '${x:-'.repeat(20000) + '{name}' + '}'.repeat(20000), { token: 'name', kind: 'script' }],
    ['"{" 100,000 times, never closed', 'echo ' + '{a '.repeat(100000) + '"$1"', null],
    ['a name 100,000 long', `echo $${longName} "$1"`, null],
    ['a braced name 100,000 long', `echo \${${longName}} "$1"`, null],
    ['a subscript after a name 100,000 long', `echo $${longName}[0] "$1"`, { token: 'name', kind: 'hand' }]
  ];
  it.each(cases)('%s', (_what, script, warning) => {
    const action = run('sh', '-c', script, 'sh', '{name}');
    expect(shellTokenWarning(action, ['m'])).toEqual(warning);
    const rule: Rule = { ...newRule(), watch: { folders: ['/home/ann/in'], recursive: false }, actions: [action] };
    const checks = lintRule(rule, '2026-12-14').filter((i) => i.id.startsWith('shellToken'));
    expect(checks.map((i) => i.id)).toEqual(warning === null ? [] : [warning.kind === 'hand' ? 'shellTokenHand' : 'shellToken']);
    // What the fix offers is never warned about again.
    const safe = safeShellForm(action, ['m']);
    if (safe) expect(shellTokenWarning(safe, ['m'])).toBeNull();
  });

  it.each([
    ['${x:- 100,000 deep around {name}', '${x:-'.repeat(100000) + '{name}' + '}'.repeat(100000), ['name']],
    ['"{" 100,000 times, never closed', '{a'.repeat(100000), []]
  ])('finds the tokens of a template: %s', (_what, text, tokens) => {
    const found = templatePieces(text, (inner) => inner === 'name').filter((p) => p.token !== null);
    expect(found.map((p) => p.token)).toEqual(tokens);
    expect(tokenNames(text).length).toBe(tokens.length);
  });
});

describe('the safe form', () => {
  it.each<[string, ActionSpec, string[] | null]>([
    ['an unquoted token', run('sh', '-c', 'echo arrived: {name} >> log'), ['-c', 'echo arrived: "$1" >> log', 'sh', '{name}']],
    ['in double quotes', run('bash', '-c', 'cp "{path}" "/b/{name}.bak"'), ['-c', 'cp -- "$1" "/b/$2.bak"', 'bash', '{path}', '{name}']],
    ['in single quotes', run('sh', '-c', "echo '{name} arrived'"), ['-c', "echo ''\"$1\"' arrived'", 'sh', '{name}']],
    ['one token twice, dates kept', run('sh', '-c', 'mv {name} /x/{year}/{name}'), ['-c', 'mv -- "$1" /x/{year}/"$1"', 'sh', '{name}']],
    [
      'words after the script keep their places',
      run('sh', '-c', 'echo "$1" {name}', 'me', 'first'),
      ['-c', 'echo "$1" "$2"', 'me', 'first', '{name}']
    ],
    ['fish is warned, not rewritten', run('fish', '-c', 'echo {name}'), null],
    ['nothing to rewrite', run('sh', '-c', 'echo "$1"', 'sh', '{name}'), null]
  ])('%s', (_name, action, args) => {
    const safe = safeShellForm(action);
    expect(safe === null ? null : (safe as Extract<ActionSpec, { type: 'RunScript' }>).args).toEqual(args);
    if (safe) expect(shellScriptToken(safe)).toBeNull();
  });
});

describe('the home folder as "~"', () => {
  // One table for the page and the daemon (engine/tests/config_test.cpp loads it too).
  it.each(fixture.cases as [string, string][])('reads %j as the daemon does', (folder, full) => {
    expect(expandHome(folder, fixture.home)).toBe(full);
    expect(expandHome(folder, '')).toBe(folder);
  });

  it('drops the trailing slash of a home folder', () => {
    const [home, folder, full] = fixture.home_with_slash;
    expect(expandHome(folder, home)).toBe(full);
  });

  it('walks the folder fields the daemon walks', () => {
    const out = expandHomeFolders(structuredClone(fixture.rule) as Rule, fixture.home);
    expect(out).toEqual(fixture.expanded);
    expect(folderFields(fixture.rule as Rule)).toHaveLength(folderFields(fixture.expanded as Rule).length);
  });

  it('compares folders after "~" is read, in the checks that compare them', () => {
    const loop: Rule = {
      ...newRule(),
      watch: { folders: ['~/Downloads'], recursive: false },
      actions: [
        { type: 'Place', folder: '/home/ann/Downloads/', name: null, keep_original: false, with_companions: [], conflict: 'rename' }
      ]
    };
    expect(lintRule(loop, '2026-12-14', [], '/home/ann').map((i) => i.id)).toContain('selfLoop');
    const twice: Rule = { ...loop, watch: { folders: ['~/Downloads', ' /home/ann/Downloads'], recursive: false }, actions: [] };
    expect(lintRule(twice, '2026-12-14', [], '/home/ann').map((i) => i.id)).toContain('dupWatch');
  });

  it.each<[string, string]>([
    ['~', '/home/ann'],
    ['~/Documents/PDF/{year}', '/home/ann/Documents/PDF/{year}'],
    ['~bob/in', '~bob/in'],
    ['Documents/~/x', 'Documents/~/x'],
    ['/srv/data', '/srv/data']
  ])('%s', (folder, full) => {
    expect(expandHome(folder, '/home/ann')).toBe(full);
    expect(expandHome(folder, '')).toBe(folder);
  });

  it('is written out in every folder field', () => {
    const rule: Rule = {
      ...newRule(),
      watch: { folders: ['~/Downloads'], recursive: false },
      condition: { type: 'Not', node: { type: 'Duplicate', folder: '~/Archive' } },
      actions: [
        { type: 'Place', folder: '~/Documents', name: null, keep_original: false, with_companions: [], conflict: 'rename' },
        { type: 'MakeDir', path: '~' },
        { type: 'Extract', to: '~/Unpacked' },
        { type: 'Link', folder: '~/Recent', name: null, symbolic: true, conflict: 'rename' },
        { type: 'RemoveEmptyDirs', path: '~/Downloads' }
      ]
    };
    const out = expandHomeFolders(structuredClone(rule), '/home/ann');
    expect(out.watch.folders).toEqual(['/home/ann/Downloads']);
    expect(out.condition).toEqual({ type: 'Not', node: { type: 'Duplicate', folder: '/home/ann/Archive' } });
    expect(out.actions.map((a) => ('folder' in a ? a.folder : 'path' in a ? a.path : 'to' in a ? a.to : null))).toEqual([
      '/home/ann/Documents',
      '/home/ann',
      '/home/ann/Unpacked',
      '/home/ann/Recent',
      '/home/ann/Downloads'
    ]);
  });

  it('warns where a folder named "~" would be made', () => {
    expect(['~/Documents', '~', '/home/ann/x', '~bob/x'].map(makesTildeFolder)).toEqual([false, false, false, false]);
    expect(['Documents/~', '/home/ann/~/Documents', 'a\\~\\b'].map(makesTildeFolder)).toEqual([true, true, true]);
    const rule: Rule = {
      ...newRule(),
      watch: { folders: ['/home/ann/in'], recursive: false },
      actions: [
        { type: 'Place', folder: '/home/ann/~/Documents', name: null, keep_original: false, with_companions: [], conflict: 'rename' }
      ]
    };
    expect(lintRule(rule, '2026-12-14').map((i) => i.id)).toContain('tildeFolder');
  });
});
