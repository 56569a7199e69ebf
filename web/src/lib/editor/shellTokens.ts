// A Run action whose program reads a text as code (a shell's "-c" script, an
// interpreter's "-c"/"-e", an awk program, a remote command of ssh, the
// command watch or parallel hand to a shell) runs whatever that text says.
// When a token filled in from the file ({name}, {path}, a capture of the
// name…) sits inside that text, a file named "a;rm x" runs as a command.
// The same holds behind programs that start another one (nice, timeout,
// sudo, env -S, a terminal's -e…), and wherever a shell or an interpreter
// with its script comes later in the words (taskset, xargs, find -exec…).
// Programs that hand a word to a shell are more than any table knows
// (tmux, ssh's ProxyCommand, su -c, script -c…): any argument in which such
// a token shares its word with shell syntax counts too, whatever the program.
// Pure functions over the action; the checks and the editor's fix
// (shellScript.ts) use them. The daemon warns by the same rules
// (engine/action/shell_token.cpp); both pass the cases of
// tests/fixtures/shell_tokens.json.
import type { ActionSpec } from '../types/records';
import { templatePieces, type TemplatePiece } from './templates';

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
  'tcsh',
  'bash-static',
  'zsh-static',
  'ksh93'
]);
// Shells whose "-c" script reads its arguments as "$1", "$2"… with the word
// after the script as "$0": all but fish and the C shells.
const POSIX = new Set([...SHELLS].filter((s) => !['fish', 'csh', 'tcsh'].includes(s)));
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
// Programs that start the command after their own options, and those of
// their options that take the next word as a value.
const WRAPPERS: Record<string, { values: string[]; lead?: number; assignments?: boolean }> = {
  nice: { values: ['-n', '--adjustment'] },
  // The duration comes before the command.
  timeout: { values: ['-s', '--signal', '-k', '--kill-after'], lead: 1 },
  nohup: { values: [] },
  setsid: { values: [] },
  sudo: {
    values: ['-u', '--user', '-g', '--group', '-C', '--close-from', '-D', '--chdir', '-p', '--prompt', '-r', '--role'].concat([
      '-t',
      '--type',
      '-U',
      '--other-user',
      '-T',
      '--command-timeout',
      '-R',
      '--chroot'
    ]),
    assignments: true
  },
  doas: { values: ['-u', '-C'] },
  stdbuf: { values: ['-i', '--input', '-o', '--output', '-e', '--error'] },
  ionice: { values: ['-c', '--class', '-n', '--classdata'] },
  env: { values: ['-u', '--unset', '-C', '--chdir'], assignments: true }
};
const TERMINALS = new Set([
  'xterm',
  'uxterm',
  'urxvt',
  'rxvt',
  'st',
  'alacritty',
  'kitty',
  'foot',
  'konsole',
  'gnome-terminal',
  'xfce4-terminal',
  'mate-terminal',
  'lxterminal',
  'terminator',
  'tilix',
  'qterminal',
  'x-terminal-emulator',
  'wezterm',
  'sakura',
  'terminology',
  'kgx',
  'ptyxis'
]);
// Interpreters and the options whose value (the next word) is code.
const INTERPRETERS: [RegExp, RegExp][] = [
  [/^(python|pypy)[0-9.]*$/, /^-[A-Za-z]*c$/],
  [/^(perl|ruby)[0-9.]*$/, /^-[A-Za-z]*[eE]$/],
  [/^(node|nodejs)$/, /^(-[A-Za-z]*[ep]|--eval|--print)$/],
  [/^php[0-9.]*$/, /^-r$/],
  [/^lua[0-9.]*$/, /^-e$/]
];
const AWKS = new Set(['awk', 'gawk', 'mawk', 'nawk', 'original-awk']);
const SSH_VALUES = new Set([
  '-B',
  '-b',
  '-c',
  '-D',
  '-E',
  '-e',
  '-F',
  '-I',
  '-i',
  '-J',
  '-L',
  '-l',
  '-m',
  '-O',
  '-o',
  '-p',
  '-Q',
  '-R',
  '-S',
  '-W',
  '-w'
]);

const baseName = (p: string) => {
  const t = p.trim();
  return t.slice(t.lastIndexOf('/') + 1);
};

