import { describe, expect, it } from 'vitest';
import { readNumberInput, type NumberRules } from './numberInput';

// Nothing typed into a number field is silently replaced: it reaches the
// rule as typed, or is refused beside the field.
describe('the editor number fields', () => {
  const pixels: NumberRules = { min: 0, whole: true };
  it.each<[string, string, NumberRules, object]>([
    ['1,5', 'de', pixels, { refused: 'notWhole' }],
    ['1.5', 'en', pixels, { refused: 'notWhole' }],
    ['1,5', 'en', pixels, { refused: 'notANumber' }],
    ['-5', 'en', pixels, { refused: 'belowMin' }],
    ['1000', 'en', pixels, { value: 1000 }],
    ['1.000', 'de', pixels, { value: 1000 }],
    ['', 'en', pixels, { value: null }],
    ['5 px', 'en', pixels, { refused: 'notANumber' }],
    // An interval of 0 minutes would be saved as 1.
    ['0', 'en', { min: 1 }, { refused: 'belowMin' }],
    ['1,5', 'de', { min: 0 }, { value: 1.5 }],
    ['-0.5', 'en', { min: 0 }, { refused: 'belowMin' }]
  ])('%j in %s (%j) gives %j', (raw, locale, rules, want) => {
    expect(readNumberInput(raw, locale, rules)).toEqual(want);
  });
});
