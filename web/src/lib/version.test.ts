// One version for the whole project: the page's package carries the version
// of the CMake project, which every program is built with.
import fs from 'node:fs';
import path from 'node:path';
import { expect, it } from 'vitest';
import pkg from '../../package.json';

it("the package's version is the project's", () => {
  const cmake = fs.readFileSync(path.resolve(__dirname, '../../../CMakeLists.txt'), 'utf8');
  const project = /project\(\s*quarrin\s+VERSION\s+([0-9][0-9.]*)/i.exec(cmake);
  expect(project, 'project(quarrin VERSION …) in CMakeLists.txt').not.toBeNull();
  expect(pkg.version).toBe(project![1]);
});
