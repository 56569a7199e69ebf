// A view composes its parts: one that grows past a few hundred lines holds
// parts of its own that want their own file (as dashboard/ and rules/ do).
import { describe, expect, it } from 'vitest';
import fs from 'node:fs';
import path from 'node:path';

const LIMIT = 500;

describe('views', () => {
  const dir = __dirname;
  const views = fs.readdirSync(dir).filter((f) => f.endsWith('.svelte'));
  it.each(views)('%s stays within 500 lines', (f) => {
    const lines = fs.readFileSync(path.join(dir, f), 'utf8').split('\n').length;
    expect(lines).toBeLessThanOrEqual(LIMIT);
  });
});
