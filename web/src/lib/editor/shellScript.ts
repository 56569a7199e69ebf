// A Run action that hands a shell a script with "-c" runs whatever the script
// text says. When a token filled in from the file ({name}, {path}, a capture of
// the name…) sits inside that text, a file named "a;rm x" runs as a command.
// The safe form passes each value as an argument of the script instead:
//   sh -c 'echo arrived: "$1" >> log' sh {name}
// Pure functions over the action; the checks and the editor's fix use them.
import type { ActionSpec } from '../types/records';
import { templatePieces } from './templates';

type RunScript = Extract<ActionSpec, { type: 'RunScript' }>;

const SHELLS = new Set([
  'sh',
  'bash',
  'dash',
  'zsh',
  'fish',
  'ksh',
  'mksh',
  'ash',
  'yash',
  'rbash',
  'lksh',
  'oksh',
  'pdksh',
  'posh',
  'csh',
  'tcsh'
]);
// Shells whose "-c" script reads its arguments as "$1", "$2"… with the word after the script as "$0".
const POSIX = new Set(['sh', 'bash', 'dash', 'zsh', 'ksh', 'mksh', 'ash', 'yash', 'rbash', 'lksh', 'oksh', 'pdksh', 'posh']);
// Tokens whose values come from the file or from what was read from it.
const FROM_FILE = new Set([
  'name',
  'ext',
  'ext_upper',
  'name_slug',
  'first_letter',
  'path',
  'parent',
  'artist',
  'album',
  'title',
  'genre',
  'track',
  'camera',
  'script_output',
  'clipboard_content'
]);

const baseName = (p: string) => p.slice(p.lastIndexOf('/') + 1);

interface ShellScript {
  /** The shell's name, as in "bash". */
  shell: string;
  /** Index of the script in the action's `args`. */
  at: number;
}

/** Where the "-c" script of a shell command line is, or null. */
export function findShellScript(program: string, args: readonly string[]): ShellScript | null {
  const argv = [program, ...args];
  let i = 0;
  while (i < argv.length) {
    const name = baseName(argv[i].trim());
    if (name === 'env') {
      i++;
      while (i < argv.length && (argv[i].startsWith('-') || argv[i].includes('='))) {
        i += ['-u', '-C', '--unset', '--chdir'].includes(argv[i]) ? 2 : 1;
      }
      continue;
    }
    if (name === 'busybox' || name === 'toybox') {
      i++;
      continue;
    }
    if (!SHELLS.has(name)) return null;
    let dashC = false;
    for (let j = i + 1; j < argv.length; j++) {
      const a = argv[j];
      if (a === '--') return dashC && j + 1 < argv.length ? { shell: name, at: j } : null;
      if (a === '--command') return j + 1 < argv.length ? { shell: name, at: j } : null;
      if (a.startsWith('--command=')) return null; // the script shares its word with the option: warned, not rewritten
      if (a.startsWith('--')) continue;
      if (a.length > 1 && (a[0] === '-' || a[0] === '+')) {
        if (a[0] === '-' && a.includes('c')) dashC = true;
        if (a.includes('o') || a.includes('O')) j++;
        continue;
      }
      return dashC ? { shell: name, at: j - 1 } : null;
    }
    return null;
  }
  return null;
}

function scriptText(action: RunScript): { text: string; shell: string; at: number } | null {
  const args = action.args ?? [];
  const found = findShellScript(action.program ?? '', args);
  if (found) return { text: args[found.at], ...found };
  // "fish --command=…" holds its script in the option's own word.
  const program = [action.program ?? '', ...args];
  const k = program.findIndex((a) => a.startsWith('--command='));
  if (k > 0 && SHELLS.has(baseName(program[0].trim()))) return { text: program[k].slice(10), shell: baseName(program[0].trim()), at: -1 };
  return null;
}

/** Whether a token's value comes from the file; `captureSpaces` are the rule's "capture as" names. */
function fromFile(token: string, captureSpaces: readonly string[]): boolean {
  const lower = token.toLowerCase();
  if (FROM_FILE.has(lower.split(':')[0])) return true;
  const dot = lower.indexOf('.');
  return dot > 0 && captureSpaces.some((s) => s.trim().toLowerCase() === lower.slice(0, dot));
}

/** The first token in the action's shell script that a file fills in, or null. */
export function shellScriptToken(action: ActionSpec, captureSpaces: readonly string[] = []): string | null {
  if (action.type !== 'RunScript') return null;
  const script = scriptText(action);
  if (!script) return null;
  for (const p of templatePieces(script.text)) {
    if (p.token === null) continue;
    const name = p.token.trim();
    if (name && fromFile(name, captureSpaces)) return name;
  }
  return null;
}

/**
 * The action in the safe form: each such token in the script becomes a
 * quoted positional parameter ("$1", "$2"…), and the tokens follow the script
 * as its arguments. Null when there is nothing to rewrite or the shell reads
 * its arguments differently (fish, csh: warned, not rewritten).
 */
export function safeShellForm(action: ActionSpec, captureSpaces: readonly string[] = []): ActionSpec | null {
  if (action.type !== 'RunScript' || !shellScriptToken(action, captureSpaces)) return null;
  const args = [...(action.args ?? [])];
  const found = findShellScript(action.program ?? '', args);
  if (!found || !POSIX.has(found.shell)) return null;
  // Words after the script are "$0", "$1"…: the new values follow them.
  const after = args.slice(found.at + 1);
  const added: string[] = after.length === 0 ? [found.shell] : [];
  const positions = new Map<string, number>();
  const param = (token: string) => {
    let n = positions.get(token);
    if (n === undefined) {
      n = after.length + added.length;
      positions.set(token, n);
      added.push(`{${token}}`);
    }
    return n > 9 ? `\${${n}}` : `$${n}`;
  };
  let out = '';
  let quote: '' | "'" | '"' = '';
  for (const p of templatePieces(args[found.at])) {
    const name = p.token?.trim() ?? '';
    if (p.token !== null && name && fromFile(name, captureSpaces)) {
      const ref = param(p.token);
      // Inside single quotes nothing expands: close them around the value.
      out += quote === '"' ? ref : quote === "'" ? `'"${ref}"'` : `"${ref}"`;
      continue;
    }
    for (let i = 0; i < p.text.length; i++) {
      const c = p.text[i];
      out += c;
      if (p.token !== null) continue;
      if (c === '\\' && quote !== "'" && i + 1 < p.text.length) out += p.text[++i];
      else if (c === "'" && quote !== '"') quote = quote === "'" ? '' : "'";
      else if (c === '"' && quote !== "'") quote = quote === '"' ? '' : '"';
    }
  }
  args[found.at] = out;
  args.splice(found.at + 1 + after.length, 0, ...added);
  return { ...action, args };
}
