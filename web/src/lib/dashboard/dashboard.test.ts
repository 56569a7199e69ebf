import { describe, expect, it } from 'vitest';
import type { HistoryEntry, Stats } from '../types/records';
import { csvCell, historyToCsv } from './csv';
import {
  breakdownTabs,
  filesPerRun,
  formatSize,
  labelIndices,
  last30Days,
  monthChange,
  rhythm,
  roundHalfUp,
  shortMonth,
  shownTab,
  trashLimitsLine,
  weekTrend,
  weekdayName
} from './figures';

const DAY = 86_400;

describe('size format', () => {
  it.each([
    [0, '0 B'],
    [512, '512 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [10_485_760, '10 MB'],
    [5_368_709_120, '5.0 GB'],
    [2 ** 50 * 3, '3072 TB']
  ])('%d bytes is %s', (b, want) => expect(formatSize(b, 'en')).toBe(want));
});

describe('figures', () => {
  it('rounds halves upward', () => {
    expect([2.5, -2.5, 3.4999].map(roundHalfUp)).toEqual([3, -2, 3]);
  });
  it.each([
    [7, 2, 3.5],
    [10, 0, 0],
    [10, 3, 3.3],
    [1, 8, 0.1]
  ])('%d runs in %d sweeps is %d per sweep', (r, b, want) => expect(filesPerRun(r, b)).toBe(want));

  const now = 20_000 * DAY + 3600;
  it('takes the last 30 UTC days, oldest first, zero where nothing ran', () => {
    const { days, max, active } = last30Days(
      [
        { day_unix: 20_000 * DAY, runs: 4, bytes: 9 },
        { day_unix: 19_971 * DAY, runs: 7, bytes: 1 },
        { day_unix: 19_970 * DAY, runs: 99, bytes: 1 }
      ],
      now
    );
    expect(days).toHaveLength(30);
    expect(days[0]).toEqual({ day_unix: 19_971 * DAY, runs: 7, bytes: 1 });
    expect(days[29]).toEqual({ day_unix: 20_000 * DAY, runs: 4, bytes: 9 });
    expect(max).toBe(7);
    expect(active).toBe(true);
    expect(last30Days([], now)).toMatchObject({ max: 1, active: false });
  });
  it('compares this week with the week before', () => {
    const byDay = [
      { day_unix: 20_000 * DAY, runs: 3, bytes: 0 },
      { day_unix: 19_994 * DAY, runs: 2, bytes: 0 },
      { day_unix: 19_993 * DAY, runs: 4, bytes: 0 }
    ];
    expect(weekTrend(byDay, now)).toEqual({ thisWeek: 5, prevWeek: 4, change: 25 });
    expect(weekTrend(byDay.slice(0, 2), now)).toEqual({ thisWeek: 5, prevWeek: 0, change: null });
  });
  it('names the first busiest weekday on a tie, Sunday first', () => {
    // 1970-01-04 was a Sunday, 1970-01-07 a Wednesday.
    const r = rhythm([
      { day_unix: 6 * DAY, runs: 5, bytes: 0 },
      { day_unix: 3 * DAY, runs: 5, bytes: 0 },
      { day_unix: 10 * DAY, runs: 0, bytes: 0 }
    ]);
    expect(r).toEqual({ busiest: 0, average: 5 });
    expect(rhythm([{ day_unix: 0, runs: 0, bytes: 0 }])).toBeNull();
    expect(weekdayName(3, 'en')).toBe('Wednesday');
  });
  it('has a month change only with a previous month that ran', () => {
    expect(
      monthChange([
        { month: '2026-12', runs: 3, bytes: 0 },
        { month: '2026-11', runs: 4, bytes: 0 }
      ])
    ).toBe(-25);
    expect(
      monthChange([
        { month: '2026-12', runs: 3, bytes: 0 },
        { month: '2026-11', runs: 0, bytes: 0 }
      ])
    ).toBeNull();
    expect(monthChange([{ month: '2026-12', runs: 3, bytes: 0 }])).toBeNull();
    expect(shortMonth('2026-12', 'en')).toBe('Dec 2026');
  });
  it('offers the tag tab only where tags exist, falling back to the first tab', () => {
    const stats = { by_action: [{ action: 'Move', count: 1 }], by_filetype: [], by_tag: [{ tag: 'x', count: 1 }] } as unknown as Stats;
    expect(breakdownTabs(stats, 'linux')).toEqual(['action', 'tag']);
    expect(breakdownTabs(stats, 'windows')).toEqual(['action']);
    expect(shownTab('tag', breakdownTabs(stats, 'windows'))).toBe('action');
    expect(shownTab('tag', [])).toBeNull();
  });
  it.each([
    [{ max_age_days: 30, max_bytes: 5_368_709_120 }, 'dashboard.trashAutoBoth', { days: 30, size: '5.0 GB' }],
    [{ max_age_days: 30, max_bytes: 0 }, 'dashboard.trashAutoAge', { days: 30 }],
    [{ max_age_days: 0, max_bytes: 1024 }, 'dashboard.trashAutoSize', { size: '1.0 KB' }],
    [{ max_age_days: 0, max_bytes: 0 }, 'dashboard.trashAutoNone', {}]
  ])('trash limits %j', (config, key, values) => expect(trashLimitsLine(config, 'en')).toEqual({ key, values }));
  it('puts up to four labels under evenly spread bars', () => {
    expect(labelIndices(30)).toEqual([0, 10, 19, 29]);
    expect(labelIndices(1)).toEqual([0]);
    expect(labelIndices(2)).toEqual([0, 1]);
    expect(labelIndices(0)).toEqual([]);
  });
});

function entry(p: Partial<HistoryEntry>): HistoryEntry {
  return {
    run_id: 'r',
    rule_id: 'x',
    rule_name: 'Rule',
    file: '/f',
    at_unix: 0,
    status: 'ok',
    error: null,
    undone: false,
    simulated: false,
    tags: [],
    records: [],
    ...p
  };
}

describe('CSV', () => {
  it.each([
    ['plain', '"plain"'],
    [null, '""'],
    ['say "hi"', '"say ""hi"""'],
    ['=HYPERLINK("http://x")', '"\'=HYPERLINK(""http://x"")"'],
    ['+1', `"'+1"`],
    ['-rm', `"'-rm"`],
    ['@SUM(A1)', `"'@SUM(A1)"`],
    ['\tx', `"'\tx"`],
    ['\rx', `"'\rx"`],
    [' =x', '" =x"'],
    ['a,b\nc', '"a,b\nc"']
  ])('cell %j', (v, want) => expect(csvCell(v)).toBe(want));

  it('writes header, ISO times, bare statuses and CRLF without a final break', () => {
    const text = historyToCsv([
      entry({
        at_unix: 1_765_706_400,
        rule_name: '-Invoices',
        file: '/home/ann/a "b".pdf',
        records: [
          { action: 'Move', from: null, to: null, undo: { type: 'Move', from: '/b/x', to: '/a' } },
          { action: 'Tag', from: null, to: null, undo: { type: 'Untag', path: '/b/x', tags: ['holiday'] } }
        ]
      }),
      entry({ at_unix: 0, status: 'error', file: '=cmd|x', records: [] })
    ]);
    expect(text).toBe(
      'time,rule,status,file,actions\r\n' +
        `2025-12-14T10:00:00.000Z,"'-Invoices",ok,"/home/ann/a ""b"".pdf","Move Tag"\r\n` +
        `1970-01-01T00:00:00.000Z,"Rule",error,"'=cmd|x",""`
    );
  });
  it('writes an undone run as undone, not as what it recorded when it ran', () => {
    const text = historyToCsv([entry({ undone: true }), entry({ undone: true, status: 'error' }), entry({ undone: false })]);
    expect(text.split('\r\n').map((l) => l.split(',')[2])).toEqual(['status', 'undone', 'undone', 'ok']);
  });
  it('keeps a broken record readable instead of failing the export', () => {
    const text = historyToCsv([entry({ at_unix: 1e20, status: '=1+1' as 'ok' })]);
    expect(text.split('\r\n')[1]).toBe(`,"Rule","'=1+1","/f",""`);
  });
});
