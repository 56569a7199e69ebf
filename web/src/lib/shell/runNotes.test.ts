import { describe, expect, it } from 'vitest';
import { resumeWatcher, runFinishedToast } from './runNotes';

describe('what a finished run says', () => {
  it.each([
    [{ ruleName: 'Docs', count: 0, cancelled: false }, true, 'error', '“Docs” did not run: rules are paused.'],
    [{ ruleName: 'Docs', count: 4, cancelled: false }, false, 'ok', '“Docs” — organized 4 files'],
    [{ ruleName: 'Docs', count: 0, cancelled: false }, false, 'ok', '“Docs” — organized 0 files'],
    [{ ruleName: 'Docs', count: 2, cancelled: true }, true, 'ok', '“Docs” — stopped (2 files done)']
  ])('%j, paused %s: a %s toast', (summary, paused, kind, start) => {
    const t = runFinishedToast(summary, paused);
    expect(t.kind).toBe(kind);
    expect(t.text.startsWith(start)).toBe(true);
  });

  it('names the way to resume when a run met paused rules', () => {
    expect(runFinishedToast({ ruleName: 'Docs', count: 0, cancelled: false }, true).text).toContain('“Paused — resume”');
  });
});

describe('resuming', () => {
  it('is told once per turn from paused to running, never at the first status', () => {
    const resumed = resumeWatcher();
    expect([false, null, true, true, null, false, false, true, false].map((p) => resumed(p))).toEqual([
      false,
      false,
      false,
      false,
      false,
      true,
      false,
      false,
      true
    ]);
  });
});
