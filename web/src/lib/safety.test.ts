import { describe, expect, it } from 'vitest';
import fs from 'node:fs';
import path from 'node:path';

// Outside text (file names, rule names, errors, notification bodies) must
// never reach the page as markup: with the bridge behind the page, a script
// in a file name would be a command.
function files(dir: string): string[] {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((d) => {
    const p = path.join(dir, d.name);
    return d.isDirectory() ? files(p) : [p];
  });
}

describe('page sources', () => {
  const src = path.resolve(__dirname, '..');
  const sources = files(src).filter((f) => /\.(svelte|ts)$/.test(f) && !f.endsWith('.test.ts'));

  it('never render HTML from strings', () => {
    for (const f of sources) {
      const text = fs.readFileSync(f, 'utf8');
      expect(text.includes('{@html'), f).toBe(false);
      expect(/\.innerHTML\s*=|insertAdjacentHTML|outerHTML\s*=/.test(text), f).toBe(false);
    }
  });

  it('touch the desktop bridge object only in the bridge module', () => {
    for (const f of sources) {
      if (f.endsWith(path.join('lib', 'bridge.ts'))) continue;
      expect(fs.readFileSync(f, 'utf8').includes('__QUARRIN__'), f).toBe(false);
    }
  });
});
