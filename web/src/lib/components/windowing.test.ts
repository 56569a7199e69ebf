import { describe, expect, it } from 'vitest';
import { kindPlaces, rowOffsets, slotName, visibleRange } from './windowing';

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

describe('slots of recycled rows', () => {
  // A grouped list as the rules view draws it: a heading, its rules, the next heading, and so on.
  const grouped = (...sizes: number[]) => sizes.flatMap((n) => ['head', ...Array<string>(n).fill('rule')]);

  it('counts each kind apart', () => {
    expect(kindPlaces(['head', 'rule', 'rule', 'head', 'rule'])).toEqual([
      { kind: 'head', place: 0 },
      { kind: 'rule', place: 0 },
      { kind: 'rule', place: 1 },
      { kind: 'head', place: 1 },
      { kind: 'rule', place: 2 }
    ]);
  });

  it.each([
    ['two groups', grouped(150, 150), 64],
    ['many small groups', grouped(...Array<number>(40).fill(3)), 64],
    ['a run longer than the smallest pool', grouped(100, 100), 128]
  ] as const)('%s: every run shorter than the pool has slots all different', (_what, kinds, pool) => {
    const names = kindPlaces(kinds).map((p) => slotName(p, pool));
    for (let start = 0; start + pool - 1 <= names.length; start++) {
      const run = names.slice(start, start + pool - 1);
      expect(new Set(run).size).toBe(run.length);
    }
  });

  it('a slot holds rows of one kind only, whatever the list', () => {
    const kindOf = new Map<string, string>();
    for (const kinds of [grouped(150, 150), grouped(1, 10), grouped(11, 100), ['rule', 'zone', 'rule', 'head']]) {
      for (const p of kindPlaces(kinds)) {
        const name = slotName(p, 64);
        expect(kindOf.get(name) ?? p.kind).toBe(p.kind);
        kindOf.set(name, p.kind);
      }
    }
  });

  it('a narrowed list refills the rule rows already drawn', () => {
    // The top of the whole list, then a search that leaves one rule of the first group and ten of the second.
    const before = kindPlaces(grouped(150, 150))
      .slice(0, 20)
      .map((p) => slotName(p, 64));
    const after = kindPlaces(grouped(1, 10))
      .filter((p) => p.kind === 'rule')
      .map((p) => slotName(p, 64));
    expect(after.every((name) => before.includes(name))).toBe(true);
  });
});
