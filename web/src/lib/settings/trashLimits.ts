// The trash limits as the settings form shows them (days, GB of 1024³ bytes,
// one decimal) and the limits a save sends back. A field the user left as it
// was loaded is sent with the background program's exact value: the shown GB
// are rounded, and writing the rounded value back would move the size cap
// (and prune the trash under it) without the user asking.
import { parseNumber } from '../i18n/numbers';
import type { TrashConfig } from '../types/records';

export const GIB = 1024 ** 3;

/** Bytes as the GB figure of the form, rounded to one decimal (halves up). */
export function bytesToGb(bytes: number): number {
  return Math.round((bytes / GIB) * 10) / 10;
}

type Field = number | string | null | undefined;

/** A field's figure in the locale's format; null when empty, NaN when not a number. */
function readField(field: Field, locale: string): number | null {
  if (field == null) return null;
  if (typeof field === 'number') return field;
  const n = parseNumber(field, locale);
  return n === null || Number.isFinite(n) ? n : NaN;
}

function fieldNumber(field: Field, locale: string): number {
  const n = readField(field, locale) ?? 0;
  return Number.isFinite(n) ? n : 0;
}

/** Why a field is refused: text that is no number, a negative figure, a fraction of a day. */
export type FieldRefusal = 'notANumber' | 'negative' | 'wholeDays';

/**
 * Why a field cannot be saved, or null when it can. Only 0 or an empty field
 * switches a limit off, as the hint says; anything else that would end up as
 * 0 ("5 GB", "-5", "0.5" days) is refused beside the field before anything is
 * saved, or the page would say saved while the limit went off.
 */
export function fieldRefusal(field: Field, kind: 'age' | 'size', locale = 'en'): FieldRefusal | null {
  const n = readField(field, locale);
  if (n === null) return null;
  if (Number.isNaN(n)) return 'notANumber';
  if (n < 0) return 'negative';
  if (kind === 'age' && !Number.isInteger(n)) return 'wholeDays';
  return null;
}

/** The age field as whole days; empty gives 0 (limit off). The form refuses what is not a whole day first. */
export function ageFieldToDays(field: Field, locale = 'en'): number {
  return Math.max(0, Math.floor(fieldNumber(field, locale)));
}

/** The size field (GB) as bytes; empty gives 0 (limit off), and a size above 0 is never 0 bytes. */
export function sizeFieldToBytes(field: Field, locale = 'en'): number {
  const gb = fieldNumber(field, locale);
  return gb > 0 ? Math.max(1, Math.round(gb * GIB)) : 0;
}

export interface TrashForm {
  age: number | string | null;
  size: number | string | null;
}

/** The form's values for limits the background program reported. */
export function formFromConfig(config: TrashConfig): { age: number; size: number } {
  return { age: config.max_age_days, size: bytesToGb(config.max_bytes) };
}

/** Whether the field holds the figure it was loaded with, however it is written. */
export function sameField(field: Field, shown: number, locale = 'en'): boolean {
  return readField(field, locale) === shown;
}

/** The limits to send for the form, keeping every untouched value exactly as loaded. */
export function configToSave(loaded: TrashConfig, form: TrashForm, locale = 'en'): TrashConfig {
  const shown = formFromConfig(loaded);
  return {
    max_age_days: sameField(form.age, shown.age, locale) ? loaded.max_age_days : ageFieldToDays(form.age, locale),
    max_bytes: sameField(form.size, shown.size, locale) ? loaded.max_bytes : sizeFieldToBytes(form.size, locale)
  };
}
