// The dashboard's derived figures, worked out from the daemon's statistics.
// Pure functions; the view only lays them out.
import type { Stats, TrashConfig } from '../types/records';
import { tagsSupported, type Platform } from '../helpers/platform';
import { formatNumber, intlLocale } from '../i18n/numbers';

export const DAY = 86_400;
export const WEEK = 7 * DAY;

/** To the nearest whole number, halves upward (also for negative values: -2.5 → -2). */
export const roundHalfUp = (x: number) => Math.floor(x + 0.5);

/** Bytes in the dashboard's size format, in the locale's digits: 512 B, 1.0 KB, 1.5 KB, 10 MB (German 1,5 KB). */
export function formatSize(bytes: number, locale: string): string {
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let n = Number.isFinite(bytes) && bytes > 0 ? bytes : 0;
  let u = 0;
  while (n >= 1024 && u < units.length - 1) {
    n /= 1024;
    u++;
  }
  const text =
    n < 10 && u > 0
      ? formatNumber(n, locale, { fractionDigits: 1, grouping: false })
      : formatNumber(Math.round(n), locale, { grouping: false });
  return `${text} ${units[u]}`;
}

/** Files per sweep to one decimal place, halves upward; 0 without sweeps. */
export function filesPerRun(totalRuns: number, totalBatches: number): number {
  if (!totalBatches) return 0;
  return Math.floor((totalRuns / totalBatches) * 10 + 0.5) / 10;
}

/** Files per sweep as the dashboard writes it, in the locale's format ("1,7" in German). */
export function perRunFigure(totalRuns: number, totalBatches: number, locale: string): string {
  return formatNumber(filesPerRun(totalRuns, totalBatches), locale);
}

export interface DayBar {
  day_unix: number;
  runs: number;
  bytes: number;
}

/** The current UTC day and the 29 before it, oldest first, with the chart's maximum. */
export function last30Days(byDay: Stats['by_day'], now: number): { days: DayBar[]; max: number; active: boolean } {
  const today = Math.floor(now / DAY) * DAY;
  const index = new Map<number, { runs: number; bytes: number }>();
  for (const d of byDay ?? []) index.set(d.day_unix, d);
  const days: DayBar[] = [];
  for (let i = 29; i >= 0; i--) {
    const day = today - i * DAY;
    const hit = index.get(day);
    days.push({ day_unix: day, runs: hit?.runs ?? 0, bytes: hit?.bytes ?? 0 });
  }
  const max = Math.max(1, ...days.map((d) => d.runs));
  return { days, max, active: days.some((d) => d.runs > 0) };
}

/** This week's runs against the week before, with the change in percent when it exists. */
export function weekTrend(byDay: Stats['by_day'], now: number): { thisWeek: number; prevWeek: number; change: number | null } {
  let thisWeek = 0;
  let prevWeek = 0;
  for (const d of byDay ?? []) {
    if (d.day_unix >= now - WEEK && d.day_unix < now + 1) thisWeek += d.runs;
    else if (d.day_unix >= now - 2 * WEEK && d.day_unix < now - WEEK) prevWeek += d.runs;
  }
  const change = prevWeek > 0 ? roundHalfUp(((thisWeek - prevWeek) / prevWeek) * 100) : null;
  return { thisWeek, prevWeek, change };
}

/** The busiest weekday (0 = Sunday) and the average runs per active day, or none without activity. */
export function rhythm(byDay: Stats['by_day']): { busiest: number; average: number } | null {
  const active = (byDay ?? []).filter((d) => d.runs > 0);
  if (!active.length) return null;
  const perWeekday = [0, 0, 0, 0, 0, 0, 0];
  let sum = 0;
  for (const d of active) {
    perWeekday[new Date(d.day_unix * 1000).getUTCDay()] += d.runs;
    sum += d.runs;
  }
  let busiest = 0;
  for (let i = 1; i < 7; i++) if (perWeekday[i] > perWeekday[busiest]) busiest = i;
  return { busiest, average: roundHalfUp(sum / active.length) };
}

/** The month change in percent (newest month against the one before it), or none. */
export function monthChange(byMonth: Stats['by_month']): number | null {
  const [cur, prev] = byMonth ?? [];
  if (!cur || !prev || !(prev.runs > 0)) return null;
  return roundHalfUp(((cur.runs - prev.runs) / prev.runs) * 100);
}

