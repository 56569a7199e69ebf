// A planned step as the preview lists it: a chip naming the action and a line
// saying what it does. The engine writes its descriptions in English; English
// shows them as written (the action's name, the description without it), and
// every other language builds the line from the step's own fields: the
// action's name from the catalogue and where the file goes.
import { currentLocale, formatMessage } from '../i18n/index.svelte';
import type { PlanStep } from '../types/records';

export interface StepView {
  chip: string;
  text: string;
  /** Where the file goes when the line says only that ("→ {to}"): shown as a path, left to right. */
  to?: string;
}

// The description usually repeats the action's name as its first word.
function shortDescription(action: string, description: string): string {
  const prefix = action.toLowerCase() + ' ';
  return description.toLowerCase().startsWith(prefix) ? description.slice(prefix.length) : description;
}

// What the engine's description holds beyond its English words: a tag list,
// a notification's own text, a command.
const OWN_WORDS: Record<string, RegExp> = {
  Tag: /^tag /i,
  Notify: /^notify: /i
};

export function stepView(step: PlanStep, locale = currentLocale()): StepView {
  if (locale === 'en') return { chip: step.action, text: shortDescription(step.action, step.description) };
  const key = `vocab.action.${step.action}`;
  const named = formatMessage(key);
  const chip = named === key ? step.action : named;
  // The chip says it (to the trash), or the file stays where it is.
  if (step.action === 'Delete' || (step.to !== null && step.to === step.file && !OWN_WORDS[step.action])) return { chip, text: '' };
  if (step.to !== null && !OWN_WORDS[step.action]) return { chip, text: `→ ${step.to}`, to: step.to };
  const own = OWN_WORDS[step.action];
  return { chip, text: own ? step.description.replace(own, '') : shortDescription(step.action, step.description) };
}
