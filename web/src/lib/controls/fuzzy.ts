// Subsequence matching used wherever a list is filtered by typing.
export interface MatchResult {
  positions: number[];
  score: number;
}

export function fuzzyMatch(query: string, candidate: string): MatchResult | null {
  const q = Array.from(query.toLowerCase());
  if (!q.length) return { positions: [], score: 0 };
  const c = Array.from(candidate.toLowerCase());
  const positions: number[] = [];
  let from = 0;
  for (const ch of q) {
    let found = -1;
    for (let i = from; i < c.length; i++) {
      if (c[i] === ch) {
        found = i;
        break;
      }
    }
    if (found < 0) return null;
    positions.push(found);
    from = found + 1;
  }
  let gaps = 0;
  for (let i = 1; i < positions.length; i++) gaps += positions[i] - positions[i - 1] - 1;
  return { positions, score: positions[0] + 2 * gaps };
}

export function fuzzyFilter<T>(items: readonly T[], query: string, text: (item: T) => string): T[] {
  const q = query.trim();
  if (!q) return [...items];
  return items
    .map((item, index) => ({ item, index, m: fuzzyMatch(q, text(item)) }))
    .filter((x) => x.m !== null)
    .sort((a, b) => a.m!.score - b.m!.score || a.index - b.index)
    .map((x) => x.item);
}

export function highlightMatch(query: string, text: string): { text: string; hit: boolean }[] {
  const chars = Array.from(text);
  const m = query ? fuzzyMatch(query, text) : null;
  const hits = new Set(m ? m.positions : []);
  const runs: { text: string; hit: boolean }[] = [];
  chars.forEach((ch, i) => {
    const hit = hits.has(i);
    const last = runs[runs.length - 1];
    if (last && last.hit === hit) last.text += ch;
    else runs.push({ text: ch, hit });
  });
  return runs;
}
