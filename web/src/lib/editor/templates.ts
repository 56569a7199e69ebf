// Destination templates: the tokens a field offers, how a template text splits
// into tokens, the token menu's query and insertion, and the sample file name
// and captures the flow lines are traced with.
import type { ActionSpec, ConditionNode, Rule } from '../types/records';
import { groupOfToken } from '../helpers/fileTypes';
import { isGroup } from './model';

export interface Token {
  id: string;
  desc: string;
}

export const templateTokens: readonly Token[] = [
  { id: 'name', desc: 'file name (no extension)' },
  { id: 'ext', desc: 'extension' },
  { id: 'path', desc: 'full current file path' },
  { id: 'date', desc: 'YYYY-MM-DD' },
  { id: 'year', desc: 'YYYY' },
  { id: 'month', desc: 'MM' },
  { id: 'day', desc: 'DD' },
  { id: 'time', desc: 'HHMMSS' },
  { id: 'datetime', desc: 'date_time' },
  { id: 'artist', desc: 'audio artist' },
  { id: 'album', desc: 'audio album' },
  { id: 'title', desc: 'audio title' },
  { id: 'ext_upper', desc: 'EXTENSION (upper-case)' },
  { id: 'name_slug', desc: 'url-friendly-name' },
  { id: 'first_letter', desc: 'A–Z bucket of the name' },
  { id: 'parent', desc: 'parent folder name' },
  { id: 'size_kb', desc: 'size in KB' },
  { id: 'size_mb', desc: 'size in MB' },
  { id: 'size_human', desc: 'size, e.g. 1.4 MB' },
  { id: 'camera', desc: 'photo camera model' },
  { id: 'track', desc: 'audio track number' },
  { id: 'genre', desc: 'audio genre' },
  { id: 'username', desc: 'your OS user name' },
  { id: 'hostname', desc: 'this computer name' }
];

export const knownTokens: ReadonlySet<string> = new Set([...templateTokens.map((t) => t.id), 'seq', 'clipboard_content', 'network_state']);

function textNodes(tree: ConditionNode | undefined, out: Extract<ConditionNode, { type: 'Text' }>[] = []) {
  if (!tree) return out;
  if (isGroup(tree)) for (const n of tree.nodes) textNodes(n, out);
  else if (tree.type === 'Not') textNodes((tree as { node?: ConditionNode }).node, out);
  else if (tree.type === 'Text') out.push(tree);
  return out;
}

const capturing = (n: Extract<ConditionNode, { type: 'Text' }>) =>
  n.op === 'Matches' && (n.capture_as ?? '').trim() !== '' && n.value !== '';

