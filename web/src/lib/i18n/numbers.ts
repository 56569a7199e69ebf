// Figures in the user's language: grouping, the decimal sign and digits as
// its locale writes them ("1,7" in German, "1.7" in English).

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

/** `n` in the locale's format. */
export function formatNumber(n: number, locale: string, style: NumberStyle = {}): string {
  const { fractionDigits, grouping = true } = style;
  const key = `${locale}|${fractionDigits ?? ''}|${grouping}`;
  let f = formats.get(key);
  if (!f) {
    const digits = fractionDigits === undefined ? {} : { minimumFractionDigits: fractionDigits, maximumFractionDigits: fractionDigits };
    f = new Intl.NumberFormat(intlLocale(locale), { ...digits, useGrouping: grouping });
    formats.set(key, f);
  }
  return f.format(n);
}
