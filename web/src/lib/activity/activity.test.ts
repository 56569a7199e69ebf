import { afterAll, describe, expect, it } from 'vitest';
import type { HistoryEntry } from '../types/records';
import {
  actionNameKey,
  activeFilterCount,
  dayBounds,
  destination,
  filterChoices,
  groupEntries,
  groupFileCount,
  noFilters,
  shownEntries,
  todaysCountIsLowerBound,
  todayCountOf,
  todaysUndoableCount,
  type ActivityFilters
} from './activity';

// A zone with a 23-hour day, so local midnights are not 86,400 s apart; set
// before the fixtures below are built.
const tz = process.env.TZ;
process.env.TZ = 'Europe/Berlin';
afterAll(() => {
  if (tz === undefined) delete process.env.TZ;
  else process.env.TZ = tz;
});

let n = 0;
function entry(p: Partial<HistoryEntry> = {}): HistoryEntry {
  n++;
  return {
    run_id: `r${n}`,
    batch_id: '',
    rule_id: 'rule-a',
    rule_name: 'Invoices',
    file: `/home/ann/Downloads/f${n}.pdf`,
    at_unix: 1_000_000 + n,
    status: 'ok',
    error: null,
    undone: false,
    simulated: false,
    tags: [],
    records: [{ action: 'Move', from: '/a', to: '/b', undo: { type: 'Move', from: '/b/x', to: '/a' } }],
    ...p
  };
}
const f = (p: Partial<ActivityFilters>): ActivityFilters => ({ ...noFilters(), ...p });
const local = (y: number, m: number, d: number, h = 0, mi = 0) => Math.floor(new Date(y, m - 1, d, h, mi).getTime() / 1000);

describe('date filter', () => {
  it('uses local midnights, also on a 23-hour day', () => {
    const [d0, d1] = dayBounds('2026-03-29')!;
    expect(d0).toBe(Date.UTC(2026, 2, 28, 23) / 1000);
    expect(d1 - d0).toBe(23 * 3600);
    expect(dayBounds('29.03.2026')).toBeNull();
  });

  const day = [
    entry({ at_unix: local(2026, 12, 13, 23, 59) }),
    entry({ at_unix: local(2026, 12, 14, 0, 0) }),
    entry({ at_unix: local(2026, 12, 14, 23, 59) }),
    entry({ at_unix: local(2026, 12, 15, 0, 0) })
  ];
  it.each([
    ['on', [1, 2]],
    ['after', [3]],
    ['before', [0]]
  ] as const)('%s 2026-12-14 keeps %j', (mode, keep) => {
    const shown = shownEntries(day, f({ dateMode: mode, date: '2026-12-14' }), 'asc');
    expect(shown).toEqual(keep.map((i) => day[i]));
  });
  it('a date mode without a date hides nothing but counts as a filter', () => {
    const filters = f({ dateMode: 'after' });
    expect(shownEntries(day, filters, 'asc')).toHaveLength(4);
    expect(activeFilterCount(filters)).toBe(1);
  });
});

describe('status, search and choice filters', () => {
  const ok = entry();
  const undone = entry({ undone: true });
  const sim = entry({ simulated: true });
  const err = entry({ status: 'error', error: 'disk full', records: [] });
  const tagged = entry({
    rule_name: 'Photos',
    file: '/x/IMG_1.JPG',
    tags: ['holiday'],
    records: [{ action: 'Tag', from: null, to: null, undo: { type: 'Untag', path: '/b/x', tags: ['holiday'] } }]
  });
  const all = [ok, undone, sim, err, tagged];
  it.each([
    ['all', [ok, undone, sim, err, tagged]],
    ['ok', [ok, tagged]],
    ['error', [err]],
    ['undone', [undone]],
    ['simulated', [sim]]
  ] as const)('status %s', (status, want) => {
    expect(shownEntries(all, f({ status }), 'asc')).toEqual(want);
  });
  it('searches file and rule name without case', () => {
    expect(shownEntries(all, f({ search: '  img_1 ' }), 'asc')).toEqual([tagged]);
    expect(shownEntries(all, f({ search: 'PHOTOS' }), 'asc')).toEqual([tagged]);
  });
  it('filters by exact rule, action and tag', () => {
    expect(shownEntries(all, f({ rule: 'Photo' }), 'asc')).toEqual([]);
    expect(shownEntries(all, f({ action: 'Tag' }), 'asc')).toEqual([tagged]);
    expect(shownEntries(all, f({ tag: 'holiday' }), 'asc')).toEqual([tagged]);
  });
  it('offers sorted distinct choices', () => {
    expect(filterChoices(all)).toEqual({ rules: ['Invoices', 'Photos'], actions: ['Move', 'Tag'], tags: ['holiday'] });
  });
  it('counts each active filter once', () => {
    expect(activeFilterCount(noFilters())).toBe(0);
    expect(activeFilterCount(f({ search: '   ' }))).toBe(0);
    expect(activeFilterCount(f({ search: 'x', status: 'ok', rule: 'a', action: 'b', tag: 'c', dateMode: 'on' }))).toBe(6);
  });
});