/** Number of capturing groups of a pattern and the names of its named groups. */
function patternGroups(pattern: string): { count: number; names: string[] } {
  let count = 0;
  for (let i = 0; i < pattern.length; i++) {
    const c = pattern[i];
    if (c === '\\') {
      i++;
      continue;
    }
    if (c !== '(') continue;
    if (pattern[i + 1] !== '?') count++;
    else if (pattern[i + 2] === '<') {
      if (pattern[i + 3] !== '=' && pattern[i + 3] !== '!') count++;
    } else if ((pattern[i + 2] === 'P' && pattern[i + 3] === '<') || pattern[i + 2] === "'") count++;
  }
  const names: string[] = [];
  for (const m of pattern.matchAll(/\(\?P?<([A-Za-z_][A-Za-z0-9_]*)>/g)) names.push(m[1]);
  return { count, names };
}

export function captureTokens(tree: ConditionNode): Token[] {
  const out: Token[] = [];
  for (const n of textNodes(tree)) {
    if (!capturing(n)) continue;
    const ns = (n.capture_as ?? '').trim();
    const { count, names } = patternGroups(n.value);
    for (let i = 1; i <= count; i++) out.push({ id: `${ns}.${i}`, desc: 'capture group' });
    for (const name of names) out.push({ id: `${ns}.${name}`, desc: 'named capture group' });
  }
  return out;
}

export function scriptTokens(actions: ActionSpec[]): Token[] {
  return actions.some((a) => a.type === 'RunScript' && a.capture_output)
    ? [
        { id: 'script_output', desc: "the script's output" },
        { id: 'exit_code', desc: "the script's exit code" }
      ]
    : [];
}

/** The tokens a rule adds to every template field, after the common ones. */
export function ruleExtraTokens(rule: Rule): Token[] {
  const out: Token[] = [];
  if (rule.system_triggers.includes('OnClipboard')) out.push({ id: 'clipboard_content', desc: 'clipboard text' });
  if (rule.system_triggers.includes('OnNetworkChange')) out.push({ id: 'network_state', desc: 'online / offline' });
  out.push(...captureTokens(rule.condition), ...scriptTokens(rule.actions));
  return out;
}

export interface TemplatePiece {
  text: string;
  token: string | null;
}

/**
 * Splits a template into plain text and tokens (doubled braces are plain
 * text). With `isToken`, a "{" whose text up to the next "}" fails it is
 * plain text and the scan goes on with the next character, as the daemon
 * fills a text in: so "{print {name}}" holds {name}.
 */
export function templatePieces(text: string, isToken: (inner: string) => boolean = () => true): TemplatePiece[] {
  const out: TemplatePiece[] = [];
  let plain = '';
  let i = 0;
  // The next "}" after the "{" being tried, found once for all the "{"
  // before it: a text of many nested ones is read in linear time.
  let close = 0;
  while (i < text.length) {
    const two = text.slice(i, i + 2);
    if (two === '{{' || two === '}}') {
      plain += two;
      i += 2;
      continue;
    }
    if (text[i] === '{') {
      if (close <= i) {
        close = text.indexOf('}', i + 1);
        if (close < 0) close = text.length;
      }
      if (close < text.length && isToken(text.slice(i + 1, close))) {
        if (plain) out.push({ text: plain, token: null });
        plain = '';
        out.push({ text: text.slice(i, close + 1), token: text.slice(i + 1, close) });
        i = close + 1;
        continue;
      }
    }
    plain += text[i];
    i++;
  }
  if (plain) out.push({ text: plain, token: null });
  return out;
}

/** Token names of a text, trimmed, empty ones left out. */
export const tokenNames = (text: string): string[] =>
  templatePieces(text)
    .filter((p) => p.token !== null)
    .map((p) => p.token!.trim())
    .filter(Boolean);

/** The token menu's query for the text before the caret, or null when the menu is closed. */
export function tokenQuery(before: string, after: string): string | null {
  const open = before.lastIndexOf('{');
  if (open < 0 || open < before.lastIndexOf('}')) return null;
  if (before[open - 1] === '{') return null;
  const next = open + 1 < before.length ? before[open + 1] : after[0];
  if (next === '{') return null;
  return before.slice(open + 1).toLowerCase();
}

/** Inserts "{id}" for the token being typed before `caret`; gives the new text and caret. */
export function insertToken(text: string, caret: number, id: string): { text: string; caret: number } {
  const open = text.lastIndexOf('{', caret - 1);
  if (open < 0) return { text, caret };
  let end = caret;
  const close = text.indexOf('}', caret);
  const nextOpen = text.indexOf('{', caret);
  if (close >= 0 && (nextOpen < 0 || close < nextOpen)) end = close + 1;
  const token = `{${id}}`;
  return { text: text.slice(0, open) + token + text.slice(end), caret: open + token.length };
}

const groupSample: Record<string, string> = { images: 'png', audio: 'mp3', video: 'mp4', documents: 'pdf', archives: 'zip', code: 'ts' };

/** The sample file name the flow lines are traced on. */
export function sampleFileName(rule: Rule): string {
  const find = (n: ConditionNode): string | null => {
    if (n.type === 'FileType' && !n.negate) {
      for (const entry of n.any_of) {
        const g = groupOfToken(entry);
        if (g) return groupSample[g];
        const ext = entry.replace(/^\.+/, '').toLowerCase();
        if (ext) return ext;
      }
      return null;
    }
    if (isGroup(n)) {
      for (const c of n.nodes) {
        const r = find(c);
        if (r) return r;
      }
    }
    return null;
  };
  const ext = rule.condition ? find(rule.condition) : null;
  return `example.${ext ?? 'txt'}`;
}

/** A text that the pattern is likely to match; empty when the pattern cannot be read. */
export function regexSample(pattern: string): string {
  let i = 0;
  const fail = () => {
    throw new Error('unreadable');
  };
  // Reads alternatives up to the end or a closing parenthesis, emitting the first.
  const alternatives = (): string => {
    let first: string | null = null;
    let cur = '';
    while (i < pattern.length && pattern[i] !== ')') {
      if (pattern[i] === '|') {
        if (first === null) first = cur;
        cur = '';
        i++;
        continue;
      }
      cur += piece();
    }
    return first ?? cur;
  };
  const escape = (c: string): string => {
    switch (c) {
      case 'd':
        return '7';
      case 'w':
      case 'D':
      case 'S':
        return 'a';
      case 's':
        return ' ';
      case 'W':
        return '-';
      case 'n':
        return '\n';
      case 't':
        return '\t';
      case 'b':
      case 'B':
        return '';
      default:
        return c;
    }
  };
  const atom = (): string => {
    const c = pattern[i];
    if (c === '\\') {
      if (i + 1 >= pattern.length) fail();
      i += 2;
      return escape(pattern[i - 1]);
    }
    if (c === '(') {
      i++;
      let silent = false;
      if (pattern[i] === '?') {
        const rest = pattern.slice(i);
        if (rest.startsWith('?:')) i += 2;
        else if (rest.startsWith('?=') || rest.startsWith('?!')) {
          i += 2;
          silent = true;
        } else if (rest.startsWith('?<=') || rest.startsWith('?<!')) {
          i += 3;
          silent = true;
        } else if (rest.startsWith('?<') || rest.startsWith('?P<')) {
          const close = pattern.indexOf('>', i);
          if (close < 0) fail();
          i = close + 1;
        } else i += 1;
      }
      const inner = alternatives();
      if (pattern[i] !== ')') fail();
      i++;
      return silent ? '' : inner;
    }
    if (c === '[') {
      i++;
      let out: string | null = null;
      if (pattern[i] === '^') {
        out = 'a';
        i++;
      }
      while (i < pattern.length && pattern[i] !== ']') {
        let member: string;
        if (pattern[i] === '\\') {
          if (i + 1 >= pattern.length) fail();
          const e = pattern[i + 1];
          member = e === 'd' ? '7' : e === 'w' ? 'a' : e;
          i += 2;
        } else {
          member = pattern[i];
          i++;
        }
        if (out === null) out = member;
      }
      if (pattern[i] !== ']') fail();
      i++;
      return out ?? 'a';
    }
    i++;
    if (c === '.') return 'x';
    if (c === '^' || c === '$') return '';
    return c;
  };
  const piece = (): string => {
    const a = atom();
    const q = pattern[i];
    let out = a;
    if (q === '{') {
      const close = pattern.indexOf('}', i);
      if (close < 0) fail();
      const m = /^\d+/.exec(pattern.slice(i + 1, close));
      const n = m ? Math.min(64, Math.max(0, Number(m[0]))) : 1;
      out = a.repeat(n);
      i = close + 1;
    } else if (q === '+' || q === '?') i++;
    else if (q === '*') {
      out = '';
      i++;
    } else return out;
    if (pattern[i] === '?') i++;
    return out;
  };
  try {
    let out = alternatives();
    // A stray ")" at top level: keep reading after it like the rest.
    while (i < pattern.length) {
      i++;
      out += alternatives();
    }
    return out;
  } catch {
    return '';
  }
}

/** Sample values of the rule's capture groups, keyed like the tokens (m.1, m.year). */
export function sampleCaptures(tree: ConditionNode): Record<string, string> {
  const out: Record<string, string> = {};
  for (const n of textNodes(tree)) {
    if (!capturing(n)) continue;
    const ns = (n.capture_as ?? '').trim();
    let re: RegExp;
    try {
      re = new RegExp(n.value, n.case_sensitive ? 'u' : 'iu');
    } catch {
      try {
        re = new RegExp(n.value, n.case_sensitive ? '' : 'i');
      } catch {
        continue;
      }
    }
    const m = re.exec(regexSample(n.value));
    if (!m) continue;
    for (let i = 1; i < m.length; i++) if (m[i] !== undefined) out[`${ns}.${i}`] = m[i];
    for (const [k, v] of Object.entries(m.groups ?? {})) if (v !== undefined) out[`${ns}.${k}`] = v;
  }
  return out;
}

/** Replaces capture placeholders such as "{m.1}" in a traced path by their sample values. */
export function fillCaptures(text: string, captures: Record<string, string>): string {
  return text.replace(/\{([A-Za-z0-9_]+(?:\.[A-Za-z0-9_]+)+)\}/g, (all, key: string) => (key in captures ? captures[key] : all));
}
