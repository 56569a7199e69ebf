// The editor's fix for a Run action that hands a value filled in from the
// file to a shell script (see shellTokens.ts): the safe form passes each
// value as an argument of the script instead:
//   sh -c 'echo arrived: "$1" >> log' sh {name}
// offered only where the script then surely hands "$1" to no reader of code
// (every command of it a program that takes its arguments as data: see
// scriptCommands.ts), and never inside a command substitution, where "$1"
// stands unquoted again. Its programs' options end ("--") before a value
// that may start with "-".
import type { ActionSpec } from '../types/records';
import { findCode } from './commandCode';
import { readScript, type ScriptWord } from './scriptCommands';
import { filePieces, firstToken, shellTokenWarning } from './shellTokens';

/**
 * The programs of the list that end their options at "--" (echo takes it as
 * a word to print), each with those of its options that take the next word
 * as their value.
 */
const OPTION_VALUES: Record<string, string[]> = Object.fromEntries(
  [
    'basename: -s --suffix',
    'bzip2 cat dirname md5sum readlink rm rmdir sha1sum sha256sum:',
    'chmod: --reference',
    'cp: -S --suffix -t --target-directory --no-preserve --sparse',
    'date: -d --date -f --file -r --reference -s --set --rfc-3339',
    'du: -B --block-size -d --max-depth -t --threshold -X --exclude-from --exclude --files0-from --time-style',
    'gzip gunzip: -S --suffix',
    'head: -c --bytes -n --lines',
    'ln mv: -S --suffix -t --target-directory',
    'ls: -I --ignore -T --tabsize -w --width --block-size --format --hide --indicator-style --quoting-style --sort --time --time-style',
    'mkdir: -m --mode',
    'notify-send: -u --urgency -t --expire-time -a --app-name -i --icon -c --category -h --hint -r --replace-id -A --action',
    'realpath: --relative-to --relative-base',
    'stat: -c --format --printf',
    'tail: -c --bytes -n --lines -s --sleep-interval --pid --max-unchanged-stats',
    'touch: -d --date -r --reference -t --time',
    'wc: --files0-from',
    'xz: -S --suffix -F --format -C --check -T --threads -M --memlimit --memlimit-compress --memlimit-decompress --block-size --block-list --filters',
    'zstd: -o -D --filelist --output-dir-flat --output-dir-mirror --patch-from --trace'
  ].flatMap((line) => {
    const [names, values] = line.split(':');
    const list = values.split(' ').filter((v) => v !== '');
    return names.split(' ').map((name) => [name, list]);
  })
);

/** Whether an option takes the next word as its value ("-t", "-vt", "--target" for "--target-directory"). */
function takesValue(option: string, values: string[]): boolean {
  if (option.startsWith('--')) return !option.includes('=') && values.some((v) => v.startsWith('--') && v.startsWith(option));
  for (let k = 1; k < option.length; k++) if (values.includes(`-${option[k]}`)) return k === option.length - 1;
  return false;
}

/**
 * Where "--" goes in a command so that a value starting with "-" (a file
 * named "-t.") is no option: before its first word after the options, when
 * a word from there on starts with an expansion. Undefined: nothing to add
 * (no such word, "--" there already, a program that takes no "--"); null: a
 * word from there on is an option of its own, which "--" would make a file.
 */
function endOfOptions(command: ScriptWord[]): number | null | undefined {
  const values = OPTION_VALUES[command[0].text];
  if (values === undefined) return undefined;
  const option = (w: string) => w.length > 1 && w.startsWith('-');
  let j = 1;
  while (j < command.length && option(command[j].text) && command[j].text !== '--') j += takesValue(command[j].text, values) ? 2 : 1;
  if (j >= command.length || command[j].text === '--') return undefined;
  const operands = command.slice(j).map((w) => w.text);
  if (!operands.some((w) => ['\x03', '$', '`'].includes(w[0]))) return undefined;
  return operands.some(option) ? null : command[j].start;
}

/**
 * The action in the safe form: each such token in the script becomes a
 * quoted positional parameter ("$1", "$2"…), and the tokens follow the script
 * as its arguments. Null when there is nothing to rewrite, or when a rewrite
 * would not make it safe: a shell that reads its arguments differently (fish,
 * csh), a script that is not a word of its own (env -S, a terminal's command
 * string), one not known to take "$1" as data only, or a token inside a
 * command substitution.
 */
export function safeShellForm(action: ActionSpec, captureSpaces: readonly string[] = []): ActionSpec | null {
  if (action.type !== 'RunScript' || shellTokenWarning(action, captureSpaces)?.kind !== 'script') return null;
  const args = [...(action.args ?? [])];
  const found = findCode(action.program ?? '', args);
  if (!found || found.at === null || !found.posix) return null;
  if (!firstToken(found.text, captureSpaces)) return null;
  // Words after the script are "$0", "$1"…: the new values follow them.
  const after = found.rest;
  const added: string[] = after.length === 0 ? [found.program] : [];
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
  const pieces = filePieces(args[found.at], captureSpaces);
  // The script with each value as "\x03", read as the shell reads it.
  if (pieces.some((p) => p.token === null && p.text.includes('\x03'))) return null;
  const marked = pieces.map((p) => (p.token === null ? p.text : '\x03')).join('');
  const tokens = pieces.filter((p) => p.token !== null).map((p) => p.token!);
  const script = readScript(marked);
  const marks = [...script.marks].sort((a, b) => a.at - b.at);
  // "$1" inside a substitution is unquoted again; after a backslash or a
  // "$", or inside "$'…'", no parameter can take the value's place.
  if (marks.length !== tokens.length || marks.some((m) => m.depth > 0 || m.quote === null)) return null;
  const ends = new Set<number>();
  for (const command of script.commands) {
    const at = endOfOptions(command);
    if (at === null) return null;
    if (at !== undefined) ends.add(at);
  }
  let out = '';
  let k = 0;
  for (let i = 0; i < marked.length; i++) {
    if (ends.has(i)) out += '-- ';
    if (marked[i] !== '\x03') {
      out += marked[i];
      continue;
    }
    const ref = param(tokens[k]);
    const quote = marks[k++].quote;
    // Inside single quotes nothing expands: close them around the value.
    out += quote === '"' ? ref : quote === "'" ? `'"${ref}"'` : `"${ref}"`;
  }
  args[found.at] = out;
  args.splice(found.at + 1 + after.length, 0, ...added);
  const safe: ActionSpec = { ...action, args };
  // Offered only where it ends every warning.
  return shellTokenWarning(safe, captureSpaces) === null ? safe : null;
}
