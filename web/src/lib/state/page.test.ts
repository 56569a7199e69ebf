import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { page, pushToast } from './page.svelte';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('page state', () => {
  it('removes a toast 4 s after it was pushed, and an error only when dismissed', () => {
    const before = page.toasts.length;
    const id = pushToast('hello');
    vi.advanceTimersByTime(2000);
    const error = pushToast("Couldn't open https://quarrin.app/", 'error', { copy: 'https://quarrin.app/' });
    vi.advanceTimersByTime(2000);
    expect(page.toasts.find((t) => t.id === id)).toBeUndefined();
    // An error may say what to do next: it waits for the user however long they take.
    vi.advanceTimersByTime(10 * 60 * 1000);
    expect(page.toasts.find((t) => t.id === error)).toEqual({
      id: error,
      text: "Couldn't open https://quarrin.app/",
      kind: 'error',
      copy: 'https://quarrin.app/'
    });
    page.dismissToast(error);
    expect(page.toasts).toHaveLength(before);
  });

  // One that only tells goes by itself, later than a success and the later the longer it is.
  it.each([
    ['rule not found', 10_000],
    ['x'.repeat(250), 20_000]
  ])('lets an error toast go once it could be read: %#', (text, readable) => {
    const id = pushToast(text, 'error');
    vi.advanceTimersByTime(readable - 1);
    expect(page.toasts.find((t) => t.id === id)?.text).toBe(text);
    vi.advanceTimersByTime(1);
    expect(page.toasts.find((t) => t.id === id)).toBeUndefined();
  });

  // "The program is missing" or "isn't responding" no longer holds once the engine answers again.
  it('lets a toast about the engine go once the engine answers, and every other stay', () => {
    const before = page.toasts.length;
    const engine = pushToast("Couldn't start the engine. Quarrin's engine program is missing", 'error', { engine: true });
    const other = pushToast('rule not found', 'error');
    page.dismissEngineToasts();
    expect(page.toasts.find((t) => t.id === engine)).toBeUndefined();
    expect(page.toasts.find((t) => t.id === other)?.text).toBe('rule not found');
    page.dismissToast(other);
    expect(page.toasts).toHaveLength(before);
  });

  it('tracks runs and summarises the finished one', () => {
    page.applyRunEvent({ type: 'RunProgress', data: { run_id: 'ghost', done: 3 } });
    expect(page.activeRuns.size).toBe(0);
    page.applyRunEvent({ type: 'RunStarted', data: { run_id: 'a', rule_name: 'R' } });
    page.applyRunEvent({ type: 'RunProgress', data: { run_id: 'a', done: 7 } });
    expect(page.activeRuns.get('a')).toEqual({ runId: 'a', ruleName: 'R', done: 7 });
    expect(page.applyRunEvent({ type: 'RunFinished', data: { run_id: 'a', count: 9, cancelled: false } })).toEqual({
      ruleName: 'R',
      count: 9,
      cancelled: false
    });
    expect(page.applyRunEvent({ type: 'RunFinished', data: { run_id: 'b', count: 2, cancelled: true } })).toEqual({
      ruleName: '',
      count: 2,
      cancelled: true
    });
    expect(page.activeRuns.size).toBe(0);
  });

  // The engine that says a run finished did what was to follow it itself.
  it('does nothing of what waits on a run that finishes, also when the end came first', () => {
    const done: string[] = [];
    page.ifRunLost('c', () => done.push('c'), 10_000);
    page.applyRunEvent({ type: 'RunFinished', data: { run_id: 'c', count: 1, cancelled: false } });
    page.applyRunEvent({ type: 'RunFinished', data: { run_id: 'd', count: 0, cancelled: false } });
    page.ifRunLost('d', () => done.push('d'), 10_000);
    page.engineUptime(1, 60_000);
    expect(done).toEqual([]);
  });

  // The engine restarted while a run went on: it never says the run finished.
  it('does what waits for a run, and stops showing it, once an engine started after it answers', () => {
    const done: string[] = [];
    page.applyRunEvent({ type: 'RunStarted', data: { run_id: 'e', rule_name: 'R' } }, 10_000);
    page.ifRunLost('e', () => done.push('e'), 10_000);
    // The same engine, up since before the run.
    page.engineUptime(60, 12_000);
    expect(done).toEqual([]);
    expect(page.activeRuns.has('e')).toBe(true);
    // Started about when the run was asked: not surely after it.
    page.engineUptime(2, 12_000);
    expect(done).toEqual([]);
    // Up for 3 s at 15 s: started after the run was asked.
    page.engineUptime(3, 15_000);
    expect(done).toEqual(['e']);
    expect(page.activeRuns.has('e')).toBe(false);
    // Said once.
    page.engineUptime(3, 16_000);
    page.applyRunEvent({ type: 'RunFinished', data: { run_id: 'e', count: 0, cancelled: true } });
    expect(done).toEqual(['e']);
  });
});
