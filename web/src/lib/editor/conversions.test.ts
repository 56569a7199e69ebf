import { describe, expect, it } from 'vitest';
import type { ConditionNode, Rule } from '../types/records';
import {
  applySchedule,
  bytesFromMb,
  daysFromSeconds,
  parseClock,
  pixelsFromText,
  scheduleFromRule,
  secondsFromDays,
  windowFromRule,
  windowToRule,
  type ScheduleState
} from './units';
import {
  captureTokens,
  fillCaptures,
  insertToken,
  regexSample,
  sampleCaptures,
  sampleFileName,
  templatePieces,
  tokenQuery
} from './templates';
import {
  actionChoice,
  actionFitsRule,
  cleanupGroup,
  clipboardFitsRule,
  conditionFitsRule,
  defaultAction,
  neverMatches,
  offeredChoices,
  openWorkingCopy,
  restoreRoot,
  ruleTypeGroups
} from './model';
import { newRule } from './newRule';

const all = (...nodes: ConditionNode[]): ConditionNode => ({ type: 'All', nodes });
const ft = (any_of: string[], negate = false): ConditionNode => ({ type: 'FileType', any_of, negate });
const matches = (value: string, capture_as: string | null = 'm'): ConditionNode => ({
  type: 'Text',
  target: 'Name',
  op: 'Matches',
  value,
  case_sensitive: false,
  negate: false,
  capture_as
});

describe('number fields become whole, in-range record values', () => {
  it.each<[string, number | null]>([
    ['1.005', 1005000],
    ['1.5', 1500000],
    ['0.0000001', 0],
    ['-3', 0],
    ['', null],
    ['abc', 0],
    ['1e30', Number.MAX_SAFE_INTEGER]
  ])('%j MB', (text, bytes) => {
    expect(bytesFromMb(text)).toBe(bytes);
  });

  it.each<[string, number]>([
    ['1', 86400],
    ['0.5', 43200],
    ['1.00001', 86401],
    ['-2', 0],
    ['', 0]
  ])('%j days', (text, seconds) => {
    expect(secondsFromDays(text)).toBe(seconds);
  });

  it.each<[string, number | null]>([
    ['800', 800],
    ['800.6', 801],
    ['-1', 0],
    ['99999999999', 4294967295],
    [' ', null]
  ])('%j pixels', (text, px) => {
    expect(pixelsFromText(text)).toBe(px);
  });

  it('shows stored values as they are', () => {
    expect(daysFromSeconds(3600)).toBe(String(3600 / 86400));
  });
});

describe('schedule', () => {
  it.each<[number | null, string | null, Partial<ScheduleState>]>([
    [90, null, { on: true, mode: 'every', unit: 'min', number: 2 }],
    [7200, null, { on: true, mode: 'every', unit: 'hr', number: 2 }],
    [null, null, { on: false, number: 30, time: '09:00' }],
    [600, '07:30', { on: true, mode: 'at', time: '07:30' }]
  ])('opens %j / %j', (secs, at, expected) => {
    expect(scheduleFromRule({ schedule_secs: secs, schedule_at: at })).toMatchObject(expected);
  });

  it.each<[Partial<ScheduleState>, number | null, string | null]>([
    [{ number: 2, unit: 'min' }, 120, null],
    [{ number: 1.01, unit: 'min' }, 61, null],
    [{ number: 1.5, unit: 'hr' }, 5400, null],
    [{ number: '', unit: 'min' }, 60, null],
    [{ number: 0, unit: 'hr' }, 3600, null],
    [{ mode: 'at', time: '' }, null, '09:00'],
    [{ on: false }, null, null]
  ])('saves %j', (over, secs, at) => {
    const r = { schedule_secs: 5 as number | null, schedule_at: 'x' as string | null };
    applySchedule(r, { on: true, mode: 'every', unit: 'min', number: 30, time: '09:00', ...over });
    expect(r).toEqual({ schedule_secs: secs, schedule_at: at });
    expect(Number.isInteger(r.schedule_secs ?? 0)).toBe(true);
  });
});

describe('quiet hours', () => {
  it('round-trips an overnight window', () => {
    const s = windowFromRule({ start_min: 1320, end_min: 360, days: [1, 2] });
    expect(s).toEqual({ on: true, start: '22:00', end: '06:00', days: [1, 2] });
    expect(windowToRule(s)).toEqual({ start_min: 1320, end_min: 360, days: [1, 2] });
    expect(windowToRule({ ...s, on: false })).toBeNull();
  });
  it.each<[string, number | null]>([
    ['9:05', 545],
    ['09:05', 545],
    ['24:00', 1439],
    ['9:5', null],
    ['x', null]
  ])('reads %j', (text, min) => {
    expect(parseClock(text)).toBe(min);
  });
});

