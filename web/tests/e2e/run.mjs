// Browser tests of the built page. Usage: node tests/e2e/run.mjs [name filter]
// Every tests/e2e/*.e2e.mjs file registers its tests; they run in name order.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { run } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../../build');
for (const f of fs
  .readdirSync(here)
  .filter((f) => f.endsWith('.e2e.mjs'))
  .sort()) {
  await import(pathToFileURL(path.join(here, f)).href);
}
await run({ root });
