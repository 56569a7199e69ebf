// What a number field of the editor makes of the typed text: a figure for the
// rule, or the reason it is refused beside the field. Nothing typed is
// silently replaced: a figure below the field's least value, or a fraction in
// a field of whole numbers (pixels), is refused, never rounded or clamped.
import { parseNumber } from '../i18n/numbers';

export type NumberRefusal = 'notANumber' | 'belowMin' | 'notWhole';

export interface NumberRules {
  /** The least figure the field takes. */
  min?: number;
  /** Only whole numbers (a count of pixels). */
  whole?: boolean;
}

/** The figure (null for an empty field) or why the text is refused. */
export function readNumberInput(
  raw: string,
  locale: string,
  { min, whole = false }: NumberRules = {}
): { value: number | null } | { refused: NumberRefusal } {
  const n = parseNumber(raw, locale);
  if (n === null) return { value: null };
  if (!Number.isFinite(n)) return { refused: 'notANumber' };
  if (min !== undefined && n < min) return { refused: 'belowMin' };
  if (whole && !Number.isInteger(n)) return { refused: 'notWhole' };
  return { value: n };
}
