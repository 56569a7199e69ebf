// A rule's sentence, worked out once per rule object and language: a search
// over hundreds of rules redraws the rows near the screen at each keystroke,
// and their sentences and labels need not be composed again each time.
import type { Rule } from '../types/records';
import { describeRule } from '../describe';
import { currentLocale, formatMessage } from '../i18n/index.svelte';
import { currentOs } from '../helpers/platform';

const f = (key: string, values?: Record<string, unknown>) => formatMessage(key, { values: values as never });
let cache = new WeakMap<Rule, string>();
let cachedLocale = '';

export function ruleSentence(rule: Rule): string {
  const locale = currentLocale();
  if (locale !== cachedLocale) {
    cache = new WeakMap();
    cachedLocale = locale;
  }
  let s = cache.get(rule);
  if (s === undefined) {
    s = describeRule(rule, f, currentOs());
    cache.set(rule, s);
  }
  return s;
}
