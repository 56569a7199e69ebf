// Suggested rules mined by the background program, as the rules list shows them.
import type { Suggestion } from '../types/records';

/**
 * Whether the suggested rule would see the files it names. With files waiting
 * it watches the folder that holds them; with every file already filed it
 * watches the parent of their folder without its subfolders, where those
 * files never arrive, so it would never run.
 */
export const seesItsFiles = (s: Suggestion) => s.miss_count > 0;

/** The suggestions worth offering, not yet accepted or dismissed, in the order the background program ranked them. */
export function visibleSuggestions(list: readonly Suggestion[], dismissed: ReadonlySet<string>): Suggestion[] {
  return list.filter((s) => seesItsFiles(s) && !dismissed.has(s.signature));
}

/**
 * The suggested rule's name in the page's language. The background program
 * names it "Sort {label} files" in English; another name stands as it is.
 */
export function suggestionName(s: Suggestion, format: (key: string, values: { label: string }) => string): string {
  const m = /^Sort (.+) files$/.exec(s.rule.name);
  return m ? format('suggestions.ruleName', { label: m[1] }) : s.rule.name;
}

/** The example names a card shows: the first two samples. */
export function sampleNames(s: Suggestion): string {
  return (s.samples ?? []).slice(0, 2).join(', ');
}
