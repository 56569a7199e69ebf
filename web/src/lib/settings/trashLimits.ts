// The trash limits as the settings form shows them (days, GB of 1024³ bytes,
// one decimal) and the limits a save sends back. A field the user left as it
// was loaded is sent with the background program's exact value: the shown GB
// are rounded, and writing the rounded value back would move the size cap
// (and prune the trash under it) without the user asking.
import type { TrashConfig } from '../types/records';

export const GIB = 1024 ** 3;

/** Bytes as the GB figure of the form, rounded to one decimal (halves up). */
export function bytesToGb(bytes: number): number {
  return Math.round((bytes / GIB) * 10) / 10;
}

function fieldNumber(field: number | string | null | undefined): number {
  if (field == null) return 0;
  if (typeof field === 'string' && field.trim() === '') return 0;
  const n = Number(field);
  return Number.isFinite(n) ? n : 0;
}

/** The age field as whole days; empty, non-numeric or negative gives 0 (limit off). */
export function ageFieldToDays(field: number | string | null | undefined): number {
  return Math.max(0, Math.floor(fieldNumber(field)));
}

/** The size field (GB) as bytes; empty, non-numeric or negative gives 0 (limit off). */
export function sizeFieldToBytes(field: number | string | null | undefined): number {
  return Math.max(0, Math.round(fieldNumber(field) * GIB));
}

export interface TrashForm {
  age: number | string | null;
  size: number | string | null;
}

/** The form's values for limits the background program reported. */
export function formFromConfig(config: TrashConfig): { age: number; size: number } {
  return { age: config.max_age_days, size: bytesToGb(config.max_bytes) };
}

function sameField(field: number | string | null | undefined, shown: number): boolean {
  if (field == null || (typeof field === 'string' && field.trim() === '')) return false;
  return Number(field) === shown;
}

/** The limits to send for the form, keeping every untouched value exactly as loaded. */
export function configToSave(loaded: TrashConfig, form: TrashForm): TrashConfig {
  const shown = formFromConfig(loaded);
  return {
    max_age_days: sameField(form.age, shown.age) ? loaded.max_age_days : ageFieldToDays(form.age),
    max_bytes: sameField(form.size, shown.size) ? loaded.max_bytes : sizeFieldToBytes(form.size)
  };
}
