// Where a Run action's command line holds code: a shell's "-c" script, an
// interpreter's "-c"/"-e", an awk, sed or expect program, a remote command
// of ssh or its ProxyCommand, the command that su -c, runuser -c, sg,
// script -c, flock -c, tmux, watch or parallel hand to a shell, also behind
// programs that start another one (nice, timeout, sudo, env -S, a
// terminal's -e…). The daemon reads command lines the same way
// (engine/action/shell_token.cpp).

const words = (list: string) => list.split(' ').filter((w) => w !== '');
const SHELLS = new Set(words('sh bash dash zsh fish ksh mksh ash yash rbash lksh oksh pdksh posh csh tcsh bash-static zsh-static ksh93'));
// Shells whose "-c" script reads its arguments as "$1", "$2"… with the word
// after the script as "$0": all but fish and the C shells.
const POSIX = new Set([...SHELLS].filter((s) => !['fish', 'csh', 'tcsh'].includes(s)));
// Programs that start the command after their own options, and those of
// their options that take the next word as a value.
const WRAPPERS: Record<string, { values: string[]; lead?: number; assignments?: boolean }> = {
  nice: { values: ['-n', '--adjustment'] },
  // The duration comes before the command.
  timeout: { values: ['-s', '--signal', '-k', '--kill-after'], lead: 1 },
  nohup: { values: [] },
  setsid: { values: [] },
  sudo: {
    values: words(
      '-u --user -g --group -C --close-from -D --chdir -p --prompt -r --role -t --type -U --other-user -T --command-timeout -R --chroot'
    ),
    assignments: true
  },
  doas: { values: ['-u', '-C'] },
  stdbuf: { values: ['-i', '--input', '-o', '--output', '-e', '--error'] },
  ionice: { values: ['-c', '--class', '-n', '--classdata'] },
  env: { values: ['-u', '--unset', '-C', '--chdir'], assignments: true }
};
const TERMINALS = new Set(
  words(
    'xterm uxterm urxvt rxvt st alacritty kitty foot konsole gnome-terminal xfce4-terminal mate-terminal lxterminal terminator ' +
      'tilix qterminal x-terminal-emulator wezterm sakura terminology kgx ptyxis'
  )
);
/**
 * Programs that read a word of their own as code. `code`: options whose next
 * word is the code, and `bundle` the letters that end a bundle of short
 * options doing the same ("-lne"); `joined`: options holding the code in
 * their own word ("--command=…"); `values`: other options that take the next
 * word as a value; `files`: options (or their starts) after which no word is
 * code (a program file, a module); `operand`: what the first word that is no
 * option is: the code itself (awk, sed), the end of the options (an
 * interpreter's script file) or a word to pass over (su's user name). sed's
 * script is code: its "e" command and "e" flag run a shell.
 */
const READERS = [
  // names | code | bundle | joined | values | files | operand, and "shell" where the code is a shell's
  'su runuser | --command --session-command | c | --command= --session-command= | | | pass shell',
  'script | --command | c | --command= | -E --echo -I --log-in -O --log-out -B --log-io -T --log-timing -m --logging-format -o --output-limit | | pass shell',
  'expect | -c | | | | -f | stop',
  'awk gawk mawk nawk original-awk | -e --source -- | | | -F -v -i -l -W --field-separator --assign --include --load | -f --file | code',
  'sed gsed | --expression -- | e | --expression= | -l --line-length | -f --file | code',
  'python pypy | | c | | -W -X -Q | -m | stop',
  'perl ruby | | eE | | -I -r -C | -m | stop',
  'node nodejs bun | --eval --print | ep | --eval= --print= | -r --require --import --loader --experimental-loader -C --conditions | -m | stop',
  'php | -r | | | -c -d -z | -m | stop',
  'lua | -e | | | -l | -m | stop',
  'R Rscript racket osascript scala groovy elixir | -e | | | | -m | stop',
  'julia | -e -E --eval --print | | | -J --sysimage -L --load | -m | stop',
  'guile gjs pwsh powershell | -c -Command -command | | | -L -l -I | -m | stop'
].map((line) => {
  const [names, code, bundle, joined, values, files, operand] = line.split('|').map((f) => words(f.trim()));
  return { names, code, bundle: bundle.join(''), joined, values, files, operand: operand[0], shell: operand[1] === 'shell' };
});
/** The reader of a program's name, also with a version after it ("python3.11"). */
const readerOf = (name: string) => READERS.find((r) => r.names.includes(name) || r.names.includes(name.replace(/[0-9.]+$/, '')));
const SSH_VALUES = new Set(words('-B -b -c -D -E -e -F -I -i -J -L -l -m -O -o -p -Q -R -S -W -w'));

