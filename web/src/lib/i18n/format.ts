// Catalogue lookup and ICU MessageFormat formatting, free of any page state so
// it can be tested on its own; the runes store in index.svelte.ts wraps it.
import { IntlMessageFormat } from 'intl-messageformat';
import type { Catalogue } from './messages/index';
import { latnLocale } from './numbers';

export type MessageValues = Record<string, string | number | null | undefined>;
type Warn = (...args: unknown[]) => void;

export class MessageBook {
  private dict: Record<string, Catalogue> = {};
  private found = new Map<string, string | Catalogue | null>();
  private parsed = new Map<string, IntlMessageFormat | null>();
  constructor(private warn: Warn = (...a) => console.warn(...a)) {}

  register(lang: string, catalogue: Catalogue): void {
    this.dict[lang] = deepMerge(this.dict[lang] ?? {}, catalogue);
    this.found.clear();
  }

  has(lang: string): boolean {
    return lang in this.dict;
  }

  /** The languages tried for `lang`: itself, its shorter forms, then English's. */
  candidates(lang: string): string[] {
    const out: string[] = [];
    for (const l of [...shorterForms(lang), ...shorterForms('en')]) if (!out.includes(l)) out.push(l);
    return out;
  }

  lookup(lang: string, key: string): string | Catalogue | null {
    const cacheKey = `${lang}\u0000${key}`;
    if (this.found.has(cacheKey)) return this.found.get(cacheKey)!;
    let result: string | Catalogue | null = null;
    for (const cand of this.candidates(lang)) {
      const cat = this.dict[cand];
      if (!cat) continue;
      const hit = findIn(cat, key.split('.'));
      if (typeof hit === 'string' ? hit !== '' : hit != null) {
        result = hit;
        break;
      }
    }
    this.found.set(cacheKey, result);
    return result;
  }

  format(lang: string, key: string, values?: MessageValues): string {
    const text = this.lookup(lang, key);
    if (text == null) {
      this.warn(`[i18n] missing message "${key}" (tried ${this.candidates(lang).join(', ')})`);
      return key;
    }
    if (typeof text !== 'string') {
      this.warn(`[i18n] "${key}" names a group of messages, not a message`);
      return text as unknown as string;
    }
    if (!values) return text;
    const cacheKey = `${lang}\u0000${text}`;
    let fmt = this.parsed.get(cacheKey);
    if (fmt === undefined) {
      try {
        // Its figures (plural "#", {n, number}) in Western digits, as formatNumber's.
        fmt = new IntlMessageFormat(text, latnLocale(lang), undefined, { ignoreTag: true });
      } catch (e) {
        this.warn(`[i18n] message "${key}" does not parse:`, e);
        fmt = null;
      }
      this.parsed.set(cacheKey, fmt);
    }
    if (!fmt) return text;
    try {
      const out = fmt.format(values as Record<string, string | number>);
      return Array.isArray(out) ? out.join('') : String(out);
    } catch (e) {
      this.warn(`[i18n] message "${key}" could not be formatted:`, e);
      return text;
    }
  }
}

function shorterForms(lang: string): string[] {
  const parts = lang.split('-');
  const out: string[] = [];
  for (let n = parts.length; n > 0; n--) out.push(parts.slice(0, n).join('-'));
  return out;
}

// The whole rest of the path is tried as one name first, then one level deeper.
function findIn(node: Catalogue, parts: string[]): string | Catalogue | null {
  const whole = node[parts.join('.')];
  if (whole !== undefined) return whole;
  if (parts.length < 2) return null;
  const next = node[parts[0]];
  if (next === undefined || typeof next === 'string') return null;
  return findIn(next, parts.slice(1));
}

function deepMerge(into: Catalogue, from: Catalogue): Catalogue {
  const out: Catalogue = { ...into };
  for (const [k, v] of Object.entries(from)) {
    const cur = out[k];
    out[k] = typeof v === 'object' && cur && typeof cur === 'object' ? deepMerge(cur, v) : v;
  }
  return out;
}

export function isWellFormedTag(tag: string): boolean {
  try {
    return Intl.getCanonicalLocales(tag).length === 1;
  } catch {
    return false;
  }
}
