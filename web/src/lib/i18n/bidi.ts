// Paths, file names and patterns inside a right-to-left sentence: the
// neutral signs at their ends ("/", ".", "*", "~") would take the sentence's
// direction and move ("*.crdownload" shown as "crdownload.*"), so each is
// set left to right and apart, between the Unicode isolate marks.

const LRI = '\u2066';
const PDI = '\u2069';
const latin = /[A-Za-z]/;
const lead = /^[\s"'“”„«»‹›([:،؛]+/u;
const tail = /[\s"'“”„«»‹›)\]:;,،؛.…!?؟]+$/u;

/** Whether a word (its quotes and punctuation taken off) reads as a path, a file name or a pattern. */
export function looksLikePath(w: string): boolean {
  if (w.length < 2) return false;
  if (w.includes('/') && (w.startsWith('/') || w.startsWith('~') || latin.test(w)) && !/^[\d/]+$/.test(w)) return true;
  if (w.includes('*')) return true;
  if (/^(\.|~\$)[\p{L}\p{N}_$*]/u.test(w)) return true;
  if (/[{}]/.test(w) && /[./]/.test(w)) return true;
  return /^[^\s.]+\.[A-Za-z][A-Za-z0-9]{1,4}$/u.test(w) && /[\p{L}\p{N}]/u.test(w.split('.')[0]);
}

/** `text` with every path, file name and pattern in it between isolate marks, left to right. */
export function isolatePaths(text: string): string {
  if (!/[/*.{~]/.test(text)) return text;
  // Quotes part words too: Arabic joins "and" to a quoted name (و"Movie.srt").
  return text.replace(/[^\s\u2066\u2069"“”„«»‹›]+/gu, (word, at: number) => {
    const before = word.match(lead)?.[0] ?? '';
    const after = word.slice(before.length).match(tail)?.[0] ?? '';
    const core = word.slice(before.length, word.length - after.length);
    // A word with the page's own marks in it is a path the page shows as
    // an element of its own: marks around it would span that element's
    // edges, and WebKit then sets the path right to left.
    if (!looksLikePath(core) || text[at - 1] === LRI || [...word].some((c) => c <= '\u0003')) return word;
    return before + LRI + core + PDI + after;
  });
}
