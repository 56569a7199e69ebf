// The editor's fix for a Run action that hands a value filled in from the
// file to a shell script (see shellTokens.ts): the safe form passes each
// value as an argument of the script instead:
//   sh -c 'echo arrived: "$1" >> log' sh {name}
// offered only where the script then surely hands "$1" to no reader of code
// (every command of it a program that takes its arguments as data: see
// scriptCommands.ts), and never inside a command substitution, where "$1"
// stands unquoted again.
import type { ActionSpec } from '../types/records';
import { findCode } from './commandCode';
import { filePieces, firstToken, shellTokenWarning } from './shellTokens';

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
  let out = '';
  // The quoting of each level: the script itself, then every command
  // substitution ("$(", backquotes) open around the place.
  const levels: { quote: '' | "'" | '"'; tick: boolean; parens: number }[] = [{ quote: '', tick: false, parens: 0 }];
  for (const p of filePieces(args[found.at], captureSpaces)) {
    if (p.token !== null) {
      // "$1" inside a substitution is unquoted again: no rewrite there.
      if (levels.length > 1) return null;
      const ref = param(p.token);
      const quote = levels[0].quote;
      // Inside single quotes nothing expands: close them around the value.
      out += quote === '"' ? ref : quote === "'" ? `'"${ref}"'` : `"${ref}"`;
      continue;
    }
    const t = p.text;
    for (let i = 0; i < t.length; i++) {
      const c = t[i];
      const level = levels[levels.length - 1];
      out += c;
      if (level.quote === "'") {
        if (c === "'") level.quote = '';
        continue;
      }
      if (c === '\\' && i + 1 < t.length) {
        out += t[++i];
        continue;
      }
      if (c === '$' && t[i + 1] === '(') {
        out += t[++i];
        levels.push({ quote: '', tick: false, parens: 0 });
      } else if (c === '`') {
        if (level.tick && level.quote === '') levels.pop();
        else levels.push({ quote: '', tick: true, parens: 0 });
      } else if (c === '"') {
        level.quote = level.quote === '"' ? '' : '"';
      } else if (level.quote === '' && c === "'") {
        level.quote = "'";
      } else if (level.quote === '' && c === '(') {
        level.parens++;
      } else if (level.quote === '' && c === ')' && levels.length > 1 && !level.tick) {
        if (level.parens > 0) level.parens--;
        else levels.pop();
      }
    }
  }
  args[found.at] = out;
  args.splice(found.at + 1 + after.length, 0, ...added);
  const safe: ActionSpec = { ...action, args };
  // Offered only where it ends every warning.
  return shellTokenWarning(safe, captureSpaces) === null ? safe : null;
}
