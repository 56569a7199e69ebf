// What the activity view shows of the history: which entries pass the
// filters, how they are gathered into cards, the filter choices, and today's
// undoable count shared with the dashboard. Pure functions, no requests.
import { isUndoable } from '../api';
import type { HistoryEntry } from '../types/records';
import { actionChoices, actionLabelKey, type ActionChoice } from '../helpers/vocab';
import type { Platform } from '../helpers/platform';

/** How many entries both views ask for; the daemon's answer is the newest ones. */
export const HISTORY_LIMIT = 1000;

export type StatusFilter = 'all' | 'ok' | 'error' | 'undone' | 'simulated';
export type DateMode = 'all' | 'after' | 'before' | 'on';
export type SortOrder = 'desc' | 'asc';

export interface ActivityFilters {
  search: string;
  status: StatusFilter;
  rule: string;
  action: string;
  tag: string;
  dateMode: DateMode;
  date: string;
}

export const noFilters = (): ActivityFilters => ({
  search: '',
  status: 'all',
  rule: '',
  action: '',
  tag: '',
  dateMode: 'all',
  date: ''
});

/** Where the entry's file (or its product) ended up: the last record with a `to`. */
export function destination(entry: HistoryEntry): string | null {
  const records = entry.records ?? [];
  for (let i = records.length - 1; i >= 0; i--) {
    const to = records[i]?.to;
    if (to) return to;
  }
  return null;
}

/**
 * The catalogue key naming an action as the daemon records it ("Move",
 * "Tag", …), or null for a name the page does not know, which is shown as is.
 */
export function actionNameKey(action: string, platform: Platform): string | null {
  return (actionChoices as readonly string[]).includes(action) ? actionLabelKey(action as ActionChoice, platform) : null;
}

export function activeFilterCount(f: ActivityFilters): number {
  let n = 0;
  if (f.search.trim()) n++;
  if (f.status !== 'all') n++;
  if (f.dateMode !== 'all') n++;
  if (f.rule) n++;
  if (f.action) n++;
  if (f.tag) n++;
  return n;
}

const sorted = (set: Set<string>) => [...set].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));

/** The distinct rule names, action names and tags of the loaded entries, sorted. */
export function filterChoices(entries: HistoryEntry[]): { rules: string[]; actions: string[]; tags: string[] } {
  const rules = new Set<string>();
  const actions = new Set<string>();
  const tags = new Set<string>();
  for (const e of entries) {
    rules.add(e.rule_name);
    for (const r of e.records ?? []) if (r && typeof r.action === 'string') actions.add(r.action);
    for (const tag of e.tags ?? []) tags.add(tag);
  }
  return { rules: sorted(rules), actions: sorted(actions), tags: sorted(tags) };
}

/** Local midnight starting the given "YYYY-MM-DD" date and the next one, as Unix seconds. */
export function dayBounds(date: string): [number, number] | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(date);
  if (!m) return null;
  const y = Number(m[1]);
  const mo = Number(m[2]) - 1;
  const d = Number(m[3]);
  const start = new Date(y, mo, d, 0, 0, 0, 0).getTime();
  const end = new Date(y, mo, d + 1, 0, 0, 0, 0).getTime();
  if (!Number.isFinite(start) || !Number.isFinite(end)) return null;
  return [Math.floor(start / 1000), Math.floor(end / 1000)];
}

function passes(e: HistoryEntry, f: ActivityFilters, needle: string, bounds: [number, number] | null): boolean {
  if (
    needle &&
    !(
      String(e.file ?? '')
        .toLowerCase()
        .includes(needle) ||
      String(e.rule_name ?? '')
        .toLowerCase()
        .includes(needle)
    )
  )
    return false;
  switch (f.status) {
    case 'ok':
      if (e.status !== 'ok' || e.undone || e.simulated) return false;
      break;
    case 'error':
      if (e.status !== 'error') return false;
      break;
    case 'undone':
      if (!e.undone) return false;
      break;
    case 'simulated':
      if (!e.simulated) return false;
      break;
  }
  if (f.rule && e.rule_name !== f.rule) return false;
  if (f.action && !(e.records ?? []).some((r) => r && r.action === f.action)) return false;
  if (f.tag && !(e.tags ?? []).includes(f.tag)) return false;
  if (bounds) {
    const [d0, d1] = bounds;
    if (f.dateMode === 'on' && !(e.at_unix >= d0 && e.at_unix < d1)) return false;
    if (f.dateMode === 'after' && !(e.at_unix >= d1)) return false;
    if (f.dateMode === 'before' && !(e.at_unix < d0)) return false;
  }
  return true;
}

