import { describe, expect, it } from 'vitest';
import { ageFieldToDays, bytesToGb, configToSave, fieldRefusal, formFromConfig, GIB, sizeFieldToBytes } from './trashLimits';

describe('trash limits in the settings form', () => {
  it.each([
    [5368709120, 5],
    [1342177280, 1.3],
    [2147483648, 2],
    [0, 0],
    // 0.05 GiB rounds half up to 0.1
    [GIB * 0.05, 0.1],
    [1, 0]
  ])('%d bytes show as %d GB', (bytes, gb) => {
    expect(bytesToGb(bytes)).toBe(gb);
  });

  it.each([
    ['30', 30],
    [7.9, 7],
    ['', 0],
    [null, 0],
    ['abc', 0],
    [-4, 0]
  ])('age field %j saves %d days', (field, days) => {
    expect(ageFieldToDays(field as never)).toBe(days);
  });

  it.each([
    [1.3, 1395864371],
    ['1.5', 1610612736],
    [2, 2147483648],
    ['', 0],
    [-1, 0],
    ['x', 0]
  ])('size field %j saves %d bytes', (field, bytes) => {
    expect(sizeFieldToBytes(field as never)).toBe(bytes);
  });

  // Only 0 or an empty field switches a limit off: whatever else would be
  // saved as 0 is refused beside its field.
  it.each([
    ['0.5', 'age', 'en', 'wholeDays'],
    ['7.9', 'age', 'en', 'wholeDays'],
    ['0,5', 'age', 'de', 'wholeDays'],
    ['-5', 'age', 'en', 'negative'],
    ['-5', 'size', 'en', 'negative'],
    [-0.5, 'size', 'en', 'negative'],
    ['5 GB', 'size', 'en', 'notANumber'],
    ['1,5', 'size', 'en', 'notANumber'],
    ['0.5', 'size', 'en', null],
    ['1,5', 'size', 'de', null],
    ['30', 'age', 'en', null],
    ['0', 'age', 'en', null],
    ['', 'size', 'en', null],
    [null, 'age', 'en', null]
  ])('field %j as %s (%s) is refused for %j', (field, kind, locale, why) => {
    expect(fieldRefusal(field as never, kind as 'age' | 'size', locale)).toBe(why);
  });

  it('keeps a size above 0 above 0 bytes', () => {
    expect(sizeFieldToBytes('0.0000000001')).toBe(1);
  });

  it('sends untouched values exactly as the engine gave them', () => {
    const loaded = { max_age_days: 30, max_bytes: 1342177280 };
    const form = formFromConfig(loaded);
    expect(form).toEqual({ age: 30, size: 1.3 });
    expect(configToSave(loaded, form)).toEqual(loaded);
    // Fields hold text while typed; the same number typed differently is unchanged too.
    expect(configToSave(loaded, { age: '30', size: '1.30' })).toEqual(loaded);
    expect(configToSave({ max_age_days: 30, max_bytes: 5 * GIB }, { age: 30, size: 5 })).toEqual({
      max_age_days: 30,
      max_bytes: 5368709120
    });
  });

  it('converts only the field the user changed', () => {
    const loaded = { max_age_days: 30, max_bytes: 1342177280 };
    expect(configToSave(loaded, { age: 10, size: 1.3 })).toEqual({ max_age_days: 10, max_bytes: 1342177280 });
    expect(configToSave(loaded, { age: 30, size: 1.4 })).toEqual({ max_age_days: 30, max_bytes: 1503238554 });
    // An emptied field switches the limit off rather than counting as untouched.
    expect(configToSave({ max_age_days: 0, max_bytes: 0 }, { age: '', size: '' })).toEqual({ max_age_days: 0, max_bytes: 0 });
    expect(configToSave(loaded, { age: '', size: '' })).toEqual({ max_age_days: 0, max_bytes: 0 });
  });
});
