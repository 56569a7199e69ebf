// "Undo everything from today", shared by the activity view and the dashboard:
// the count, the desktop's own confirmation and the request with its toasts.
import { daemonApi, inDesktopShell, UndoShortError } from '../api';
import { pushToast } from '../state/page.svelte';
import { EngineDownError } from '../state/engine.svelte';
import { formatMessage } from '../i18n/index.svelte';
import type { TodayCount } from './activity';
import { undoReportText } from './undoReport';

/**
 * The question as the desktop program reads it: its two buttons' labels in
 * the page's language follow it, each behind a unit separator, so that the
 * native dialog does not show its stock ones in the system's language.
 */
export function confirmMessage(text: string, ok: string, shell = inDesktopShell()): string {
  return shell ? `${text}\u001f${ok}\u001f${formatMessage('editor.cancel')}` : text;
}

/**
 * Asks through the web view's own dialog, which the desktop program shows as a
 * native one with `ok` and Cancel as its buttons. Without a dialog facility
 * nothing is confirmed.
 */
export function confirmDesktop(text: string, ok: string): boolean {
  try {
    return typeof window !== 'undefined' && typeof window.confirm === 'function' && window.confirm(confirmMessage(text, ok)) === true;
  } catch {
    return false;
  }
}

/** The confirmation text; "at least" when the count may be short. */
export function undoTodayConfirmText(today: TodayCount): string {
  return formatMessage('activity.undoTodayConfirm', { values: { count: today.count, atLeast: today.atLeast ? 'yes' : 'no' } });
}

/**
 * Confirms and sends the undo of today. Resolves with "done" after the request
 * succeeded (the toast is shown), "failed" after an error toast, or "skipped"
 * when the user refused or there was nothing to undo (`nothingToast` says
 * whether that case tells the user).
 */
export async function undoEverythingToday(
  today: TodayCount,
  opts: { nothingToast: boolean; onStart?: () => void }
): Promise<'done' | 'failed' | 'skipped'> {
  if (today.count === 0) {
    if (opts.nothingToast) pushToast(formatMessage('activity.undoTodayNothing'));
    return 'skipped';
  }
  if (!confirmDesktop(undoTodayConfirmText(today), formatMessage('activity.undo'))) return 'skipped';
  opts.onStart?.();
  try {
    const reversed = await daemonApi.undoToday();
    pushToast(formatMessage('activity.undoTodayDone', { values: { count: Number(reversed) || 0 } }));
    return 'done';
  } catch (e) {
    toastUndoShort(e, true);
    // What could be taken back was: the lists are to show it.
    return e instanceof UndoShortError && e.report.undone > 0 ? 'done' : 'failed';
  }
}

/**
 * Tells how an undo that did not go through whole ended. One that put back all
 * that could ever come back, and left only what was said beforehand, is no
 * failure; anything else is told as one.
 */
export function toastUndoShort(e: unknown, many: boolean): void {
  const asOffered = e instanceof UndoShortError && e.report.undone > 0 && e.report.snags.every((s) => s.settled);
  if (asOffered) pushToast(errorText(e, many));
  else toastFailure(e, errorText(e, many));
}

/** Tells a failure in a toast; one that says the engine is away goes once the engine answers again. */
export function toastFailure(e: unknown, text: string = errorText(e)): void {
  pushToast(text, 'error', { engine: e instanceof EngineDownError });
}

/**
 * The engine's refusal of a request the page knows: `key` says what happened
 * in the user's language, the engine's own text follows as the detail. An
 * engine that is away is told as everywhere else.
 */
export function toastAnswer(e: unknown, key: string): void {
  toastFailure(e, e instanceof EngineDownError ? errorText(e) : formatMessage(key, { values: { detail: errorText(e) } }));
}

/**
 * The text of a failure as the user should read it: an undo that fell short
 * in their language (`many`: of a batch or a day), anything else as it came.
 */
export function errorText(e: unknown, many = false): string {
  if (e instanceof UndoShortError) return undoReportText(e.report, many);
  if (e instanceof Error) return e.message || String(e);
  return typeof e === 'string' ? e : String(e);
}
