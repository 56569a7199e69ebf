// How file paths are shown: home as "~", the platform's separators, and long
// paths shortened in the middle.
import type { Platform } from './platform';
import { currentOs } from './platform';

export function baseName(path: string): string {
  const trimmed = path.replace(/[/\\]+$/, '');
  const i = Math.max(trimmed.lastIndexOf('/'), trimmed.lastIndexOf('\\'));
  const last = trimmed.slice(i + 1);
  return last === '' ? trimmed : last;
}

export function stripVerbatimPrefix(path: string): string {
  return path.startsWith('\\\\?\\') ? path.slice(4) : path;
}

export function toOsSeparators(path: string, platform: Platform = currentOs()): string {
  return platform === 'windows' ? path.replaceAll('/', '\\') : path.replaceAll('\\', '/');
}

export function shortenHome(path: string, home: string, platform: Platform = currentOs()): string {
  if (!home) return toOsSeparators(path, platform);
  const p = path.replaceAll('\\', '/');
  const h = home.replaceAll('\\', '/').replace(/\/+$/, '');
  if (!h) return toOsSeparators(path, platform);
  if (p === h) return '~';
  if (p.startsWith(h + '/')) return toOsSeparators('~' + p.slice(h.length), platform);
  return toOsSeparators(path, platform);
}

function fallbackCut(path: string, max: number): string {
  const chars = Array.from(path);
  const n = Math.max(1, max - 1);
  const head = Math.ceil(n * 0.35);
  return chars.slice(0, head).join('') + '…' + chars.slice(chars.length - (n - head)).join('');
}

export function ellipsizePath(path: string, max: number, platform: Platform = currentOs()): string {
  const len = (s: string) => Array.from(s).length;
  if (max <= 0 || len(path) <= max) return path;
  const parts = path.split(/[/\\]/);
  if (parts.length <= 2) return fallbackCut(path, max);
  const sep = platform === 'windows' ? '\\' : '/';
  const first = parts[0];
  const last = parts[parts.length - 1];
  let best = first + sep + '…' + sep + last;
  if (len(best) > max) return fallbackCut(path, max);
  for (let k = 1; k < parts.length - 1; k++) {
    const candidate = [first, ...parts.slice(1, k + 1), '…', last].join(sep);
    if (len(candidate) > max) break;
    best = candidate;
  }
  return best;
}

export interface DisplayPathOptions {
  os?: Platform;
  home?: string;
  basename?: boolean;
  maxLen?: number;
}

export function displayPath(path: string, opts: DisplayPathOptions = {}): string {
  const platform = opts.os ?? currentOs();
  let text = shortenHome(stripVerbatimPrefix(path), opts.home ?? '', platform);
  if (opts.basename) text = baseName(text);
  if (opts.maxLen && opts.maxLen > 0) text = ellipsizePath(text, opts.maxLen, platform);
  return text;
}

// Letters of the right-to-left scripts (Hebrew, Arabic, Syriac, Thaana, N'Ko
// and their presentation forms).
const rightToLeft = /[\u0590-\u08ff\ufb1d-\ufdff\ufe70-\ufefe]/;

/**
 * A shown path cut into its names and the separators between them, for
 * setting each name on its own: a path is read left to right, but two
 * Arabic names with a "/" between them would otherwise run together right to
 * left (~/مستندات/تقرير.pdf shown with the file name first). A path with no
 * right-to-left letter stays one piece.
 */
export function pathPieces(text: string): string[] {
  if (!rightToLeft.test(text)) return [text];
  return text.split(/([\\/])/).filter((p) => p !== '');
}

/** A piece of a sentence: plain words, or a path to be set left to right and apart. */
export interface TextPiece {
  text: string;
  path: boolean;
}

const PATH_MARK = '\u0001';

/**
 * A sentence made by `format` with some values that are paths, cut into
 * pieces so that each path is shown on its own (a right-to-left language
 * would otherwise read "/home/ann/Small" as "home/ann/Small/"). `paths`
 * gives each such value as a list of paths, joined by `join`.
 */
export function pathPiecesOf(
  format: (values: Record<string, string>) => string,
  paths: Record<string, string[]>,
  join = ', '
): TextPiece[] {
  const values: Record<string, string> = {};
  for (const [k, list] of Object.entries(paths))
    values[k] = list.map((p) => PATH_MARK + p.replaceAll(PATH_MARK, '') + PATH_MARK).join(join);
  return format(values)
    .split(PATH_MARK)
    .map((text, i) => ({ text, path: i % 2 === 1 }))
    .filter((p) => p.text !== '');
}
