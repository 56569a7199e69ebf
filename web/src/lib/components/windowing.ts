// Which rows of a long list are near the screen: offsets from measured (or
// estimated) row heights, and the range that covers a view plus some rows
// either side. Pure functions, so the arithmetic is tested without a browser.

/** Prefix sums: offsets[i] is the top of row i, offsets[n] the whole height. */
export function rowOffsets(keys: readonly string[], heights: ReadonlyMap<string, number>, estimate: number): Float64Array {
  const out = new Float64Array(keys.length + 1);
  for (let i = 0; i < keys.length; i++) out[i + 1] = out[i] + (heights.get(keys[i]) ?? estimate);
  return out;
}

/** The first row whose bottom lies below y (n when none does). */
function firstBelow(offsets: Float64Array, y: number): number {
  let lo = 0;
  let hi = offsets.length - 1;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (offsets[mid + 1] > y) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

/**
 * Rows [start, end) that meet the view from `top` to `top + height` (list
 * coordinates), widened by `overscan` rows each side and clamped to the list.
 */
export function visibleRange(offsets: Float64Array, top: number, height: number, overscan: number): [number, number] {
  const n = offsets.length - 1;
  if (n <= 0) return [0, 0];
  const first = firstBelow(offsets, Math.max(0, top));
  const last = Math.max(first, firstBelow(offsets, Math.max(0, top + Math.max(0, height) - 0.5)));
  return [Math.max(0, Math.min(first, n - 1) - overscan), Math.min(n, last + 1 + overscan)];
}

/** A row's kind and its place among the rows of that kind. */
export interface KindPlace {
  kind: string;
  place: number;
}

/** Each row's place among the rows of its own kind, counted from the top of the list. */
export function kindPlaces(kinds: readonly string[]): KindPlace[] {
  const seen = new Map<string, number>();
  return kinds.map((kind) => {
    const place = seen.get(kind) ?? 0;
    seen.set(kind, place + 1);
    return { kind, place };
  });
}

/**
 * The slot a recycled row is drawn in: its kind and its place in that kind
 * modulo `pool`. Rows that stay in view keep their slot as the list scrolls,
 * a slot only ever holds rows of one kind, and any run of fewer than `pool`
 * rows has slots all different.
 */
export function slotName({ kind, place }: KindPlace, pool: number): string {
  return `${kind}\u0000${place % pool}`;
}
