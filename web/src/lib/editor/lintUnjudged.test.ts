// A check that cannot take a script in (a reader giving up on it) leaves the
// editor open with a note saying so, not an editor that never opens.
import { describe, expect, it, vi } from 'vitest';
import type { Rule } from '../types/records';
import { lintRule } from './lint';
import { newRule } from './newRule';

vi.mock('./scriptCommands', async (original) => ({
  ...(await original<typeof import('./scriptCommands')>()),
  takesOnlyData: () => {
    throw new RangeError('Maximum call stack size exceeded');
  }
}));

describe('a script the checks cannot judge', () => {
  it('is a note on the Do tab', () => {
    const rule: Rule = {
      ...newRule(),
      watch: { folders: ['/home/ann/in'], recursive: false },
      actions: [{ type: 'RunScript', program: 'sh', args: ['-c', 'echo {name}'], capture_output: false }]
    };
    expect(lintRule(rule, '2026-12-14').filter((i) => i.id.startsWith('shellToken'))).toEqual([
      { id: 'shellTokenUnjudged', level: 'warn' }
    ]);
  });
});
