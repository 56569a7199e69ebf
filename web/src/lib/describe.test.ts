import { describe, expect, it } from 'vitest';
import { MessageBook } from './i18n/format';
import en from './i18n/messages/en.json';
import de from './i18n/messages/de.json';
import {
  describeCondition,
  describeDuration,
  describeRule,
  describeRuleByAction,
  describeRuleSegments,
  describeSize,
  describeTrigger,
  describeWindow,
  type Formatter
} from './describe';
import type { ActionSpec, ConditionNode, Rule } from './types/records';
import { ruleFixture } from '../../tests/fixtures/rule.mjs';

const book = new MessageBook(() => {});
book.register('en', en);
const f: Formatter = (key, values) => book.format('en', key, values);
book.register('de', de);
// German words with German figures, whatever language the page has at the moment.
const fDe: Formatter = Object.assign((key: string, values?: Parameters<Formatter>[1]) => book.format('de', key, values), { locale: 'de' });

function rule(over: Partial<Rule> = {}): Rule {
  return ruleFixture({
    name: 'PDFs',
    actions: [{ type: 'Place', folder: 'Documents', name: null, keep_original: false, with_companions: [], conflict: 'rename' }],
    ...over
  });
}
const place = (over: Partial<Extract<ActionSpec, { type: 'Place' }>> = {}): ActionSpec => ({
  type: 'Place',
  folder: null,
  name: null,
  keep_original: false,
  with_companions: [],
  conflict: 'rename',
  ...over
});

describe('describeRule', () => {
  it.each<[string, Partial<Rule>, string]>([
    ['the basic sentence', {}, 'When a file is added in Downloads, if it’s a pdf file, move it to Documents.'.replace('’', "'")],
    [
      'no conditions use the plain frame',
      { condition: { type: 'All', nodes: [] } },
      'When a file is added in Downloads, move it to Documents.'
    ],
    ['no trigger at all', { triggers: [], condition: { type: 'Always' } }, 'Anytime, move it to Documents.'],
    [
      'system trigger alone hides the folders',
      {
        triggers: [],
        system_triggers: ['OnAppLaunch'],
        watch: { folders: ['/a', '/b'], recursive: false },
        condition: { type: 'All', nodes: [] }
      },
      'When Quarrin starts, move it to Documents.'
    ],
    [
      'place without folder or name',
      { actions: [place()], condition: { type: 'All', nodes: [] } },
      'When a file is added in Downloads, place it.'
    ],
    [
      'copy to the same folder',
      { actions: [place({ keep_original: true })], condition: { type: 'All', nodes: [] } },
      'When a file is added in Downloads, copy it to the same folder.'
    ],
    [
      'skip conflict',
      { actions: [place({ folder: 'X', conflict: 'skip' })], condition: { type: 'All', nodes: [] } },
      'When a file is added in Downloads, move it to X, skipping if it already exists.'
    ],
    ['no actions', { actions: [] }, "When a file is added in Downloads, if it's a pdf file, do nothing."],
    [
      'continue, window and shadow',
      { continue_matching: true, shadow: true, active_window: { start_min: 1320, end_min: 360, days: [1, 2, 3, 4, 5] } },
      "Preview only — When a file is added in Downloads, if it's a pdf file, move it to Documents. Then keeps checking other rules. Only between 22:00 and 06:00 on weekdays."
    ],
    [
      'several folders',
      { watch: { folders: ['/a/One', ' ', '/b/Two', '/c/Three'], recursive: true }, condition: { type: 'All', nodes: [] } },
      'When a file is added in One +2 more, move it to Documents.'
    ]
  ])('%s', (_name, over, want) => {
    expect(describeRule(rule(over), f, 'linux')).toBe(want);
  });

  it('adds schedules and system triggers after file events', () => {
    const s = describeRule(rule({ triggers: ['Created', 'Modified'], schedule_secs: 1800, system_triggers: ['OnLogin'] }), f);
    expect(s.startsWith('When a file is added or changed in Downloads (also every 30 minutes) (also At login),')).toBe(true);
    expect(describeRule(rule({ triggers: [], schedule_at: '02:00', condition: { type: 'Always' } }), f)).toBe(
      'Every day at 02:00 in Downloads, move it to Documents.'
    );
  });

  it('words links by platform', () => {
    const link: ActionSpec = { type: 'Link', folder: '/home/ann/Desktop', name: 'x', symbolic: true, conflict: 'rename' };
    const r = rule({ actions: [link], condition: { type: 'Always' } });
    expect(describeRule(r, f, 'linux')).toContain('create a symbolic link in Desktop as x');
    expect(describeRule(r, f, 'windows')).toContain('create a shortcut in Desktop as x');
  });
});

