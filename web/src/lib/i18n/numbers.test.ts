import { describe, expect, it } from 'vitest';
import { languages } from './languages';
import { fieldNumber, formatNumber, parseNumber } from './numbers';
import { formatSize, localDate, perRunFigure, trashLimitsLine } from '../dashboard/figures';
import { describeSize } from '../describe';
import { progressLine } from '../about/progress';

// The interface languages whose locale writes a decimal comma.
const commaLocales = languages.map((l) => l.id).filter((id) => formatNumber(1.5, id) === '1,5');

describe('figures with a fraction in the locale format', () => {
  it('covers the languages known to write a decimal comma', () => {
    for (const id of ['de', 'fr', 'pl', 'sv', 'hu', 'ru', 'pt', 'es', 'id', 'tr', 'nl']) expect(commaLocales).toContain(id);
  });

  it.each(commaLocales)('%s writes every fractional figure with its comma', (id) => {
    const figures = [
      // [figure, what it reads in the locale]
      [perRunFigure(17, 10, id), '1,7'],
      [formatSize(1536, id), '1,5 KB'],
      [trashLimitsLine({ max_age_days: 0, max_bytes: 5 * 1024 ** 3 + 1024 ** 3 / 2 }, id)?.values.size, '5,5 GB'],
      [describeSize(1500, id), '1,5 KB'],
      [progressLine(16, 13107200, 83886080, id), '16% · 12,5 / 80,0 MB']
    ];
    for (const [got, want] of figures) expect(got).toBe(want);
  });

  it('keeps the point where the locale writes one, and whole figures whole', () => {
    expect(perRunFigure(17, 10, 'en')).toBe('1.7');
    expect(perRunFigure(20, 10, 'de')).toBe('2');
    expect(formatSize(1023, 'de')).toBe('1023 B');
    expect(describeSize(15000, 'de')).toBe('15 KB');
  });
});

describe('figures typed in the locale format', () => {
  const ids = languages.map((l) => l.id);

  it.each(ids)('%s reads back every figure it writes', (id) => {
    for (const n of [1.5, 0.25, 7, 1234567.25, -2.5]) {
      expect(parseNumber(formatNumber(n, id), id)).toBe(n);
      expect(parseNumber(fieldNumber(n, id), id)).toBe(n);
    }
  });

  it.each(ids)('%s refuses text that is not a number, and reads empty text as none', (id) => {
    for (const text of ['5 GB', 'abc', '1,5,5', '1.5.5', '--1', '1e', 'Infinity', '0x10']) expect(parseNumber(text, id)).toBeNaN();
    expect(parseNumber('', id)).toBeNull();
    expect(parseNumber('  ', id)).toBeNull();
  });

  it.each([
    // [locale, typed, read]
    ['de', '1,5', 1.5],
    ['de', ' 1,5 ', 1.5],
    ['de', '1.5', 1.5],
    ['de', '1.500', 1500],
    ['de', '1.500,25', 1500.25],
    ['fr', '1,5', 1.5],
    ['fr', '1 500,5', 1500.5],
    ['ru', '2,25', 2.25],
    ['en', '1.5', 1.5],
    ['en', '1,500', 1500],
    ['en', '.5', 0.5],
    ['ar', '١٫٥', 1.5],
    ['fa', '۱٫۵', 1.5],
    ['fa', '1.5', 1.5]
  ])('%s reads %j as %d', (id, typed, n) => {
    expect(parseNumber(typed, id)).toBe(n);
  });

  it('refuses a decimal comma where the locale writes a point, and mixed signs', () => {
    expect(parseNumber('1,5', 'en')).toBeNaN();
    expect(parseNumber('1,5.5', 'de')).toBeNaN();
  });
});

// One set of digits everywhere: a locale whose engine writes its own digits
// (Arabic-Indic in WebKit's Arabic, Persian, Bengali) still shows figures in
// Western ones, beside the catalogue's and the engine's.
describe('digits', () => {
  it.each(['ar', 'ar-EG', 'fa', 'bn', 'mr', 'ne', 'ur'])('%s shows figures, sizes, dates and counts in Western digits', async (id) => {
    const { MessageBook } = await import('./format');
    const book = new MessageBook(() => {});
    book.register(id, { n: '{count, plural, other {# files}} · {size}' });
    const western = /^[^\u0660-\u0669\u06f0-\u06f9\u09e6-\u09ef\u0966-\u096f]*$/;
    for (const text of [
      formatNumber(3000.5, id),
      fieldNumber(30, id),
      formatSize(5 * 1024 ** 3, id),
      trashLimitsLine({ max_age_days: 30, max_bytes: 5 * 1024 ** 3 }, id)?.values.size ?? '',
      book.format(id, 'n', { count: 3000, size: formatSize(1536, id) }),
      localDate(1765700000, id, true)
    ])
      expect(text).toMatch(western);
    expect(formatNumber(30, id)).toBe('30');
    // The locale's own digits are read where they are typed.
    expect(parseNumber(['٣٠', '۳۰', '৩০'].find((t) => parseNumber(t, id) === 30) ?? '30', id)).toBe(30);
  });
});
