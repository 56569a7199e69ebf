// The download's progress line: "37%", or "37% · 12.5 / 80.0 MB" once the size is known.
const MB = 1048576;

export function progressLine(percent: number, received: number, total: number): string {
  if (!total) return `${percent}%`;
  return `${percent}% · ${(received / MB).toFixed(1)} / ${(total / MB).toFixed(1)} MB`;
}