describe('pieces', () => {
  it('cuts paths out as their own pieces', () => {
    expect(describeRuleSegments(rule(), f)).toEqual([
      { text: 'When a file is added in ', path: false },
      { text: 'Downloads', path: true },
      { text: ", if it's a pdf file, move it to ", path: false },
      { text: 'Documents', path: true },
      { text: '.', path: false }
    ]);
    const here = describeRuleSegments(rule({ actions: [place({ keep_original: true })] }), f);
    expect(here).toContainEqual({ text: 'the same folder', path: true });
  });

  it('marks each action’s text with its index', () => {
    const pieces = describeRuleByAction(rule({ actions: [{ type: 'Delete' }, { type: 'Unknown' }, { type: 'Tag', tags: ['a', 'b'] }] }), f);
    expect(pieces).toEqual([
      { text: "When a file is added in Downloads, if it's a pdf file, ", actionIndex: null },
      { text: 'move it to the trash', actionIndex: 0 },
      { text: ', then ', actionIndex: null },
      { text: 'tag it a, b', actionIndex: 2 },
      { text: '.', actionIndex: null }
    ]);
  });

  it('describes the trigger with its window', () => {
    expect(describeTrigger(rule({ active_window: { start_min: 60, end_min: 120, days: [1, 3] } }), f)).toBe(
      'When a file is added in Downloads Only between 01:00 and 02:00 on selected days.'
    );
  });
});

describe('parts', () => {
  it.each([
    [90, '2 minutes'],
    [30, '1 minute'],
    [7200, '2 hours'],
    [172800, '2 days'],
    [5400, '90 minutes']
  ])('duration %i reads %s', (s, want) => expect(describeDuration(s, f)).toBe(want));

  it.each([
    [999, '999 B'],
    [1500, '1.5 KB'],
    [15000, '15 KB'],
    [1000000, '1.0 MB'],
    [999499, '999 KB']
  ])('size %i reads %s', (b, want) => expect(describeSize(b, 'en')).toBe(want));

  it.each<[number | null, number | null, string]>([
    [5000, null, 'sie größer als 5,0 KB ist'],
    [null, 1_500_000, 'sie kleiner als 1,5 MB ist'],
    [1000, 2_500_000, 'sie zwischen 1,0 KB und 2,5 MB groß ist']
  ])('a German size condition %j–%j reads its figures in German', (min, max, want) => {
    expect(describeCondition({ type: 'Size', min_bytes: min, max_bytes: max }, fDe)).toBe(want);
  });

  it.each<[string, string]>([
    ['Is', 'ihr Name „x“ ist'],
    ['StartsWith', 'ihr Name mit „x“ beginnt'],
    ['EndsWith', 'ihr Name auf „x“ endet'],
    ['Contains', 'ihr Name „x“ enthält'],
    ['Matches', 'ihr Name auf das Muster „x“ passt']
  ])('a German text condition %s puts its verb last, as its clause wants', (op, want) => {
    const node = { type: 'Text', target: 'Name', op, value: 'x', case_sensitive: false, negate: false } as ConditionNode;
    expect(describeCondition(node, fDe)).toBe(want);
    // Every other language reads as before: its word for the operator in its general frame.
    expect(describeCondition(node, f)).toBe(`its name ${f(`vocab.textOp.${op}`)} "x"`);
  });

  it('a suggested rule reads as German, its pattern a quoted value', () => {
    const suggested = rule({
      name: 'Sort Invoice files',
      triggers: ['Created', 'Modified'],
      condition: { type: 'Text', target: 'Name', op: 'Matches', value: '^Invoice_(\\d+)\\.pdf$', case_sensitive: false, negate: false },
      actions: [place({ folder: '/home/u/Invoices' })]
    });
    expect(describeRule(suggested, fDe)).toBe(
      'Wenn eine Datei in Downloads hinzugefügt oder geändert wird und ihr Name auf das Muster „^Invoice_(\\d+)\\.pdf$“ passt: nach /home/u/Invoices verschieben.'
    );
  });

  it('describes conditions', () => {
    expect(describeCondition({ type: 'FileType', any_of: ['{images}', 'png', '.JPG'], negate: false }, f)).toBe(
      "it's an image or a png, jpg file"
    );
    expect(describeCondition({ type: 'Dimensions', min_w: 800, max_w: 1600, min_h: null, max_h: null }, f)).toBe(
      'the image is 800–1600 × · px'
    );
    expect(describeCondition({ type: 'Text', target: 'Name', op: 'Contains', value: '{x}', case_sensitive: true, negate: true }, f)).toBe(
      'not (its name contains "{x}" (case-sensitive))'
    );
    expect(describeCondition({ type: 'Not', node: { type: 'Always' } }, f)).toBe('');
    expect(describeCondition({ type: 'Duplicate', folder: '' }, f)).toBe("it's a duplicate of another file");
    expect(describeCondition({ type: 'Size', min_bytes: null, max_bytes: null }, f)).toBe('');
  });

  it.each([
    [[1, 2, 3, 4, 5], ' on weekdays'],
    [[6, 0], ' on weekends'],
    [[1, 3], ' on selected days'],
    [[], '']
  ])('days %j add %j', (days, words) => {
    expect(describeWindow({ start_min: 0, end_min: 60, days }, f)).toBe(` Only between 00:00 and 01:00${words}.`);
  });
});