export type BreakdownTab = 'action' | 'filetype' | 'tag';

/** The breakdown tabs that have data, in their fixed order. */
export function breakdownTabs(stats: Stats, os: Platform): BreakdownTab[] {
  const tabs: BreakdownTab[] = [];
  if (stats.by_action?.length) tabs.push('action');
  if (stats.by_filetype?.length) tabs.push('filetype');
  if (stats.by_tag?.length && tagsSupported(os)) tabs.push('tag');
  return tabs;
}

export const shownTab = (chosen: BreakdownTab, tabs: BreakdownTab[]): BreakdownTab | null =>
  tabs.includes(chosen) ? chosen : (tabs[0] ?? null);

/** The catalogue key and values of the trash limits line, or none before the limits are known. */
export function trashLimitsLine(
  config: TrashConfig | null | undefined,
  locale: string
): { key: string; values: Record<string, string | number> } | null {
  if (!config) return null;
  const days = config.max_age_days > 0;
  const size = config.max_bytes > 0;
  if (days && size)
    return { key: 'dashboard.trashAutoBoth', values: { days: config.max_age_days, size: formatSize(config.max_bytes, locale) } };
  if (days) return { key: 'dashboard.trashAutoAge', values: { days: config.max_age_days } };
  if (size) return { key: 'dashboard.trashAutoSize', values: { size: formatSize(config.max_bytes, locale) } };
  return { key: 'dashboard.trashAutoNone', values: {} };
}

/** Which of n bars get a date label: up to four, spread evenly, none twice. */
export function labelIndices(n: number, most = 4): number[] {
  const t = Math.min(most, n);
  const out: number[] = [];
  for (let i = 0; i < t; i++) {
    const idx = t === 1 ? 0 : roundHalfUp((i * (n - 1)) / (t - 1));
    if (!out.includes(idx)) out.push(idx);
  }
  return out;
}

/** Where a label sits under bar i of n, as a fraction of the chart's width. */
export const labelPosition = (i: number, n: number) => (n <= 1 ? 0.5 : (i + 0.5) / n);

// Building an Intl formatter is far slower than using one; long lists format
// hundreds of dates, so formatters are kept per language and options.
const formatters = new Map<string, Intl.DateTimeFormat>();

function dateFormat(locale: string, options: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  const key = `d|${locale}|${JSON.stringify(options)}`;
  let f = formatters.get(key);
  if (!f) {
    f = new Intl.DateTimeFormat(intlLocale(locale), { numberingSystem: 'latn', ...options });
    formatters.set(key, f);
  }
  return f;
}

/** A UTC day as a short month and day in the user's language ("Dec 14"). */
export function shortDay(dayUnix: number, locale: string): string {
  return dateFormat(locale, { month: 'short', day: 'numeric', timeZone: 'UTC' }).format(new Date(dayUnix * 1000));
}

/** A "YYYY-MM" month as its short name and year ("Dec 2026"); the text itself when it is no month. */
export function shortMonth(month: string, locale: string): string {
  const m = /^(\d{4})-(\d{2})$/.exec(month);
  if (!m) return month;
  return dateFormat(locale, { month: 'short', year: 'numeric', timeZone: 'UTC' }).format(
    new Date(Date.UTC(Number(m[1]), Number(m[2]) - 1, 1))
  );
}

/** The full name of a weekday (0 = Sunday) in the user's language. */
export function weekdayName(day: number, locale: string): string {
  // 2023-01-01 was a Sunday.
  return dateFormat(locale, { weekday: 'long', timeZone: 'UTC' }).format(new Date(Date.UTC(2023, 0, 1 + day)));
}

/** Local date, or date and time, of a Unix second in the user's language. */
export function localDate(unix: number, locale: string, withTime = false): string {
  const d = new Date(unix * 1000);
  if (!Number.isFinite(d.getTime())) return '';
  return dateFormat(locale, withTime ? { dateStyle: 'medium', timeStyle: 'short' } : { dateStyle: 'medium' }).format(d);
}

export function groupedNumber(n: number, locale: string): string {
  return formatNumber(n, locale);
}
