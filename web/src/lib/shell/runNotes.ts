// What the page says when a run ends and when rules run again after a pause:
// a run that handled nothing because rules were paused is never told as a
// success, and files that arrived while paused are named as left unfiled.
import { formatMessage } from '../i18n/index.svelte';

export interface RunSummary {
  ruleName: string;
  count: number;
  cancelled: boolean;
}

/** The toast for a finished run; `paused`: rules were paused as it ended. */
export function runFinishedToast(summary: RunSummary, paused: boolean): { text: string; kind: 'ok' | 'error' } {
  const values = { rule: summary.ruleName, count: summary.count };
  if (summary.cancelled) return { text: formatMessage('rules.runCancelled', { values }), kind: 'ok' };
  // A paused engine ends a run at once having handled nothing.
  if (paused && summary.count === 0)
    return {
      text: formatMessage('notes.pausedRun', { values: { rule: summary.ruleName, resume: formatMessage('header.resume') } }),
      kind: 'error'
    };
  return { text: formatMessage('rules.runFinished', { values }), kind: 'ok' };
}

/**
 * Follows the engine's paused flag (null while unknown) and answers true
 * once when it turns from paused to running: files that arrived meanwhile
 * were not filed by their arrival, and the user is told so at that moment.
 */
export function resumeWatcher(): (paused: boolean | null) => boolean {
  let last: boolean | null = null;
  return (paused) => {
    if (paused === null) return false;
    const resumed = last === true && !paused;
    last = paused;
    return resumed;
  };
}
