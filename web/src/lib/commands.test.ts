// The page's command map against the desktop program's real command table:
// a command the page can send must be registered there, with the same
// arguments and answer.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { describe, expect, it } from 'vitest';
import { commandTable } from './commands';

interface RealShape {
  name: string;
  args: Record<string, string>;
  answer: string;
}

function pageBridge(): string | null {
  const built = path.resolve(__dirname, '../../../build/ui/quarrin_page_bridge');
  const bin = process.env.QUARRIN_PAGE_BRIDGE || built;
  return fs.existsSync(bin) ? bin : null;
}

const bin = pageBridge();
if (!bin && process.env.CI) throw new Error('quarrin_page_bridge is not built');

describe.skipIf(!bin)('the command map', () => {
  const real: RealShape[] = bin ? JSON.parse(execFileSync(bin, ['--list-commands'], { encoding: 'utf8' })) : [];
  const byName = new Map(real.map((c) => [c.name, c]));

  it('reads a real table', () => {
    expect(byName.get('daemon_request')).toEqual({ name: 'daemon_request', args: { req: 'Request' }, answer: 'Response' });
  });

  it.each(Object.entries(commandTable))('%s is registered with the same arguments and answer', (name, shape) => {
    expect(byName.get(name), `${name} is not in the desktop program's table`).toEqual({ name, args: shape.args, answer: shape.answer });
  });

  it('leaves out no command of the table, so the fakes answer only real ones', () => {
    expect(Object.keys(commandTable).sort()).toEqual([...byName.keys()].sort());
  });
});
