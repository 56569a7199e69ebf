// A rule's sentence and its pieces, worked out once per rule object and
// language: a search over hundreds of rules refills the rows near the screen
// at each keystroke, and their sentences and labels need not be composed
// again each time.
import type { Rule } from '../types/records';
import { describeRule, describeRuleSegments, pageFormatter, type SentencePiece } from '../describe';
import { currentLocale, formatMessage } from '../i18n/index.svelte';
import { currentOs } from '../helpers/platform';

const f = pageFormatter((key, values) => formatMessage(key, { values }));
let sentences = new WeakMap<Rule, string>();
let pieces = new WeakMap<Rule, SentencePiece[]>();
let cachedLocale = '';

function fresh(): void {
  const locale = currentLocale();
  if (locale !== cachedLocale) {
    sentences = new WeakMap();
    pieces = new WeakMap();
    cachedLocale = locale;
  }
}

export function ruleSentence(rule: Rule): string {
  fresh();
  let s = sentences.get(rule);
  if (s === undefined) {
    s = describeRule(rule, f, currentOs());
    sentences.set(rule, s);
  }
  return s;
}

/** The sentence cut into text and path pieces, as a row shows it. */
export function ruleSentencePieces(rule: Rule): SentencePiece[] {
  fresh();
  let p = pieces.get(rule);
  if (p === undefined) {
    p = describeRuleSegments(rule, f, undefined, currentOs());
    pieces.set(rule, p);
  }
  return p;
}

/** A path piece with the punctuation that follows it, kept on the path's line. */
export interface RowPiece extends SentencePiece {
  after: string;
}

const leadingPunctuation = /^[.,;:!?)\]}»”’…。、，；：！？)]+/u;

/** The pieces with each path's following punctuation ("." at the end) moved onto it, so it never wraps onto a line of its own. */
export function gluePunctuation(pieces: readonly SentencePiece[]): RowPiece[] {
  const out: RowPiece[] = [];
  for (let i = 0; i < pieces.length; i++) {
    const piece = pieces[i];
    const next = pieces[i + 1];
    const mark = piece.path && next && !next.path ? (next.text.match(leadingPunctuation)?.[0] ?? '') : '';
    out.push({ ...piece, after: mark });
    if (mark) {
      const rest = next.text.slice(mark.length);
      if (rest) out.push({ text: rest, path: false, after: '' });
      i++;
    }
  }
  return out;
}
