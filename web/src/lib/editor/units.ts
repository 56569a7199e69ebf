// Conversions between what the editor's fields show and what the rule
// records hold. The records hold unsigned whole numbers, so every number typed
// into a field is rounded and kept in range before it reaches the rule: a
// fraction of a byte or a second would make the background program refuse it.
import type { Rule, TimeWindow } from '../types/records';

const U32_MAX = 4294967295;
// Larger whole numbers do not survive a trip through a JavaScript number.
const U64_SAFE = Number.MAX_SAFE_INTEGER;

/** A typed number as a whole count in 0..max; empty or unreadable counts as 0. */
function wholeCount(value: number | string | null | undefined, max: number = U64_SAFE): number {
  const n = typeof value === 'number' ? value : Number(String(value ?? '').trim() || 0);
  if (!Number.isFinite(n)) return n === Infinity ? max : 0;
  return Math.min(max, Math.max(0, Math.round(n)));
}

const readNumber = (text: string): number => {
  const n = Number(text.trim());
  return Number.isFinite(n) ? n : 0;
};

/** Size bounds: the field shows decimal megabytes. */
export const mbFromBytes = (bytes: number | null | undefined): string => (bytes == null ? '' : String(bytes / 1_000_000));
export function bytesFromMb(text: string): number | null {
  if (text.trim() === '') return null;
  return wholeCount(Math.max(0, readNumber(text)) * 1_000_000);
}

/** Age: the field shows days, fractions as they come. */
export const daysFromSeconds = (seconds: number): string => String(seconds / 86_400);
export const secondsFromDays = (text: string): number => wholeCount(readNumber(text) * 86_400);

/** Image bounds in pixels. */
export const pixelsText = (v: number | null | undefined): string => (v == null ? '' : String(v));
export function pixelsFromText(text: string): number | null {
  if (text.trim() === '') return null;
  return wholeCount(readNumber(text), U32_MAX);
}

export type ScheduleUnit = 'min' | 'hr';
export interface ScheduleState {
  on: boolean;
  mode: 'every' | 'at';
  unit: ScheduleUnit;
  number: number | string;
  time: string;
}

export function scheduleFromRule(rule: Pick<Rule, 'schedule_secs' | 'schedule_at'>): ScheduleState {
  const secs = rule.schedule_secs;
  const at = rule.schedule_at;
  const on = secs != null || (at != null && at !== '');
  const mode = at != null && at !== '' ? 'at' : 'every';
  const hours = secs != null && secs !== 0 && secs % 3600 === 0;
  return {
    on,
    mode,
    unit: hours ? 'hr' : 'min',
    number: secs == null ? 30 : hours ? secs / 3600 : Math.round(secs / 60),
    time: at || '09:00'
  };
}

/** Writes the schedule into the rule; the interval is whole seconds, at least one unit. */
export function applySchedule(rule: Pick<Rule, 'schedule_secs' | 'schedule_at'>, s: ScheduleState): void {
  if (!s.on) {
    rule.schedule_secs = null;
    rule.schedule_at = null;
  } else if (s.mode === 'every') {
    const raw = typeof s.number === 'number' ? s.number : Number(String(s.number).trim() || 0);
    const n = Number.isFinite(raw) ? Math.max(1, raw) : 1;
    rule.schedule_secs = wholeCount(n * (s.unit === 'hr' ? 3600 : 60));
    rule.schedule_at = null;
  } else {
    rule.schedule_at = s.time || '09:00';
    rule.schedule_secs = null;
  }
}

export const clampMinute = (m: number): number => Math.min(1439, Math.max(0, Math.round(m)));

export function clockText(minutes: number): string {
  const m = clampMinute(minutes);
  return `${String(Math.floor(m / 60)).padStart(2, '0')}:${String(m % 60).padStart(2, '0')}`;
}

/** "H:MM" or "HH:MM" as minutes after midnight (clamped), or null for any other text. */
export function parseClock(text: string): number | null {
  const m = /^(\d{1,2}):(\d{2})$/.exec(text.trim());
  if (!m) return null;
  return clampMinute(Number(m[1]) * 60 + Number(m[2]));
}

/** Minutes of an "HH:MM" text with a missing part counting as 0. */
export function minutesOf(text: string): number {
  const [h, m] = text.split(':');
  const hh = Number(h) || 0;
  const mm = Number(m) || 0;
  return clampMinute(hh * 60 + mm);
}

export interface WindowState {
  on: boolean;
  start: string;
  end: string;
  days: number[];
}

export function windowFromRule(w: TimeWindow | null): WindowState {
  return {
    on: !!w,
    start: w ? clockText(w.start_min) : '09:00',
    end: w ? clockText(w.end_min) : '17:00',
    days: w ? [...(w.days ?? [])] : []
  };
}

export function windowToRule(s: WindowState): TimeWindow | null {
  if (!s.on) return null;
  return { start_min: minutesOf(s.start), end_min: minutesOf(s.end), days: [...s.days] };
}
