// The preview's steps in the order a user looks for files: by path, numbers
// within names by their value (2 before 10), each file's steps kept in the
// order its actions run. The engine plans the files in the order the folder
// listing gives them, which follows no rule a user would know.
import type { PlanStep } from '../types/records';

export function stepsByFile(steps: readonly PlanStep[], locale: string): PlanStep[] {
  let collator: Intl.Collator;
  try {
    collator = new Intl.Collator(locale, { numeric: true, sensitivity: 'base' });
  } catch {
    collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });
  }
  // Each file keeps the place of its first step among equals, and its steps their order.
  const first = new Map<string, number>();
  steps.forEach((s, i) => {
    if (!first.has(s.file)) first.set(s.file, i);
  });
  return steps
    .map((s, i) => ({ s, i }))
    .sort((a, b) => collator.compare(a.s.file, b.s.file) || first.get(a.s.file)! - first.get(b.s.file)! || a.i - b.i)
    .map(({ s }) => s);
}