/**
 * The entries that pass every filter, sorted by time. The daemon answers newest
 * first, later runs of the same second before earlier ones, so runs of one
 * second keep the answer's order newest first and the reverse oldest first:
 * the two orders are exact mirrors.
 */
export function shownEntries(entries: HistoryEntry[], f: ActivityFilters, sort: SortOrder): HistoryEntry[] {
  const needle = f.search.trim().toLowerCase();
  const bounds = f.dateMode !== 'all' && f.date ? dayBounds(f.date) : null;
  const kept = entries.filter((e) => passes(e, f, needle, bounds));
  const newestFirst = kept
    .map((e, i) => ({ e, i }))
    .sort((a, b) => b.e.at_unix - a.e.at_unix || a.i - b.i)
    .map((x) => x.e);
  return sort === 'asc' ? newestFirst.reverse() : newestFirst;
}

export interface EntryGroup {
  key: string;
  entries: HistoryEntry[];
  /** Newest time when sorted newest first, oldest when sorted oldest first. */
  at: number;
  ruleName: string;
}

export const groupKey = (e: HistoryEntry) => (e.batch_id ? `b:${e.batch_id}` : `r:${e.run_id}`);

/** Gathers the shown entries by batch (or run), in the order of each group's first entry. */
export function groupEntries(shown: HistoryEntry[], sort: SortOrder): EntryGroup[] {
  const groups = new Map<string, EntryGroup>();
  for (const e of shown) {
    const key = groupKey(e);
    const g = groups.get(key);
    if (g) {
      g.entries.push(e);
      g.at = sort === 'asc' ? Math.min(g.at, e.at_unix) : Math.max(g.at, e.at_unix);
    } else {
      groups.set(key, { key, entries: [e], at: e.at_unix, ruleName: e.rule_name });
    }
  }
  return [...groups.values()];
}

/**
 * The file count a group's header shows: the whole batch as the engine counts
 * it, which the history's limit may cut, unless filters pick among its entries.
 */
export function groupFileCount(g: EntryGroup, filtered: boolean): number {
  const whole = g.entries[0]?.batch_runs;
  return !filtered && typeof whole === 'number' ? Math.max(whole, g.entries.length) : g.entries.length;
}

/** Today's undoable count, and whether it may be short ("at least"). */
export interface TodayCount {
  count: number;
  atLeast: boolean;
}

/**
 * Today's undoable count: the engine's, counted over the whole history, when
 * it told it; else the one of the loaded entries, which the limit may cut.
 */
export function todayCountOf(entries: HistoryEntry[], startOfToday: number, engineCount: number | null): TodayCount {
  if (engineCount !== null) return { count: engineCount, atLeast: false };
  return { count: todaysUndoableCount(entries, startOfToday), atLeast: todaysCountIsLowerBound(entries, startOfToday) };
}

/** Undoable entries from the start of today on, among all loaded entries. */
export function todaysUndoableCount(entries: HistoryEntry[], startOfToday: number): number {
  let n = 0;
  for (const e of entries) if (e.at_unix >= startOfToday && isUndoable(e)) n++;
  return n;
}

/**
 * True when today's count may be short: the answer was cut at the limit and
 * its oldest entry is still from today, so older runs of today were not seen.
 */
export function todaysCountIsLowerBound(entries: HistoryEntry[], startOfToday: number, limit = HISTORY_LIMIT): boolean {
  if (entries.length < limit) return false;
  let oldest = Infinity;
  for (const e of entries) oldest = Math.min(oldest, e.at_unix);
  return oldest >= startOfToday;
}