/**
 * A program's name without its folder. Blanks, tabs and line breaks around
 * it are taken off: where a later program joins its words into a shell's
 * line, they only part the words, so "eval \n" is eval there.
 */
export const baseName = (p: string) => {
  const t = p.replace(/^[ \t\n]+|[ \t\n]+$/g, '');
  return t.slice(t.lastIndexOf('/') + 1);
};

/** Words of a command line as a shell would split it (quotes, backslashes, and a comment from a "#" that starts a word to the line's end). */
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
    if (c === '#' && word === null) {
      const end = text.indexOf('\n', i);
      i = (end < 0 ? text.length : end) - 1;
    } else if (c === "'" || c === '"') {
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

/** Code that is no whole word of the arguments, with no words after it. */
const codeText = (kind: Code['kind'], program: string, text: string): Code => ({ kind, program, text, at: null, posix: false, rest: [] });

/** Words joined by blanks as one shell script, as programs that hand their command to a shell join it. */
const joinedScript = (program: string, words: Word[]): Code | null =>
  words.length === 0 ? null : codeText('shell', program, words.map((w) => w.text).join(' '));

/** "-" then letters ending in one of `last` ("-lc" for "c"). */
const bundleEnding = (w: string, last: string) => /^-[A-Za-z]+$/.test(w) && last.includes(w[w.length - 1]);

const SSH_COMMANDS = new Set(['proxycommand', 'localcommand', 'knownhostscommand', 'remotecommand']);

/**
 * The command an ssh option runs ("ProxyCommand=nc %h 22", also with a blank
 * for the "="): its value is handed to a shell, here or on the remote side.
 */
function sshCommandOption(option: string): string | null {
  const m = /^([^= \t]*)[ \t]*(=?)[ \t]*([\s\S]*)$/.exec(option);
  if (!m || (m[2] === '' && !/[ \t]/.test(option)) || !SSH_COMMANDS.has(m[1].toLowerCase())) return null;
  return m[3];
}

/** The value of an "-o" option at words[j] ("-o X" or "-oX"), if it is one. */
function sshOptionAt(words: Word[], j: number): string | null {
  const w = words[j].text;
  if (w === '-o') return words[j + 1]?.text ?? null;
  return w.startsWith('-o') && w.length > 2 ? w.slice(2) : null;
}

/**
 * tmux commands that start a shell command, and which of their options take
 * the next word as a value. `oneScript`: the first word after the options is
 * the shell command, whatever follows; else one word is a shell command and
 * several are a command started as it stands.
 */
const TMUX_COMMANDS: { names: string[]; values: string; oneScript?: boolean }[] = [
  { names: ['new-session', 'new'], values: 'cefFnstxy' },
  { names: ['new-window', 'neww'], values: 'ceFnt' },
  { names: ['split-window', 'splitw'], values: 'ceFlpt' },
  { names: ['respawn-pane', 'respawnp'], values: 'cet' },
  { names: ['respawn-window', 'respawnw'], values: 'cet' },
  { names: ['display-popup', 'popup'], values: 'bcdehsStTwxy' },
  { names: ['run-shell', 'run'], values: 'cdt', oneScript: true },
  { names: ['if-shell', 'if'], values: 't', oneScript: true },
  { names: ['pipe-pane', 'pipep'], values: 't', oneScript: true }
];

/**
 * Programs that read some of their words as code, beyond shells and
 * interpreters, where they may stand behind a program no table knows
 * (xargs, find -exec…).
 */
const HANDS_TO_SHELL = new Set(['eval', 'su', 'runuser', 'sg', 'script', 'flock', 'tmux', 'expect', 'sudo']);

/** Where the code of a command line is, or null. */
export function findCode(program: string, args: readonly string[]): Code | null {
  let words: Word[] = [program, ...args].map((text, k) => ({ text, at: k === 0 ? null : k - 1 }));
  const split = (text: string): Word[] => splitWords(text).map((t) => ({ text: t, at: null }));
  let i = 0;
  while (i < words.length) {
    const name = baseName(words[i].text);
    const wrapper = WRAPPERS[name];
    if (wrapper) {
      // sudo -s, sudo -i: the command goes to a shell's -c.
      let shellMode = false;
      let j = i + 1;
      while (j < words.length) {
        const w = words[j].text;
        // -S, also after env's flags ("-iS"), or --split-string.
        const shortS = /^-[i0v]*S/.exec(w);
        if (name === 'env' && (shortS || w === '--split-string' || w.startsWith('--split-string='))) {
          // env splits the string into words of the command line.
          const separate = w === '--split-string' || (shortS !== null && shortS[0].length === w.length);
          const text = separate
            ? (words[j + 1]?.text ?? '')
            : w.startsWith('--')
              ? w.slice(w.indexOf('=') + 1)
              : w.slice(shortS![0].length);
          const taken = separate ? 2 : 1;
          words = [...words.slice(0, j), ...split(text), ...words.slice(j + taken)];
          continue;
        }
        if (w === '--') {
          j++;
          break;
        }
        if (w.length > 1 && w.startsWith('-')) {
          const takesValue = wrapper.values.includes(w);
          if (name === 'sudo' && !takesValue && (w === '--shell' || w === '--login' || (/^-[A-Za-z]+$/.test(w) && /[si]/.test(w))))
            shellMode = true;
          j += takesValue ? 2 : 1;
          continue;
        }
        if (wrapper.assignments && /^[A-Za-z_][A-Za-z0-9_]*=/.test(w)) {
          j++;
          continue;
        }
        break;
      }
      if (shellMode) return joinedScript(name, words.slice(j));
      i = j + (wrapper.lead ?? 0);
      continue;
    }
    if (name === 'busybox' || name === 'toybox') {
      i++;
      continue;
    }
    if (name === 'eval') return joinedScript(name, words.slice(i + 1));
    if (name === 'flock') {
      // flock [options] lock -c script | flock [options] lock command…
      let j = i + 1;
      for (; j < words.length; j++) {
        const w = words[j].text;
        if (w === '-c' || w === '--command') return j + 1 < words.length ? code('shell', name, words, j + 1) : null;
        if (!w.startsWith('-') || w === '-') break;
        if (['-w', '--timeout', '-E', '--conflict-exit-code'].includes(w)) j++;
      }
      j++; // the lock
      if (j < words.length && (words[j].text === '-c' || words[j].text === '--command'))
        return j + 1 < words.length ? code('shell', name, words, j + 1) : null;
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
      return joinedScript(name, words.slice(j));
    }
    if (name === 'parallel') {
      // GNU parallel joins the words of its command, up to the arguments
      // after ":::", into one line for a shell.
      let end = i + 1;
      while (end < words.length && !words[end].text.startsWith(':::')) end++;
      return joinedScript(name, words.slice(i + 1, end));
    }
    if (name === 'sg') {
      // sg [-] group [-c] command: the command goes to /bin/sh -c.
      let j = i + 1;
      if (words[j]?.text === '-') j++;
      j++; // the group
      if (words[j]?.text === '-c') j++;
      return j < words.length ? code('shell', name, words, j) : null;
    }
    if (name === 'tmux') {
      let j = i + 1;
      for (; j < words.length && words[j].text.length > 1 && words[j].text.startsWith('-'); j++) {
        const w = words[j].text;
        if (w === '--') {
          j++;
          break;
        }
        if (w === '-c') return j + 1 < words.length ? code('shell', name, words, j + 1) : null;
        if (['-f', '-L', '-S', '-T'].includes(w)) j++;
      }
      const command = j < words.length ? TMUX_COMMANDS.find((c) => c.names.includes(words[j].text)) : undefined;
      if (!command) return null;
      let k = j + 1;
      while (k < words.length && words[k].text.length > 1 && words[k].text.startsWith('-')) {
        const w = words[k].text;
        if (w === '--') {
          k++;
          break;
        }
        k += w.length === 2 && command.values.includes(w[1]) ? 2 : 1;
      }
      let end = k;
      while (end < words.length && words[end].text !== ';') end++;
      if (k >= end) return null;
      if (command.oneScript || end - k === 1) return code('shell', name, words, k);
      words = words.slice(0, end);
      i = k;
      continue;
    }
    if (name === 'ssh' || name === 'scp' || name === 'sftp') {
      const commandAt = (j: number) => {
        const option = sshOptionAt(words, j);
        return option === null ? null : sshCommandOption(option);
      };
      let j = i + 1;
      for (; j < words.length && words[j].text.startsWith('-'); j += SSH_VALUES.has(words[j].text) ? 2 : 1) {
        const command = commandAt(j);
        if (command !== null) return codeText('shell', name, command);
      }
      if (name !== 'ssh') {
        for (; j < words.length; j++) {
          const command = commandAt(j);
          if (command !== null) return codeText('shell', name, command);
        }
        return null;
      }
      // The words after the host are joined into the remote shell's script.
      return joinedScript(name, words.slice(j + 1));
    }
    const reader = readerOf(name);
    if (reader) {
      for (let j = i + 1; j < words.length; j++) {
        const w = words[j].text;
        if (reader.code.includes(w) || (reader.bundle !== '' && bundleEnding(w, reader.bundle)))
          return j + 1 < words.length ? code(reader.shell ? 'shell' : 'code', name, words, j + 1) : null;
        const joined = reader.joined.find((o) => w.startsWith(o));
        if (joined) return codeText(reader.shell ? 'shell' : 'code', name, w.slice(joined.length));
        if (reader.files.some((o) => w.startsWith(o))) return null;
        if (w.length > 1 && w.startsWith('-') && w !== '--') {
          if (reader.values.includes(w)) j++;
        } else if (reader.operand === 'code') return code('code', name, words, j);
        else if (reader.operand === 'stop') return null;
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
      if (a.startsWith('--command=')) return codeText('shell', name, a.slice(10));
      if (a === '--rcfile' || a === '--init-file') {
        j++;
        continue;
      }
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

/**
 * A shell, an interpreter that takes its program after -c or -e, or another
 * program that reads a word of its own as code.
 */
export const runsCode = (name: string) => SHELLS.has(name) || readerOf(name) !== undefined || HANDS_TO_SHELL.has(name);

/**
 * The code of a command line: where the program reads some of its words as
 * code, or a program further on does whatever stands before it (taskset,
 * xargs, find -exec, systemd-run…).
 */
export function inCommand<Found>(words: readonly string[], look: (words: string[]) => Found | null): Found | null {
  for (let k = 0; k < words.length; k++) {
    if (k > 0 && !runsCode(baseName(words[k]))) continue;
    const found = look(words.slice(k));
    if (found !== null) return found;
  }
  return null;
}
