// What the user reads after an undo that fell short: what was taken back,
// which file could not be and why, and what they can do, in their language.
// The engine's own text (run identifiers, full paths, English) stays in its
// log.
import { formatMessage } from '../i18n/index.svelte';
import type { UndoReport, UndoSnag } from '../types/records';

const reasonKeys: Record<string, string> = {
  gone: 'activity.undoSnagGone',
  trash_emptied: 'activity.undoSnagTrashEmptied',
  unknown_folder: 'activity.undoSnagUnknownFolder',
  changed: 'activity.undoSnagChanged',
  link: 'activity.undoSnagLink',
  too_large: 'activity.undoSnagTooLarge',
  failed: 'activity.undoSnagFailed',
  unreadable: 'activity.undoSnagUnreadable'
};

/** How many files a report names; the rest are counted. */
export const SNAGS_NAMED = 3;

/** The last part of a path: the name the user knows the file by. */
export function fileName(path: string): string {
  const trimmed = path.replace(/\/+$/, '');
  const at = trimmed.lastIndexOf('/');
  return at >= 0 && at < trimmed.length - 1 ? trimmed.slice(at + 1) : trimmed || path;
}

/** One sentence for one file that was not put back; an unknown reason reads as a passing failure. */
export function snagText(snag: UndoSnag): string {
  return formatMessage(reasonKeys[snag.reason] ?? reasonKeys.failed, { values: { file: fileName(snag.file) } });
}

/**
 * The whole message. `many`: the undo was of a batch or of a day, so how many
 * runs were taken back is said first.
 */
export function undoReportText(report: UndoReport, many: boolean): string {
  const parts: string[] = [];
  if (many && report.undone > 0) parts.push(formatMessage('activity.undoRunsDone', { values: { count: report.undone } }));
  if (report.snags.some((s) => s.reason === 'history')) {
    parts.push(formatMessage('activity.undoSnagHistory'), formatMessage('activity.undoHintHistory'));
    return parts.join(' ');
  }
  for (const snag of report.snags.slice(0, SNAGS_NAMED)) parts.push(snagText(snag));
  const more = report.snags.length - SNAGS_NAMED;
  if (more > 0) parts.push(formatMessage('activity.undoSnagsMore', { values: { count: more } }));
  if (report.snags.some((s) => !s.settled && s.reason !== 'unreadable')) parts.push(formatMessage('activity.undoHintRetry'));
  else if (report.undone > 0 && report.snags.some((s) => s.settled)) parts.push(formatMessage('activity.undoHintSettled'));
  // Nothing came back: the run stays as it is, to be undone once its file is back.
  else if (report.snags.some((s) => s.reason === 'gone')) parts.push(formatMessage('activity.undoBlockedHint'));
  return parts.join(' ');
}

/**
 * For a run whose Undo puts back all but some files, beside that Undo: what
 * will stay ("“photo.xmp” can’t be put back; the rest can.").
 */
export function undoPartialText(snags: UndoSnag[]): string {
  const file = fileName(snags[0]?.file ?? '');
  if (snags.length <= 1) return formatMessage('activity.undoPartial', { values: { file } });
  return formatMessage('activity.undoPartialMore', { values: { file, count: snags.length - 1 } });
}

const leftKeys: Record<string, string> = {
  gone: 'activity.leftGone',
  trash_emptied: 'activity.leftTrashEmptied',
  unknown_folder: 'activity.leftUnknownFolder',
  changed: 'activity.leftChanged',
  link: 'activity.leftLink',
  too_large: 'activity.leftTooLarge'
};

/**
 * What an undo left where it was, one sentence a file ("“photo.xmp” not put
 * back: the file was gone."). `away`: what keeps the run from coming back
 * now; where putting a file back would give the run its Undo again, says so.
 */
export function notPutBackText(parts: UndoSnag[], away: UndoSnag[] = []): string {
  const said = parts
    .slice(0, SNAGS_NAMED)
    .map((p) => formatMessage(leftKeys[p.reason] ?? 'activity.leftOther', { values: { file: fileName(p.file) } }));
  const more = parts.length - SNAGS_NAMED;
  if (more > 0) said.push(formatMessage('activity.undoSnagsMore', { values: { count: more } }));
  if (away.some((s) => s.reason === 'gone')) said.push(formatMessage('activity.undoBlockedHint'));
  return said.join(' ');
}

/**
 * Why a run's undo would not go through whole as things stand now, for its
 * row in place of the Undo it cannot offer: the same sentences a refused undo
 * gives, and when a file was only moved or deleted since, how to make the run
 * undoable again.
 */
export function undoBlockedText(snags: UndoSnag[]): string {
  const parts = snags.slice(0, SNAGS_NAMED).map(snagText);
  const more = snags.length - SNAGS_NAMED;
  if (more > 0) parts.push(formatMessage('activity.undoSnagsMore', { values: { count: more } }));
  if (snags.some((s) => s.reason === 'gone')) parts.push(formatMessage('activity.undoBlockedHint'));
  return parts.join(' ');
}

/** Whether the undo left nothing to try again: every file not put back never can be. */
export function undoReportSettled(report: UndoReport): boolean {
  return report.snags.every((s) => s.settled);
}