/** Words of a command line as a shell would split it (quotes and backslashes). */
export function splitWords(text: string): string[] {
  const out: string[] = [];
  let word: string | null = null;
  let quote = '';
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quote === "'") {
      if (c === "'") quote = '';
      else word += c;
      continue;
    }
    if (c === '\\' && i + 1 < text.length && (quote === '' || '"\\$`'.includes(text[i + 1]))) {
      word = (word ?? '') + text[++i];
      continue;
    }
    if (quote === '"') {
      if (c === '"') quote = '';
      else word += c;
      continue;
    }
    if (c === "'" || c === '"') {
      quote = c;
      word = word ?? '';
    } else if (c === ' ' || c === '\t' || c === '\n') {
      if (word !== null) out.push(word);
      word = null;
    } else {
      word = (word ?? '') + c;
    }
  }
  if (word !== null) out.push(word);
  return out;
}

/** Where a command line holds code. */
export interface Code {
  /** "shell": a shell script; "code": another language's program. */
  kind: 'shell' | 'code';
  /** The program's name, as in "bash". */
  program: string;
  text: string;
  /** Index of the code in the action's `args` when it is a whole word of them, else null. */
  at: number | null;
  /** Whether the words after the code are the script's "$0", "$1"… */
  posix: boolean;
  /** The words after the code. */
  rest: string[];
}

type Word = { text: string; at: number | null };

const code = (kind: Code['kind'], program: string, words: Word[], k: number, posix = false): Code => ({
  kind,
  program,
  text: words[k].text,
  at: words[k].at,
  posix,
  rest: words.slice(k + 1).map((w) => w.text)
});

/** Words joined by blanks as one shell script, as programs that hand their command to a shell join it. */
const joinedScript = (program: string, words: Word[]): Code | null =>
  words.length === 0 ? null : { kind: 'shell', program, text: words.map((w) => w.text).join(' '), at: null, posix: false, rest: [] };