describe('groups', () => {
  const a1 = entry({ batch_id: 'B', at_unix: 100 });
  const lone = entry({ batch_id: '', at_unix: 150 });
  const a2 = entry({ batch_id: 'B', at_unix: 200, rule_name: 'Later' });
  const lone2 = entry({ batch_id: undefined, at_unix: 250 });
  const entries = [lone2, a2, lone, a1];
  it('newest first: a batch takes its newest time and the order of its first entry', () => {
    const groups = groupEntries(shownEntries(entries, noFilters(), 'desc'), 'desc');
    expect(groups.map((g) => [g.entries.map((e) => e.run_id), g.at, g.ruleName])).toEqual([
      [[lone2.run_id], 250, 'Invoices'],
      [[a2.run_id, a1.run_id], 200, 'Later'],
      [[lone.run_id], 150, 'Invoices']
    ]);
  });
  it('oldest first: a batch shows its earliest time', () => {
    const groups = groupEntries(shownEntries(entries, noFilters(), 'asc'), 'asc');
    expect(groups.map((g) => g.at)).toEqual([100, 150, 250]);
    expect(groups[0].entries).toEqual([a1, a2]);
  });
  it('a filter that keeps one entry of a batch leaves a card of one', () => {
    const groups = groupEntries(shownEntries(entries, f({ rule: 'Later' }), 'desc'), 'desc');
    expect(groups).toHaveLength(1);
    expect(groups[0].entries).toEqual([a2]);
  });
});

describe('action names', () => {
  it.each([
    ['Move', 'linux', 'vocab.action.Move'],
    ['CopyToClipboard', 'linux', 'vocab.action.CopyToClipboard'],
    ['Link', 'windows', 'vocab.action.LinkWin'],
    ['Link', 'linux', 'vocab.action.Link'],
    ['Frobnicate', 'linux', null],
    ['', 'linux', null]
  ] as const)('%s on %s reads from %s', (action, platform, key) => {
    expect(actionNameKey(action, platform)).toBe(key);
  });
});

describe('sort order', () => {
  // As the daemon answers: newest first, later runs of one second first.
  const answer = [
    entry({ run_id: 's3', at_unix: 500 }),
    entry({ run_id: 'b3', batch_id: 'B', at_unix: 400 }),
    entry({ run_id: 'b2', batch_id: 'B', at_unix: 400 }),
    entry({ run_id: 'b1', batch_id: 'B', at_unix: 400 }),
    entry({ run_id: 's2', at_unix: 400 }),
    entry({ run_id: 's1', at_unix: 300 })
  ];
  const ids = (list: HistoryEntry[]) => list.map((e) => e.run_id);
  it('newest first keeps the answer order; oldest first is its exact reverse, also within one second', () => {
    const desc = ids(shownEntries(answer, noFilters(), 'desc'));
    expect(desc).toEqual(['s3', 'b3', 'b2', 'b1', 's2', 's1']);
    expect(ids(shownEntries(answer, noFilters(), 'asc'))).toEqual([...desc].reverse());
  });
  it('a batch card lists its runs in the mirrored order too', () => {
    const asc = groupEntries(shownEntries(answer, noFilters(), 'asc'), 'asc');
    const desc = groupEntries(shownEntries(answer, noFilters(), 'desc'), 'desc');
    expect(asc.map((g) => g.key)).toEqual([...desc.map((g) => g.key)].reverse());
    expect(ids(asc.find((g) => g.key === 'b:B')!.entries)).toEqual(['b1', 'b2', 'b3']);
  });
});

