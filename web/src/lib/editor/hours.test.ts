import { describe, expect, it } from 'vitest';
import { inWindow } from './hours';

// 2026-12-14 is a Monday (weekday 1).
const at = (hh: number, mm: number, day = 14) => new Date(2026, 11, day, hh, mm, 30);

describe("a rule's hours", () => {
  it.each<[string, { start_min: number; end_min: number; days: number[] } | null, Date, boolean]>([
    ['no window', null, at(10, 0), true],
    ['night hours exclude the morning', { start_min: 0, end_min: 360, days: [] }, at(10, 0), false],
    ['night hours admit 05:59', { start_min: 0, end_min: 360, days: [] }, at(5, 59), true],
    ['the end minute is outside', { start_min: 0, end_min: 360, days: [] }, at(6, 0), false],
    ['past midnight, late evening', { start_min: 1320, end_min: 360, days: [] }, at(23, 10), true],
    ['past midnight, early morning', { start_min: 1320, end_min: 360, days: [] }, at(2, 0), true],
    ['past midnight, noon', { start_min: 1320, end_min: 360, days: [] }, at(12, 0), false],
    ['weekdays on a Monday', { start_min: 0, end_min: 1440, days: [1, 2, 3, 4, 5] }, at(10, 0), true],
    ['weekends on a Monday', { start_min: 0, end_min: 1440, days: [0, 6] }, at(10, 0), false],
    ['every day listed', { start_min: 120, end_min: 300, days: [0, 1, 2, 3, 4, 5, 6] }, at(3, 0), true]
  ])('%s', (_name, w, now, admitted) => expect(inWindow(w, now)).toBe(admitted));
});