describe('templates', () => {
  it('splits known, unknown and doubled braces', () => {
    expect(templatePieces('{name} {nmae} {{name}} {open')).toEqual([
      { text: '{name}', token: 'name' },
      { text: ' ', token: null },
      { text: '{nmae}', token: 'nmae' },
      { text: ' {{name}} {open', token: null }
    ]);
  });

  it.each<[string, string, string | null]>([
    ['{da', '', 'da'],
    ['{name} x', '', null],
    ['{{da', '', null],
    ['a {', '{', null],
    ['{', '', '']
  ])('menu query of %j|%j', (before, after, q) => {
    expect(tokenQuery(before, after)).toBe(q);
  });

  it('inserts a token, replacing a closing brace that follows', () => {
    expect(insertToken('{da', 3, 'date')).toEqual({ text: '{date}', caret: 6 });
    expect(insertToken('{}rest', 1, 'name')).toEqual({ text: '{name}rest', caret: 6 });
    expect(insertToken('a/{ye/{month}', 5, 'year')).toEqual({ text: 'a/{year}/{month}', caret: 8 });
  });

  it('offers numbered and named capture groups', () => {
    expect(captureTokens(all(matches('(\\d{4})-(?<month>\\d\\d)'))).map((t) => t.id)).toEqual(['m.1', 'm.2', 'm.month']);
    expect(captureTokens(all(matches('(\\d)', null)))).toEqual([]);
    expect(captureTokens(all(matches('(?:a)(?=b)\\(', 'x')))).toEqual([]);
  });

  it.each<[string, string]>([
    ['(\\d{4})-(?<month>\\d\\d)', '7777-77'],
    ['^IMG_\\d+\\.jpe?g$', 'IMG_7.jpeg'],
    ['a|b', 'a'],
    ['(x|y)z*', 'x'],
    ['[^abc][A-Z]\\s', 'aA '],
    ['(?<=a)b(?!c)', 'b'],
    ['a{99}', 'a'.repeat(64)],
    ['(unclosed', ''],
    ['[unclosed', '']
  ])('sample of %j', (pattern, sample) => {
    expect(regexSample(pattern)).toBe(sample);
  });

  it('fills capture samples into traced paths', () => {
    const caps = sampleCaptures(all(matches('(\\d{4})-(?<month>\\d\\d)')));
    expect(caps).toEqual({ 'm.1': '7777', 'm.2': '77', 'm.month': '77' });
    expect(fillCaptures('/x/{m.1}/{m.month}/{name}', caps)).toBe('/x/7777/77/{name}');
  });

  it.each<[ConditionNode, string]>([
    [all(ft(['{images}'])), 'example.png'],
    [all(ft(['..PDF', 'doc'])), 'example.pdf'],
    [all(ft(['pdf'], true)), 'example.txt'],
    [all({ type: 'Not', node: ft(['zip']) }), 'example.txt'],
    [all({ type: 'Any', nodes: [ft(['{audio}'])] }), 'example.mp3']
  ])('sample file of %j', (condition, name) => {
    expect(sampleFileName({ ...newRule(), condition })).toBe(name);
  });
});

describe('type groups and offered actions', () => {
  it.each<[ConditionNode, string[] | null]>([
    [all(ft(['jpg'])), ['images']],
    [all(ft(['jpg', 'xyz'])), null],
    [all(), null],
    [all(ft(['{photos}', 'mp3'])), ['images', 'audio']],
    [all(ft(['png'], true)), null]
  ])('groups of %j', (tree, groups) => {
    const got = ruleTypeGroups(tree);
    expect(got ? [...got] : null).toEqual(groups);
  });

  it('offers Dimensions and location only for images', () => {
    expect(conditionFitsRule('Gps', all(ft(['jpg'])))).toBe(true);
    expect(conditionFitsRule('Dimensions', all(ft(['jpg', 'xyz'])))).toBe(false);
    expect(conditionFitsRule('Dimensions', all())).toBe(false);
  });

  it('offers Convert and Extract only where they can apply', () => {
    expect(offeredChoices(all(ft(['{audio}'])), 'linux')).not.toContain('Convert');
    expect(offeredChoices(all(ft(['{audio}'])), 'linux')).not.toContain('Extract');
    expect(offeredChoices(all(), 'linux')).toEqual(expect.arrayContaining(['Convert', 'Extract', 'Tag']));
    expect(offeredChoices(all(), 'windows')).not.toContain('Tag');
    expect(actionFitsRule('Extract', undefined, all(ft(['zip'])))).toBe(true);
    expect(['Auto', 'Image', 'Contents', 'Path', 'PathText'].filter((c) => clipboardFitsRule(c, all()))).toEqual([
      'Auto',
      'Path',
      'PathText'
    ]);
  });

  it.each([
    ['Move', 'Move'],
    ['Copy', 'Copy'],
    ['Rename', 'Rename'],
    ['Link', 'Link']
  ] as const)('default %s reads back as %s', (choice, back) => {
    expect(actionChoice(defaultAction(choice))).toBe(back);
  });
});

