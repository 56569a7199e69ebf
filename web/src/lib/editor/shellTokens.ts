// A Run action whose program reads a text as code (see commandCode.ts) runs
// whatever that text says. When a token filled in from the file ({name},
// {path}, a capture of the name…) sits inside that text, also as the whole
// of it, a file named "a;rm x" runs as a command; and so it does when the
// value is handed to the code as an argument or a variable ("$1", env F=…,
// awk -v) unless the code is a shell script that surely takes it as data
// (scriptCommands.ts). The same holds wherever such a program comes later in
// the words (taskset, xargs, find -exec…). Programs that hand a word to a
// shell are more than any table knows: a token sharing its word with shell
// operators is warned too, as a guess, as is another language's program
// that seems to build a shell line from its arguments. Pure functions over
// the action; the checks and the editor's fix (shellScript.ts) use them. The
// daemon warns by the same rules (engine/action/shell_token.cpp); both pass
// the cases of tests/fixtures/shell_tokens.json.
import type { ActionSpec } from '../types/records';
import { findCode, inCommand, type Code } from './commandCode';
import { takesOnlyData } from './scriptCommands';
import { templatePieces, type TemplatePiece } from './templates';

// Tokens whose values come from the file or from what was read from it.
const FROM_FILE = new Set(
  'name ext ext_upper name_slug first_letter path parent artist album title genre track camera script_output clipboard_content'.split(' ')
);

/**
 * Whether a token's value comes from the file; `captureSpaces` are the rule's
 * "capture as" names. One of the file's names, alone or with a format after
 * ":" ("{name}", "{ name }", "{date:…}"), or a capture ("{m.1}"). Decided by
 * its first characters: every "{" of a text is tried, so a text of many
 * nested ones is read in time linear in its length only if no try reads the
 * whole rest.
 */
function fromFile(token: string, captureSpaces: readonly string[]): boolean {
  const blank = (k: number) => token[k] === ' ' || token[k] === '\t';
  let start = 0;
  while (start < token.length && blank(start)) start++;
  if (start === token.length) return false;
  // The word at its start, as far as a name of either kind reaches.
  let end = start;
  while (end < token.length && end - start <= 64 && /[A-Za-z_]/.test(token[end])) end++;
  if (FROM_FILE.has(token.slice(start, end).toLowerCase())) {
    if (token[end] === ':') return true;
    // Nothing but blanks after it.
    let k = end;
    while (k < token.length && blank(k)) k++;
    if (k === token.length) return true;
  }
  return captureSpaces.some((space) => {
    const want = space.trim().toLowerCase();
    return (
      want !== '' &&
      !want.includes('.') &&
      token[start + want.length] === '.' &&
      token.slice(start, start + want.length).toLowerCase() === want
    );
  });
}

/** The pieces of a text as the daemon fills it in: tokens are the file's own. */
export const filePieces = (text: string, captureSpaces: readonly string[]): TemplatePiece[] =>
  templatePieces(text, (inner) => fromFile(inner, captureSpaces));

export const firstToken = (text: string, captureSpaces: readonly string[]) =>
  filePieces(text, captureSpaces)
    .find((p) => p.token !== null)
    ?.token?.trim() ?? null;

/** Whether `text` holds one of `names` as a word of its own. */
const hasWord = (text: string, names: string[]) => new RegExp(`(^|[^A-Za-z0-9_])(${names.join('|')})(?![A-Za-z0-9_])`).test(text);

/**
 * Whether another language's program seems to build a shell command line
 * from its arguments: it reads them (sys.argv, @ARGV, process.argv…) and
 * calls something that runs a shell (os.system, system, exec, popen,
 * backquotes, "| getline"…). Only a guess from the text.
 */
