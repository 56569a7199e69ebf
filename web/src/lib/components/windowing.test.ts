import { describe, expect, it } from 'vitest';
import { rowOffsets, visibleRange } from './windowing';

const keys = (n: number) => Array.from({ length: n }, (_, i) => `k${i}`);

describe('row offsets', () => {
  it('uses measured heights where known and the estimate elsewhere', () => {
    const off = rowOffsets(keys(4), new Map([['k1', 100]]), 40);
    expect([...off]).toEqual([0, 40, 140, 180, 220]);
  });
});

describe('visible range', () => {
  const off = rowOffsets(keys(1000), new Map(), 50);
  it.each([
    ['the top of the list', 0, 400, 0, [0, 8]],
    ['a view in the middle, cut rows included', 1025, 400, 0, [20, 29]],
    ['overscan either side', 1000, 400, 3, [17, 31]],
    ['the very end', 50 * 1000 - 400, 400, 3, [989, 1000]],
    ['scrolled past the end', 60000, 400, 2, [997, 1000]],
    ['a view above the list', -300, 400, 0, [0, 2]],
    ['a view of nothing', 500, 0, 0, [10, 11]]
  ] as const)('%s', (_what, top, height, overscan, want) => {
    expect(visibleRange(off, top, height, overscan)).toEqual(want);
  });
  it('an empty list shows nothing', () => {
    expect(visibleRange(rowOffsets([], new Map(), 50), 0, 400, 3)).toEqual([0, 0]);
  });
  it('follows measured heights', () => {
    const tall = rowOffsets(keys(10), new Map([['k0', 1000]]), 50);
    expect(visibleRange(tall, 0, 400, 0)).toEqual([0, 1]);
    expect(visibleRange(tall, 1000, 100, 0)).toEqual([1, 3]);
  });
});
