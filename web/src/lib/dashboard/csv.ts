// The history export. File names and rule names are outside text: a cell that
// a spreadsheet would read as a formula is made inert with a leading
// apostrophe, and every text cell is quoted.
import type { HistoryEntry } from '../types/records';

export const CSV_HEADER = 'time,rule,status,file,actions';

const FORMULA_START = /^[=+\-@\t\r]/;

export function csvCell(value: string | null | undefined): string {
  let text = value == null ? '' : String(value);
  if (FORMULA_START.test(text)) text = "'" + text;
  return '"' + text.replace(/"/g, '""') + '"';
}

/** ISO 8601 UTC with milliseconds; empty for a time no date can hold. */
function isoTime(unix: number): string {
  const d = new Date(Number(unix) * 1000);
  return Number.isFinite(d.getTime()) ? d.toISOString() : '';
}

/**
 * An undone run is "undone", whatever it recorded when it ran: the file is back
 * where it was. The known statuses go out bare; anything else is outside text
 * and is quoted.
 */
function statusCell(e: HistoryEntry): string {
  if (e.undone) return 'undone';
  return e.status === 'ok' || e.status === 'error' ? e.status : csvCell(e.status);
}

export function historyToCsv(entries: HistoryEntry[]): string {
  const lines = [CSV_HEADER];
  for (const e of entries) {
    const actions = (e.records ?? []).map((r) => r?.action ?? '').join(' ');
    lines.push([isoTime(e.at_unix), csvCell(e.rule_name), statusCell(e), csvCell(e.file), csvCell(actions)].join(','));
  }
  return lines.join('\r\n');
}