describe('groups', () => {
  it('merges same-polarity type filters and keeps the opposite one', () => {
    const g = {
      type: 'All' as const,
      nodes: [
        ft(['pdf']),
        ft(['doc', 'pdf']),
        ft(['exe'], true),
        { type: 'Kind', is_dir: true },
        { type: 'Kind', is_dir: false }
      ] as ConditionNode[]
    };
    expect(cleanupGroup(g)).toBe(true);
    expect(g.nodes).toEqual([ft(['pdf', 'doc']), ft(['exe'], true), { type: 'Kind', is_dir: true }]);
    expect(cleanupGroup(g)).toBe(false);
  });

  it.each<[ConditionNode, boolean]>([
    [all({ type: 'Age', op: 'OlderThan', seconds: 30 * 86400 }, { type: 'Age', op: 'WithinLast', seconds: 7 * 86400 }), true],
    [
      {
        type: 'Any',
        nodes: [
          { type: 'Age', op: 'OlderThan', seconds: 30 },
          { type: 'Age', op: 'WithinLast', seconds: 7 }
        ]
      },
      false
    ],
    [all({ type: 'Date', op: 'After', date: '2026-01-02' }, { type: 'Date', op: 'Before', date: '2026-01-02' }), true],
    [all({ type: 'Date', op: 'On', date: '2026-01-02' }, { type: 'Date', op: 'On', date: '2026-01-03' }), true],
    [all({ type: 'Date', op: 'On', date: '2026-01-02' }, { type: 'Date', op: 'On', date: '2026-01-02' }), false],
    // A width of 1000–2 px, a height the same, a size whose least is above its most.
    [all({ type: 'Dimensions', min_w: 1000, max_w: 2, min_h: null, max_h: null }), true],
    [all({ type: 'Dimensions', min_w: null, max_w: null, min_h: 800, max_h: 600 }), true],
    [all({ type: 'Dimensions', min_w: 2, max_w: 1000, min_h: 600, max_h: 600 }), false],
    [all({ type: 'Size', min_bytes: 5_000_000, max_bytes: 1_000_000 }), true],
    [all({ type: 'Size', min_bytes: 1_000_000, max_bytes: null }), false]
  ])('never matches %#', (g, never) => {
    expect(neverMatches(g)).toBe(never);
  });
});

describe('opening and saving a rule', () => {
  const base = (condition: ConditionNode, folders: string[] = []): Rule => ({
    ...newRule(),
    condition,
    watch: { folders, recursive: false }
  });
  it.each<[ConditionNode, ConditionNode]>([
    [{ type: 'Size', min_bytes: 1, max_bytes: null }, all({ type: 'Size', min_bytes: 1, max_bytes: null })],
    [{ type: 'Always' }, all()],
    [{ type: 'Unknown' }, all({ type: 'Unknown' })]
  ])('wraps the root %j', (root, opened) => {
    const { copy } = openWorkingCopy(base(root));
    expect(copy.condition).toEqual(opened);
    expect(copy.watch.folders).toEqual(['']);
  });

  it('gives back a root from a newer version unchanged, but keeps a wrapped Size', () => {
    const unknown = { type: 'Unknown', future: { a: 1 } } as ConditionNode;
    const o = openWorkingCopy(base(unknown));
    expect(restoreRoot(o.copy.condition, o.wrappedRoot)).toEqual(unknown);
    const size = openWorkingCopy(base({ type: 'Size', min_bytes: 1, max_bytes: null }));
    expect(restoreRoot(size.copy.condition, size.wrappedRoot).type).toBe('All');
    // Once the user added a condition beside it, the group is what they built.
    o.copy.condition = all(unknown, ft(['pdf']));
    expect(restoreRoot(o.copy.condition, o.wrappedRoot).type).toBe('All');
  });

  it('never writes into the rule it was given', () => {
    const r = base(all(ft(['pdf'])), ['/a']);
    const before = JSON.stringify(r);
    const { copy } = openWorkingCopy(r);
    (copy.condition as { nodes: ConditionNode[] }).nodes.push(ft(['x']));
    copy.watch.folders.push('/b');
    expect(JSON.stringify(r)).toBe(before);
  });
});
