// Suggested rules mined by the background program, as the rules list shows them.
import type { Suggestion } from '../types/records';

/** The suggestions not yet accepted or dismissed, in the order the background program ranked them. */
export function visibleSuggestions(list: readonly Suggestion[], dismissed: ReadonlySet<string>): Suggestion[] {
  return list.filter((s) => !dismissed.has(s.signature));
}

/** The example names a card shows: the first two samples. */
export function sampleNames(s: Suggestion): string {
  return (s.samples ?? []).slice(0, 2).join(', ');
}