describe('destination and today', () => {
  it('is the last record with a to', () => {
    expect(
      destination(
        entry({
          records: [
            { action: 'Move', from: '/a', to: '/b/x', undo: { type: 'Move', from: '/b/x', to: '/a' } },
            { action: 'Tag', from: null, to: '', undo: { type: 'Untag', path: '/b/x', tags: ['holiday'] } }
          ]
        })
      )
    ).toBe('/b/x');
    expect(destination(entry({ records: [] }))).toBeNull();
  });
  const start = local(2026, 12, 14);
  const today = [
    entry({ at_unix: start }),
    entry({ at_unix: start + 10, records: [{ action: 'Notify', from: null, to: null, undo: { type: 'None' } }] }),
    entry({ at_unix: start + 20, status: 'error' }),
    entry({ at_unix: start + 30, undone: true }),
    entry({ at_unix: start - 1 }),
    // Its moved file was deleted since: an undo would put nothing back.
    entry({ at_unix: start + 40, undo_snags: [{ run_id: 'x', file: '/home/ann/Downloads/x.pdf', reason: 'gone', settled: true }] }),
    // Its sidecar was deleted since, its photo would go back: counted.
    entry({
      at_unix: start + 50,
      undo_snags: [{ run_id: 'y', file: '/home/ann/Pictures/photo.xmp', reason: 'gone', settled: true }],
      undo_partial: true
    })
  ];
  it('counts undoable entries from midnight on', () => {
    expect(todaysUndoableCount(today, start)).toBe(2);
  });
  it('calls the count a lower bound only when the answer was cut within today', () => {
    expect(todaysCountIsLowerBound(today, start, 5)).toBe(false);
    expect(todaysCountIsLowerBound(today.slice(0, 4), start, 4)).toBe(true);
    expect(todaysCountIsLowerBound(today.slice(0, 4), start, 1000)).toBe(false);
  });
});

describe('undo-today confirmation', () => {
  const start = local(2026, 12, 14);
  const many = (n: number, from: number) => Array.from({ length: n }, (_, i) => entry({ at_unix: from - i }));
  it.each([
    ['a short history', many(3, start + 100), 'This reverses 3 actions.'],
    ['a full answer that reaches back before midnight', [...many(998, start + 5000), ...many(2, start - 10)], 'This reverses 998 actions.'],
    ['a full answer all from today', many(1000, start + 5000), 'This reverses at least 1,000 actions.']
  ])('%s', async (_what, list, tail) => {
    const { undoTodayConfirmText } = await import('./undoToday');
    expect(undoTodayConfirmText(todayCountOf(list, start, null))).toBe(`Undo everything Quarrin did today? ${tail}`);
  });
  it('does not announce runs that cannot be undone whole', async () => {
    const { undoTodayConfirmText } = await import('./undoToday');
    const blocked = many(2, start + 50).map((e) => ({
      ...e,
      undo_snags: [{ run_id: e.run_id, file: e.file, reason: 'trash_emptied', settled: true }]
    }));
    expect(undoTodayConfirmText(todayCountOf([...many(3, start + 100), ...blocked], start, null))).toBe(
      'Undo everything Quarrin did today? This reverses 3 actions.'
    );
  });
});

// Counts the engine knows over the whole history, which the page's 1,000
// entries would cut.
describe('counts past the history limit', () => {
  const start = local(2026, 12, 14);
  const batch = Array.from({ length: 4 }, (_, i) => entry({ at_unix: start + 10 - i, batch_id: 'b', batch_runs: 3000 }));
  it('heads a batch with its whole size unless filters pick among it', () => {
    const [g] = groupEntries(batch, 'desc');
    expect(groupFileCount(g, false)).toBe(3000);
    expect(groupFileCount(g, true)).toBe(4);
    const [loose] = groupEntries(
      batch.map((e) => ({ ...e, batch_runs: undefined })),
      'desc'
    );
    expect(groupFileCount(loose, false)).toBe(4);
  });
  it("takes today's count from the engine, exact, and counts the loaded entries only without it", () => {
    expect(todayCountOf(batch, start, 3000)).toEqual({ count: 3000, atLeast: false });
    expect(todayCountOf(batch, start, 0)).toEqual({ count: 0, atLeast: false });
    expect(todayCountOf(batch, start, null)).toEqual({ count: 4, atLeast: false });
  });
});