function buildsShellLine(found: Code, names: string[]): boolean {
  const bare = found.text.replace(/[ \t\n]/g, '');
  const shellCall =
    hasWord(
      found.text,
      ['system', 'popen', 'getoutput', 'getstatusoutput', 'exec', 'execSync', 'shell_exec'].concat([
        'passthru',
        'proc_open',
        'execute',
        'eval',
        'qx'
      ])
    ) ||
    ['shell=True', 'shell:true', '|getline', '|"', '%x'].some((s) => bare.includes(s)) ||
    (!found.program.startsWith('node') && found.text.includes('`'));
  return shellCall && hasWord(found.text, ['argv', 'ARGV', 'arg', 'shift', 'FILENAME', ...names]);
}

/**
 * The first file token of a word that also holds shell syntax outside its
 * tokens: should a program hand the word to a shell, a name like "a;rm x"
 * runs. Blanks and quotes alone are no such syntax: to a program that takes
 * the word as it stands they are plain text.
 */
function tokenBesideSyntax(word: string, captureSpaces: readonly string[]): string | null {
  const pieces = filePieces(word, captureSpaces);
  const token = pieces.find((p) => p.token !== null)?.token?.trim() ?? null;
  const syntax = pieces.some((p) => p.token === null && /[\n;|&$`<>]/.test(p.text));
  return token !== null && syntax ? token : null;
}

/** A file's token that a command line hands to a reader of code. */
export interface ShellTokenWarning {
  token: string;
  /**
   * "script": inside a shell's script that, with the value passed as "$1",
   * surely hands it to no reader of code (the safe form helps); "hand":
   * anything else that reads it as code, to be checked by hand; "guess": only
   * a guess about what a program does with its argument (a word with shell
   * syntax handed to a program no table knows, or another language's program
   * that seems to build a shell line from its arguments).
   */
  kind: 'script' | 'hand' | 'guess';
}

/** The script with each value the file fills in as "\x03", as takesOnlyData reads it. */
const valuesMarked = (text: string, captureSpaces: readonly string[]) =>
  filePieces(text, captureSpaces)
    .map((p) => (p.token === null ? p.text : '\x03'))
    .join('');

const ASSIGNMENT = /^([A-Za-z_][A-Za-z0-9_]*)=/;

/** The first file token of a command line's code, or of a value the code reads (an argument, a variable). */
function tokenInCode(words: readonly string[], captureSpaces: readonly string[]): ShellTokenWarning | null {
  const found = findCode(words[0], words.slice(1));
  if (!found) return null;
  const inside = firstToken(found.text, captureSpaces);
  const sure = found.posix && takesOnlyData(valuesMarked(found.text, captureSpaces));
  if (inside) return { token: inside, kind: sure ? 'script' : 'hand' };
  // Values handed to the code: its arguments, and variables set before it
  // (env F={path} sh -c …, awk -v f={path} …).
  const values = found.rest.concat(words.filter((w) => ASSIGNMENT.test(w)));
  const token = values.map((w) => firstToken(w, captureSpaces)).find((t) => t !== null);
  if (!token) return null;
  if (found.kind === 'shell') return sure ? null : { token, kind: 'hand' };
  const names = values.map((w) => ASSIGNMENT.exec(w)?.[1]).filter((n) => n !== undefined);
  return buildsShellLine(found, names) ? { token, kind: 'guess' } : null;
}

/**
 * The first token that a file fills in where the action's program reads it
 * as code, or null. Beyond the programs known to read code, a token sharing
 * its word with shell operators is warned as a guess, whatever the program.
 */
export function shellTokenWarning(action: ActionSpec, captureSpaces: readonly string[] = []): ShellTokenWarning | null {
  if (action.type !== 'RunScript') return null;
  const words = [action.program ?? '', ...(action.args ?? [])];
  const warning = inCommand(words, (w) => tokenInCode(w, captureSpaces));
  if (warning) return warning;
  // Programs that hand a word to a shell are more than any table knows.
  for (const arg of words.slice(1)) {
    const token = tokenBesideSyntax(arg, captureSpaces);
    if (token) return { token, kind: 'guess' };
  }
  return null;
}

/** The token of shellTokenWarning, whatever its kind. */
export const shellScriptToken = (action: ActionSpec, captureSpaces: readonly string[] = []): string | null =>
  shellTokenWarning(action, captureSpaces)?.token ?? null;
