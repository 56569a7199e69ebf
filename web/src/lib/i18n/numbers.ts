// Figures in the user's language: grouping and the decimal sign as its
// locale writes them ("1,7" in German, "1.7" in English), always in Western
// digits. Engines differ in which digits a locale's figures get (WebKit sets
// Arabic's in Arabic-Indic ones, Chromium does not), and figures from the
// catalogue, the engine and a field stand side by side: one set of digits
// keeps them alike everywhere. The locale's own digits are still read.

const formats = new Map<string, Intl.NumberFormat>();

/** The locale as Intl knows it; undefined (the runtime's own) for one it lacks. */
export function intlLocale(locale: string): string | undefined {
  try {
    return Intl.NumberFormat.supportedLocalesOf([locale]).length ? locale : undefined;
  } catch {
    return undefined;
  }
}

export interface NumberStyle {
  /** Exactly this many decimals (rounded); otherwise as many as the figure has, up to three. */
  fractionDigits?: number;
  /** Thousands separators; on unless turned off. */
  grouping?: boolean;
}

/** `n` in the locale's format, in Western digits. */
export function formatNumber(n: number, locale: string, style: NumberStyle = {}): string {
  const { fractionDigits, grouping = true } = style;
  const key = `${locale}|${fractionDigits ?? ''}|${grouping}`;
  let f = formats.get(key);
  if (!f) {
    const digits = fractionDigits === undefined ? {} : { minimumFractionDigits: fractionDigits, maximumFractionDigits: fractionDigits };
    f = new Intl.NumberFormat(intlLocale(locale), { ...digits, useGrouping: grouping, numberingSystem: 'latn' });
    formats.set(key, f);
  }
  return f.format(n);
}

interface Signs {
  decimal: string;
  group: string;
  /** The locale's own digits 0–9, when it writes other digits than ASCII. */
  digits: string[];
}

const signs = new Map<string, Signs>();

function signsOf(locale: string): Signs {
  let s = signs.get(locale);
  if (!s) {
    // The signs as figures are shown (Western digits), the digits as the locale writes its own.
    const own = new Intl.NumberFormat(intlLocale(locale));
    const parts = new Intl.NumberFormat(intlLocale(locale), { numberingSystem: 'latn' }).formatToParts(12345.6);
    s = {
      decimal: parts.find((p) => p.type === 'decimal')?.value ?? '.',
      group: parts.find((p) => p.type === 'group')?.value ?? ',',
      digits: [...Array(10).keys()].map((d) => own.format(d))
    };
    signs.set(locale, s);
  }
  return s;
}

const escapeRe = (t: string) => t.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
// Eastern Arabic and Persian digits are read wherever they are typed.
const OTHER_DIGITS = /[\u0660-\u0669\u06f0-\u06f9]/g;
const SPACES = /[\s\u00a0\u202f\u2009]/g;

/**
 * A figure as the user typed it in the locale's format: "1,5" in German and
 * "1.5" in English are one and a half; the locale's thousands separators
 * (in their places) and its own digits are read too. A point that cannot be a
 * thousands separator is a decimal point in every locale. Null for empty text,
 * NaN for text that is not a number ("5 GB", "1,5" in English).
 */
export function parseNumber(text: string, locale: string): number | null {
  const { decimal, group, digits } = signsOf(locale);
  let t = text.trim();
  if (t === '') return null;
  digits.forEach((d, i) => {
    if (d !== String(i)) t = t.split(d).join(String(i));
  });
  t = t.replace(OTHER_DIGITS, (c) => String((c.charCodeAt(0) - (c >= '\u06f0' ? 0x06f0 : 0x0660)) % 10));
  // Direction marks around a figure in right-to-left text are no part of it.
  t = t.replace(/[\u200e\u200f\u061c]/g, '').replace(/^[\u2212\u2013]/, '-');
  // The Arabic script's own decimal and group signs, whatever the locale's are.
  t = t.replace(/\u066b/g, decimal).replace(/\u066c/g, group);
  // A space-like group sign (French, Russian…) is typed as any space.
  const spaceGroup = SPACES.test(group);
  SPACES.lastIndex = 0;
  if (spaceGroup) t = t.replace(SPACES, ' ');
  const g = spaceGroup ? ' ' : group;
  // Groups of three, or (as Hindi and its neighbours write) of two before the last three.
  const sep = escapeRe(g);
  const grouped = new RegExp(`^-?\\d{1,3}((${sep}\\d{3})+|(${sep}\\d{2})+${sep}\\d{3})(${escapeRe(decimal)}\\d*)?$`);
  if (grouped.test(t)) t = t.split(g).join('');
  if (decimal !== '.') {
    if (t.includes(decimal) && t.includes('.')) return NaN;
    t = t.split(decimal).join('.');
  }
  if (!/^-?(\d+\.?\d*|\.\d+)(e[-+]?\d+)?$/i.test(t)) return NaN;
  return Number(t);
}

/** A figure for a field the user edits: the locale's decimal sign, no thousands separators. */
export function fieldNumber(n: number, locale: string): string {
  return formatNumber(n, locale, { grouping: false });
}

/** The locale for a formatter of the page: its figures in Western digits (see above). */
export function latnLocale(locale: string): string {
  const known = intlLocale(locale);
  if (!known) return 'en-u-nu-latn';
  return known.includes('-u-') ? `${known}-nu-latn` : `${known}-u-nu-latn`;
}
