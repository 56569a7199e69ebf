// German addresses the user one way throughout: the formal "Sie", never "du".
import { describe, expect, it } from 'vitest';
import de from './messages/de.json';

function* leaves(o: unknown, path = ''): Generator<[string, string]> {
  if (typeof o === 'string') yield [path, o];
  else if (o && typeof o === 'object') for (const [k, v] of Object.entries(o)) yield* leaves(v, path ? `${path}.${k}` : k);
}

describe('German', () => {
  it('never says "du"', () => {
    const informal = /\b(du|dich|dir|dein|deine|deinen|deinem|deiner|deines|Schreib|lass|übergib)\b/;
    const found = [...leaves(de)].filter(([, text]) => informal.test(text)).map(([key]) => key);
    expect(found).toEqual([]);
  });
});
