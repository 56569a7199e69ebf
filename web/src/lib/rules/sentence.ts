// A rule's sentence and its pieces, worked out once per rule object and
// language: a search over hundreds of rules refills the rows near the screen
// at each keystroke, and their sentences and labels need not be composed
// again each time.
import type { Rule } from '../types/records';
import { describeRule, describeRuleSegments, type SentencePiece } from '../describe';
import { currentLocale, formatMessage } from '../i18n/index.svelte';
import { currentOs } from '../helpers/platform';

const f = (key: string, values?: Record<string, unknown>) => formatMessage(key, { values: values as never });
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
