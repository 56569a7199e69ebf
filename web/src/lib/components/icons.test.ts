// The package depends on no emoji font, and a desktop without one draws an
// emoji as an empty box: the page's own texts use the marks the text faces
// every desktop has draw, and pictures (Icon) for the rest.
import { describe, expect, it } from 'vitest';

const sources = import.meta.glob(['/src/**/*.svelte', '/src/**/*.ts', '/src/**/*.html', '/src/**/*.css', '!/src/**/*.test.ts'], {
  query: '?raw',
  import: 'default',
  eager: true
}) as Record<string, string>;

// Drawn by DejaVu Sans, which the toolkit's font set brings.
const TEXT_MARKS = new Set(['✓', '✗', '✕', '⚠', '©', '®', '™', '↔']);

describe("the page's sources", () => {
  it('are all looked at', () => {
    expect(Object.keys(sources).some((f) => f.endsWith('WelcomeTour.svelte'))).toBe(true);
    expect(Object.keys(sources).length).toBeGreaterThan(50);
  });

  it('draw no character only an emoji font has', () => {
    const found: string[] = [];
    for (const [file, text] of Object.entries(sources)) {
      // Comments may name what a mark once was.
      const code = text.replace(/\/\*[\s\S]*?\*\/|(^|[^:])\/\/.*$|<!--[\s\S]*?-->/gm, '$1');
      for (const m of code.matchAll(/\p{Extended_Pictographic}|\uFE0F/gu))
        if (!TEXT_MARKS.has(m[0])) found.push(`${file}: ${m[0]} (U+${m[0].codePointAt(0)!.toString(16)})`);
    }
    expect(found).toEqual([]);
  });
});