/** Where the code of a command line is, or null. */
export function findCode(program: string, args: readonly string[]): Code | null {
  let words: Word[] = [program, ...args].map((text, k) => ({ text, at: k === 0 ? null : k - 1 }));
  const split = (text: string): Word[] => splitWords(text).map((t) => ({ text: t, at: null }));
  let i = 0;
  while (i < words.length) {
    const name = baseName(words[i].text);
    const wrapper = WRAPPERS[name];
    if (wrapper) {
      let j = i + 1;
      while (j < words.length) {
        const w = words[j].text;
        if (
          name === 'env' &&
          (w === '-S' || w === '--split-string' || w.startsWith('--split-string=') || (w.startsWith('-S') && w.length > 2))
        ) {
          // env splits the string into words of the command line.
          const eq = w.indexOf('=');
          const text =
            w === '-S' || w === '--split-string' ? (words[j + 1]?.text ?? '') : w.startsWith('--') ? w.slice(eq + 1) : w.slice(2);
          const taken = w === '-S' || w === '--split-string' ? 2 : 1;
          words = [...words.slice(0, j), ...split(text), ...words.slice(j + taken)];
          continue;
        }
        if (w === '--') {
          j++;
          break;
        }
        if (w.length > 1 && w.startsWith('-')) {
          j += wrapper.values.includes(w) ? 2 : 1;
          continue;
        }
        if (wrapper.assignments && /^[A-Za-z_][A-Za-z0-9_]*=/.test(w)) {
          j++;
          continue;
        }
        break;
      }
      i = j + (wrapper.lead ?? 0);
      continue;
    }
    if (name === 'busybox' || name === 'toybox') {
      i++;
      continue;
    }
    if (name === 'flock') {
      // flock [options] lock -c script | flock [options] lock command…
      let j = i + 1;
      for (; j < words.length; j++) {
        const w = words[j].text;
        if (w === '-c' || w === '--command') return j + 1 < words.length ? code('shell', 'sh', words, j + 1) : null;
        if (!w.startsWith('-') || w === '-') break;
        if (['-w', '--timeout', '-E', '--conflict-exit-code'].includes(w)) j++;
      }
      j++; // the lock
      if (j < words.length && (words[j].text === '-c' || words[j].text === '--command'))
        return j + 1 < words.length ? code('shell', 'sh', words, j + 1) : null;
      i = j;
      continue;
    }
    if (TERMINALS.has(name)) {
      let j = i + 1;
      while (j < words.length && !['-e', '-x', '--execute', '--command', '--'].includes(words[j].text)) {
        const w = words[j].text;
        if (w.startsWith('--command=') || w.startsWith('--execute=')) break;
        j++;
      }
      if (j >= words.length) return null;
      const w = words[j].text;
      const eq = w.indexOf('=');
      // The command as one string is split into words, as the terminal does.
      if (eq > 0 && w.startsWith('--')) words = [...words.slice(0, j), ...split(w.slice(eq + 1)), ...words.slice(j + 1)];
      else {
        if (j + 2 === words.length && /\s/.test(words[j + 1].text)) words = [...words.slice(0, j + 1), ...split(words[j + 1].text)];
        j++;
      }
      i = j;
      continue;
    }
    if (name === 'watch') {
      // watch hands its command, the words joined by blanks, to "sh -c";
      // with -x it starts the command itself.
      let exec = false;
      let j = i + 1;
      while (j < words.length && words[j].text.length > 1 && words[j].text.startsWith('-')) {
        const w = words[j].text;
        if (w === '--') {
          j++;
          break;
        }
        if (w === '--exec' || (w[1] !== '-' && w.includes('x'))) exec = true;
        j += ['-n', '--interval', '-q', '--equexit'].includes(w) ? 2 : 1;
      }
      if (exec) {
        i = j;
        continue;
      }
      return joinedScript('watch', words.slice(j));
    }
    if (name === 'parallel') {
      // GNU parallel joins the words of its command, up to the arguments
      // after ":::", into one line for a shell.
      let end = i + 1;
      while (end < words.length && !words[end].text.startsWith(':::')) end++;
      return joinedScript('parallel', words.slice(i + 1, end));
    }
    if (name === 'su') {
      for (let j = i + 1; j < words.length; j++) {
        const w = words[j].text;
        if (w === '-c' || w === '--command' || w === '--session-command')
          return j + 1 < words.length ? code('shell', 'su', words, j + 1) : null;
        if (w.startsWith('--command=')) return code('shell', 'su', [...words.slice(0, j), { text: w.slice(10), at: null }], j);
      }
      return null;
    }
    if (name === 'ssh') {
      let j = i + 1;
      while (j < words.length && words[j].text.startsWith('-')) j += SSH_VALUES.has(words[j].text) ? 2 : 1;
      // The words after the host are joined into the remote shell's script.
      if (j + 1 >= words.length) return null;
      const rest = words.slice(j + 1).map((w) => w.text);
      return { kind: 'shell', program: 'ssh', text: rest.join(' '), at: null, posix: false, rest: [] };
    }
    if (AWKS.has(name)) {
      for (let j = i + 1; j < words.length; j++) {
        const w = words[j].text;
        if (w === '-f' || w === '--file' || w.startsWith('--file=') || (w.startsWith('-f') && w !== '-f')) return null;
        if (w === '-e' || w === '--source') return j + 1 < words.length ? code('code', name, words, j + 1) : null;
        if (w === '--') return j + 1 < words.length ? code('code', name, words, j + 1) : null;
        if (w.length > 1 && w.startsWith('-')) {
          if (['-F', '-v', '-i', '-l', '-W', '--field-separator', '--assign', '--include', '--load'].includes(w)) j++;
          continue;
        }
        return code('code', name, words, j);
      }
      return null;
    }
    const interpreter = INTERPRETERS.find(([names]) => names.test(name));
    if (interpreter) {
      for (let j = i + 1; j < words.length; j++) {
        const w = words[j].text;
        if (interpreter[1].test(w)) return j + 1 < words.length ? code('code', name, words, j + 1) : null;
        if (/^--(eval|print)=/.test(w) && name.startsWith('node'))
          return code('code', name, [...words.slice(0, j), { text: w.slice(w.indexOf('=') + 1), at: null }], j);
        if (!w.startsWith('-') || w === '-' || w === '-m' || w === '--') return null;
      }
      return null;
    }
    if (!SHELLS.has(name)) return null;
    let dashC = false;
    for (let j = i + 1; j < words.length; j++) {
      const a = words[j].text;
      if (a === '--') return dashC && j + 1 < words.length ? code('shell', name, words, j + 1, POSIX.has(name)) : null;
      if (a === '--command') return j + 1 < words.length ? code('shell', name, words, j + 1) : null;
      // The script shares its word with the option: warned, not rewritten.
      if (a.startsWith('--command=')) return code('shell', name, [...words.slice(0, j), { text: a.slice(10), at: null }], j);
      if (a.startsWith('--')) continue;
      if (a.length > 1 && (a[0] === '-' || a[0] === '+')) {
        if (a[0] === '-' && a.includes('c')) dashC = true;
        // "-o name" takes the next word as its value.
        if (a.includes('o') || a.includes('O')) j++;
        continue;
      }
      // The first word that is no option: the script with "-c", else a script file.
      return dashC ? code('shell', name, words, j, POSIX.has(name)) : null;
    }
    return null;
  }
  return null;
}

