// The download's progress line: "37%", or "37% · 12.5 / 80.0 MB" once the size is known.
import { formatNumber } from '../i18n/numbers';

const MB = 1048576;

export function progressLine(percent: number, received: number, total: number, locale: string): string {
  if (!total) return `${percent}%`;
  return `${percent}% · ${formatNumber(received / MB, locale, { fractionDigits: 1 })} / ${formatNumber(total / MB, locale, { fractionDigits: 1 })} MB`;
}
