// Whether a rule's hours admit a moment, decided as the background program
// decides it: a run by hand outside them handles nothing, so the preview says
// so before Run instead of a run that quietly organizes 0 files.
import type { TimeWindow } from '../types/records';

/**
 * True when the window admits `now` (local time): its weekday (Sunday 0) is
 * among `days` (none listed: every day), and the minute of the day lies in
 * start ≤ m < end, or, for hours past midnight (start > end), m ≥ start or
 * m < end. No window admits every moment.
 */
export function inWindow(w: TimeWindow | null | undefined, now: Date): boolean {
  if (!w) return true;
  const days = w.days ?? [];
  if (days.length > 0 && !days.includes(now.getDay())) return false;
  const m = now.getHours() * 60 + now.getMinutes();
  return w.start_min <= w.end_min ? w.start_min <= m && m < w.end_min : m >= w.start_min || m < w.end_min;
}