/** Whether a token's value comes from the file; `captureSpaces` are the rule's "capture as" names. */
function fromFile(token: string, captureSpaces: readonly string[]): boolean {
  const lower = token.trim().toLowerCase();
  if (FROM_FILE.has(lower.split(':')[0])) return true;
  const dot = lower.indexOf('.');
  return dot > 0 && captureSpaces.some((s) => s.trim().toLowerCase() === lower.slice(0, dot));
}

/** The pieces of a text as the daemon fills it in: tokens are the file's own. */
export const filePieces = (text: string, captureSpaces: readonly string[]): TemplatePiece[] =>
  templatePieces(text, (inner) => fromFile(inner, captureSpaces));

export const firstToken = (text: string, captureSpaces: readonly string[]) =>
  filePieces(text, captureSpaces)
    .find((p) => p.token !== null)
    ?.token?.trim() ?? null;

/** Whether a shell script reads its arguments as code again: eval, ssh, su -c, a nested -c. */
export function reparses(script: string): boolean {
  const words = script.split(/[\s;&|()`'"<>]+/).filter((w) => w !== '');
  return words.some(
    (w, k) =>
      w === 'eval' ||
      w === 'ssh' ||
      ((w === 'su' || SHELLS.has(baseName(w))) && words.slice(k + 1).some((v) => v === '--command' || /^-[A-Za-z]*c[A-Za-z]*$/.test(v)))
  );
}

/**
 * The first file token of a word that also holds shell syntax outside its
 * tokens: read by a shell, as many programs have it read, the whole word is
 * a command line in which a name like "a;rm x" runs. A word that is a token
 * alone is a plain argument.
 */
function tokenBesideSyntax(word: string, captureSpaces: readonly string[]): string | null {
  const pieces = filePieces(word, captureSpaces);
  const token = pieces.find((p) => p.token !== null)?.token?.trim() ?? null;
  const syntax = pieces.some((p) => p.token === null && /[ \t\n'";|&$`<>]/.test(p.text));
  return token !== null && syntax ? token : null;
}

/** The first file token of a command line's code, or one the code reads as code again. */
function tokenInCode(program: string, args: readonly string[], captureSpaces: readonly string[]): string | null {
  const found = findCode(program, args);
  if (!found) return null;
  const inside = firstToken(found.text, captureSpaces);
  if (inside) return inside;
  // The safe form, but the script reads "$1" as code again.
  if (found.kind !== 'shell' || !reparses(found.text)) return null;
  for (const w of found.rest) {
    const t = firstToken(w, captureSpaces);
    if (t) return t;
  }
  return null;
}

/** The first token that a file fills in where the action's program reads it as code, or null. */
export function shellScriptToken(action: ActionSpec, captureSpaces: readonly string[] = []): string | null {
  if (action.type !== 'RunScript') return null;
  const words = [action.program ?? '', ...(action.args ?? [])];
  const token = tokenInCode(words[0], words.slice(1), captureSpaces);
  if (token) return token;
  // Programs that start others are more than any table knows (taskset,
  // xargs, find -exec, systemd-run…): a shell or an interpreter further on,
  // with its script holding a token, is warned about whatever stands before it.
  for (let k = 1; k < words.length; k++) {
    const name = baseName(words[k]);
    if (!SHELLS.has(name) && !INTERPRETERS.some(([names]) => names.test(name))) continue;
    const later = tokenInCode(words[k], words.slice(k + 1), captureSpaces);
    if (later) return later;
  }
  // And programs that hand a word to a shell are more than any table knows
  // too (watch, tmux, parallel, ssh -o ProxyCommand=, env -iS…).
  for (const arg of words.slice(1)) {
    const token = tokenBesideSyntax(arg, captureSpaces);
    if (token) return token;
  }
  return null;
}
