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

/**
 * The simple commands of a shell script, each as its words, the commands of
 * "$(…)" and backquotes among them. Words are read as the shell reads them,
 * except that a "$" or backquote it would not expand is marked as such.
 */
export function scriptCommands(text: string): string[][] {
  const commands: string[][] = [];
  let i = 0;
  // Reads commands up to `stop`: the ")" or backquote that closes a
  // substitution, or the end of the text.
  const read = (stop: string) => {
    let command: string[] = [];
    let word: string | null = null;
    let quote = '';
    let parens = 0;
    const add = (c: string) => {
      word = (word ?? '') + c;
    };
    const endWord = () => {
      if (word !== null) command.push(word);
      word = null;
    };
    const endCommand = () => {
      endWord();
      if (command.length > 0) commands.push(command);
      command = [];
    };
    while (i < text.length) {
      const c = text[i];
      if (quote === "'") {
        if (c === "'") quote = '';
        else add(literal(c));
        i++;
        continue;
      }
      if (c === '\\' && i + 1 < text.length) {
        const next = text[i + 1];
        if (quote === '' || '"\\$`\n'.includes(next)) {
          if (next !== '\n') add(literal(next));
          i += 2;
        } else {
          add(c);
          i++;
        }
        continue;
      }
      if (c === '$' && text[i + 1] === '(') {
        add('$');
        i += 2;
        read(')');
        continue;
      }
      if (c === '`') {
        i++;
        if (stop === '`' && quote === '') break;
        add('`');
        read('`');
        continue;
      }
      i++;
      if (quote === '"') {
        if (c === '"') quote = '';
        else add(c);
      } else if (c === "'" || c === '"') {
        quote = c;
        word = word ?? '';
      } else if (c === ' ' || c === '\t') {
        endWord();
      } else if (c === '<' || c === '>') {
        endWord();
        // ">&2", ">|": still one redirection.
        if (text[i] === '&' || (c === '>' && text[i] === '|')) i++;
      } else if (c === ')' && stop === ')' && parens === 0) {
        break;
      } else if (';&|\n()'.includes(c)) {
        parens += c === '(' ? 1 : c === ')' && parens > 0 ? -1 : 0;
        endCommand();
      } else {
        add(c);
      }
    }
    endCommand();
  };
  read('');
  return commands;
}

/**
 * Whether a POSIX shell's script surely hands its parameters to no reader of
 * code: every command of it is one of the programs that take their arguments
 * as data, and it holds none of the syntax that reads a value as code.
 * `text` is the script with each value the file fills in as "\x03".
 */
export const takesOnlyData = (text: string): boolean =>
  !CODE_SYNTAX.test(text) && scriptCommands(text).every((command) => DATA_PROGRAMS.has(command[0]));
