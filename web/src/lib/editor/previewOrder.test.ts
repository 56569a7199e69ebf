import { describe, expect, it } from 'vitest';
import type { PlanStep } from '../types/records';
import { stepsByFile } from './previewOrder';

const step = (file: string, action = 'Move'): PlanStep => ({ file, action, description: '', from: null, to: null, skipped: false });
const files = (steps: PlanStep[]) => steps.map((s) => `${s.action} ${s.file.replace('/home/ann/Downloads/', '')}`);

describe('preview order', () => {
  it.each([
    // [planned in listing order, shown]
    [
      ['2.pdf', '3.pdf', '1.pdf'],
      ['1.pdf', '2.pdf', '3.pdf']
    ],
    [
      ['file10.txt', 'file9.txt', 'file1.txt'],
      ['file1.txt', 'file9.txt', 'file10.txt']
    ],
    [
      ['b.txt', 'A.txt', 'a.txt'],
      ['A.txt', 'a.txt', 'b.txt']
    ],
    [
      ['sub/1.txt', '2.txt'],
      ['2.txt', 'sub/1.txt']
    ]
  ])('%j is shown as %j', (planned, shown) => {
    const got = stepsByFile(
      planned.map((f) => step(`/home/ann/Downloads/${f}`)),
      'en'
    );
    expect(files(got)).toEqual(shown.map((f) => `Move ${f}`));
  });

  it("keeps each file's steps together, in the order its actions run", () => {
    const planned = [step('/d/3.jpg', 'Copy'), step('/d/3.jpg', 'Tag'), step('/d/1.jpg', 'Copy'), step('/d/1.jpg', 'Tag')];
    expect(stepsByFile(planned, 'de').map((s) => `${s.action} ${s.file}`)).toEqual([
      'Copy /d/1.jpg',
      'Tag /d/1.jpg',
      'Copy /d/3.jpg',
      'Tag /d/3.jpg'
    ]);
  });
});
