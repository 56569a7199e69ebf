import { describe, expect, it } from 'vitest';
import { languages } from './languages';
import { formatNumber } from './numbers';
import { formatSize, perRunFigure, trashLimitsLine } from '../dashboard/figures';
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
