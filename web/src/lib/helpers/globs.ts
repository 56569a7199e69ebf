// The ignore patterns as the background program reads them, so the page can
// tell which files they hide: matched case-sensitively against the whole file
// name; "*" and "?" also cross "/", "[..]" and "[!..]" classes, "{a,b}"
// alternatives, "**/" any folders (none included), "\" escapes. A pattern
// the background program would drop (an unclosed bracket or brace) gives null.

const SPECIAL = new Set('\\^$.|?*+()[]{}-/#&~'.split(''));
const literal = (c: string) => (SPECIAL.has(c) ? '\\' + c : c);

export function globToRegExp(p: string): RegExp | null {
  let out = '^';
  let inAlt = false;
  const n = p.length;
  for (let i = 0; i < n; i++) {
    const c = p[i];
    switch (c) {
      case '\\':
        if (i + 1 >= n) return null;
        out += literal(p[++i]);
        break;
      case '?':
        out += '.';
        break;
      case '*':
        if (i + 1 < n && p[i + 1] === '*') {
          const atStart = i === 0 || p[i - 1] === '/';
          const beforeSep = i + 2 < n && p[i + 2] === '/';
          if (atStart && beforeSep) {
            if (i === 0) out += '(?:/?|.*/)';
            else out = out.slice(0, -2) + '(?:/|/.*/)';
            i += 2;
          } else {
            out += '.*';
            i++;
          }
        } else {
          out += '.*';
        }
        break;
      case '[': {
        let j = i + 1;
        let cls = '[';
        if (j < n && (p[j] === '!' || p[j] === '^')) {
          cls += '^';
          j++;
        }
        let first = true;
        let closed = false;
        for (; j < n; j++) {
          const d = p[j];
          if (d === ']' && !first) {
            closed = true;
            break;
          }
          first = false;
          const last = cls[cls.length - 1];
          if (d === '-' && last !== '[' && last !== '^' && j + 1 < n && p[j + 1] !== ']') {
            cls += '-';
            continue;
          }
          if (d === '\\' || d === ']' || d === '[' || d === '^' || d === '-') cls += '\\';
          cls += d;
        }
        if (!closed) return null;
        out += cls + ']';
        i = j;
        break;
      }
      case '{':
        if (inAlt) return null;
        inAlt = true;
        out += '(?:';
        break;
      case '}':
        if (!inAlt) return null;
        inAlt = false;
        out += ')';
        break;
      case ',':
        out += inAlt ? '|' : literal(c);
        break;
      default:
        out += literal(c);
    }
  }
  if (inAlt) return null;
  try {
    return new RegExp(out + '$', 's');
  } catch {
    return null;
  }
}

/** The first of `globs` that hides a file with this name, or null. */
export function hidingGlob(name: string, globs: readonly string[]): string | null {
  for (const g of globs) {
    const re = globToRegExp(g);
    if (re && re.test(name)) return g;
  }
  return null;
}
