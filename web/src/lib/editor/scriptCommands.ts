// Reading a shell script just far enough to know, for sure, that it hands
// what it expands ("$1", "$F", a file's value) to no reader of code. The
// daemon keeps the same rules (engine/action/shell_token.cpp).

// Programs that take every argument as data: none runs a word of its own as
// a command, evaluates it as a number, or reads it as a script, whatever the
// shell, whatever the value (even one that starts with "-" or "+"). Anything
// else (a shell, an interpreter, eval, source, trap, xargs, test, printf,
// let, declare, if, a function, an assignment…) is not known to be safe.
const DATA_PROGRAMS = new Set(
  (
    'basename bzip2 cat chmod cp date dirname du echo gunzip gzip head ln ls md5sum mkdir mv notify-send ' +
    'readlink realpath rm rmdir sha1sum sha256sum stat tail touch wc xz zstd'
  ).split(' ')
);

// Where a script hands a value to a reader of code without naming a
// program: here-strings and here-documents, process substitution,
// arithmetic, a "${…}" other than a name with a default or a pattern taken
// off (offsets, subscripts and "${!x}" are arithmetic or evaluate; so do
// zsh's flags), and a subscript after a "$name".
const CODE_SYNTAX =
  /<<|<\(|>\(|\(\(|\$\[|\$\{(?!([A-Za-z_][A-Za-z0-9_]*|[0-9]+|[@*#?])(\}|[%#]|:?[-=+?]))|\$([A-Za-z_][A-Za-z0-9_]*|[0-9@*])\[/;

// A "$" or a backquote that the shell takes as it stands (quoted with ' or
// \) is kept apart from those it expands.
const literal = (c: string) => (c === '$' ? '\x01' : c === '`' ? '\x02' : c);

/** A word of a simple command: its text as the shell reads it, and where it starts in the script. */
export interface ScriptWord {
  text: string;
  start: number;
}

/**
 * Where a value the file fills in ("\x03") stands: its quotes (null where no
 * parameter could take its place: after a backslash or a "$", inside
 * "$'…'"), and how many substitutions deep.
 */
export interface ValueMark {
  at: number;
  quote: '' | "'" | '"' | null;
  depth: number;
}

export interface ScriptReading {
  commands: ScriptWord[][];
  marks: ValueMark[];
  /** Whether the script holds a "$'…'", which shells read each their own way (bash ends it at a "'" no backslash escapes, dash has none). */
  ansiCQuote: boolean;
}

// The script, or a substitution in it, as far as it has been read.
interface Level {
  // The ")" or backquote that closes a substitution; '' for the script.
  stop: string;
  command: ScriptWord[];
  word: ScriptWord | null;
  quote: '' | "'" | '"' | '$';
  parens: number;
  // The next word is a redirection's target, no word of the command.
  target: boolean;
}

const newLevel = (stop: string): Level => ({ stop, command: [], word: null, quote: '', parens: 0, target: false });

/**
 * The simple commands of a shell script, each as its words, the commands of
 * "$(…)" and backquotes among them. Words are read as the shell reads them,
 * except that a "$" or backquote it would not expand is marked as such. A
 * redirection's target ("> log", "2>&1", "&>> all") is no word of its
 * command, and a comment (from a "#" that starts a word to the line's end)
 * holds none.
 */
export function readScript(text: string): ScriptReading {
  const out: ScriptReading = { commands: [], marks: [], ansiCQuote: false };
  let i = 0;
  let at = 0;
  // Substitutions are read on a stack of their own, not by recursion: a
  // script nested thousands deep (a rule is anyone's text) costs memory in
  // proportion to its length, never the page's call stack.
  const levels: Level[] = [newLevel('')];
  const add = (l: Level, c: string, escaped = false) => {
    l.word = l.word ?? { text: '', start: at };
    l.word.text += c;
    if (c !== '\x03') return;
    const mark = escaped ? at + 1 : at;
    const after = text[mark - 1];
    const bare = l.quote === '' || l.quote === '"';
    const quote = escaped || l.quote === '$' || (bare && (after === '$' || after === '\\')) ? null : l.quote;
    out.marks.push({ at: mark, quote, depth: levels.length - 1 });
  };
  const endWord = (l: Level) => {
    if (l.word !== null && !l.target) l.command.push(l.word);
    if (l.word !== null) l.target = false;
    l.word = null;
  };
  const endCommand = (l: Level) => {
    endWord(l);
    l.target = false;
    if (l.command.length > 0) out.commands.push(l.command);
    l.command = [];
  };
  // What follows "<", ">" or "&>" of a redirection ("<&", ">>", ">|", "<>", ">&2"…), up to its target.
  const redirection = (l: Level, c: string) => {
    endWord(l);
    if (text[i] === '&' || text[i] === c || (c === '>' && text[i] === '|') || (c === '<' && text[i] === '>')) i++;
    l.target = true;
  };
  // Reads on at one level until a substitution opens in it (the character
  // that will close that one) or the level ends ('').
  const readLevel = (l: Level): string => {
    while (i < text.length) {
      at = i;
      const c = text[i];
      if (l.quote === "'" || l.quote === '$') {
        // Inside "$'…'" a backslash escapes the next character.
        if (l.quote === '$' && c === '\\' && i + 1 < text.length) {
          add(l, literal(text[i + 1]), true);
          i += 2;
          continue;
        }
        if (c === "'") l.quote = '';
        else add(l, literal(c));
        i++;
        continue;
      }
      if (c === '\\' && i + 1 < text.length) {
        const next = text[i + 1];
        if (l.quote === '' || '"\\$`\n'.includes(next)) {
          if (next !== '\n') add(l, literal(next), true);
          i += 2;
        } else {
          add(l, c);
          i++;
        }
        continue;
      }
      if (l.quote === '' && c === '$' && text[i + 1] === "'") {
        out.ansiCQuote = true;
        l.quote = '$';
        l.word = l.word ?? { text: '', start: at };
        i += 2;
        continue;
      }
      if (c === '$' && text[i + 1] === '(') {
        add(l, '$');
        i += 2;
        return ')';
      }
      if (c === '`') {
        i++;
        if (l.stop === '`' && l.quote === '') return '';
        add(l, '`');
        return '`';
      }
      i++;
      if (l.quote === '"') {
        if (c === '"') l.quote = '';
        else add(l, c);
      } else if (c === "'" || c === '"') {
        l.quote = c;
        l.word = l.word ?? { text: '', start: at };
      } else if (c === '#' && l.word === null) {
        // A comment, to the line's end.
        const end = text.indexOf('\n', i);
        for (; i < (end < 0 ? text.length : end); i++)
          if (text[i] === '\x03') out.marks.push({ at: i, quote: '', depth: levels.length - 1 });
      } else if (c === ' ' || c === '\t') {
        endWord(l);
      } else if (c === '<' || c === '>') {
        redirection(l, c);
      } else if (c === '&' && text[i] === '>') {
        i++;
        redirection(l, '>');
      } else if (c === ')' && l.stop === ')' && l.parens === 0) {
        return '';
      } else if (';&|\n()'.includes(c)) {
        l.parens += c === '(' ? 1 : c === ')' && l.parens > 0 ? -1 : 0;
        endCommand(l);
      } else {
        add(l, c);
      }
    }
    return '';
  };
  while (levels.length > 0) {
    const stop = readLevel(levels[levels.length - 1]);
    if (stop !== '') {
      levels.push(newLevel(stop));
      continue;
    }
    endCommand(levels.pop()!);
  }
  return out;
}

/**
 * The simple commands of a shell script, each as its words (see readScript).
 */
export const scriptCommands = (text: string): string[][] => readScript(text).commands.map((command) => command.map((w) => w.text));

/**
 * Whether a POSIX shell's script surely hands its parameters to no reader of
 * code: every command of it is one of the programs that take their arguments
 * as data, and it holds none of the syntax that reads a value as code, nor a
 * "$'…'", which shells read each their own way.
 * `text` is the script with each value the file fills in as "\x03".
 */
export function takesOnlyData(text: string): boolean {
  if (CODE_SYNTAX.test(text)) return false;
  const script = readScript(text);
  return !script.ansiCQuote && script.commands.every((command) => DATA_PROGRAMS.has(command[0].text));
}
