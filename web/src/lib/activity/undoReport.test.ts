// An undo that fell short, as the user reads it: the engine's report worded
// in the page's language, naming the file and what to do, never the engine's
// English with run identifiers and full paths.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { commandTable } from '../commands';
import { installFakeBridge } from '../../../tests/fixtures/bridge.mjs';
import de from '../i18n/messages/de.json';
import en from '../i18n/messages/en.json';

const win: object = { open: vi.fn() };
installFakeBridge(win, { known: Object.keys(commandTable) });
(globalThis as unknown as { window: unknown }).window = win;
let answer: (cmd: string) => unknown = () => null;
win.__answer = (cmd: string) => answer(cmd);

const { daemonApi, UndoShortError, undoReportOf } = await import('../api');
const { notPutBackText, undoBlockedText, undoPartialText } = await import('./undoReport');
const { errorText, undoEverythingToday } = await import('./undoToday');
const { setLanguage } = await import('../i18n/index.svelte');
const { page } = await import('../state/page.svelte');

const engineText = 'undo of run 3f2a put back all it could; it is done with: /home/u/Photos/photo.xmp cannot be put back';
const runId = '3f2a9c1e-0000-4000-8000-000000000001';
const snag = (file: string, reason: string, settled: boolean) => ({ run_id: runId, file, reason, settled });
const refusal = (undone: number, snags: ReturnType<typeof snag>[]) => ({
  type: 'Error',
  data: { message: engineText, undo: { undone, snags } }
});

beforeEach(async () => {
  await setLanguage('en');
  answer = () => null;
});
afterEach(() => vi.restoreAllMocks());

describe('a refused undo', () => {
  it('carries the engine report, and reads malformed ones as none', async () => {
    answer = () => refusal(1, [snag('/home/u/Photos/photo.xmp', 'gone', true)]);
    const failure = await daemonApi.undo(runId).catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(UndoShortError);
    expect((failure as InstanceType<typeof UndoShortError>).report.snags[0]?.reason).toBe('gone');
    expect(undoReportOf({ undone: 'x', snags: [] })).toBeNull();
    expect(undoReportOf(null)).toBeNull();
    expect(undoReportOf({ undone: 0, snags: [{ run_id: 1 }] })).toEqual({ undone: 0, snags: [] });
  });

  // Each reason in each language: the file's name, what happened and what to do.
  it.each([
    ['en', en.activity],
    ['de', de.activity]
  ])('is worded in the page language (%s), naming the file and what to do', async (lang, texts) => {
    await setLanguage(lang);
    const cases: [ReturnType<typeof snag>, string, string][] = [
      [snag('/home/u/Photos/photo.xmp', 'gone', true), texts.undoSnagGone, texts.undoHintSettled],
      [snag('/home/u/old.log', 'trash_emptied', true), texts.undoSnagTrashEmptied, texts.undoHintSettled],
      [snag('/home/u/out/copy.txt', 'changed', true), texts.undoSnagChanged, texts.undoHintSettled],
      [snag('/home/u/out/linked', 'link', true), texts.undoSnagLink, texts.undoHintSettled],
      [snag('/home/u/Unpacked/big', 'too_large', true), texts.undoSnagTooLarge, texts.undoHintSettled],
      [snag('/home/u/report.pdf', 'failed', false), texts.undoSnagFailed, texts.undoHintRetry]
    ];
    for (const [s, said, hint] of cases) {
      const name = s.file.split('/').pop()!;
      const text = errorText(new UndoShortError(engineText, { undone: 1, snags: [s] }));
      expect(text).toBe(`${said.replace('{file}', name)} ${hint}`);
      expect(text).not.toContain(runId);
      expect(text).not.toContain('/home/u');
      expect(text).not.toContain('undo of run');
    }
    const held = errorText(new UndoShortError(engineText, { undone: 0, snags: [snag('/home/u/a.txt', 'history', false)] }));
    expect(held).toBe(`${texts.undoSnagHistory} ${texts.undoHintHistory}`);
    // Nothing came back: never "everything else was put back"; what would help instead.
    const nothing = errorText(new UndoShortError(engineText, { undone: 0, snags: [snag('/home/u/manual2.pdf', 'gone', true)] }));
    expect(nothing).toBe(`${texts.undoSnagGone.replace('{file}', 'manual2.pdf')} ${texts.undoBlockedHint}`);
    const emptied = errorText(new UndoShortError(engineText, { undone: 0, snags: [snag('/home/u/old.log', 'trash_emptied', true)] }));
    expect(emptied).toBe(texts.undoSnagTrashEmptied.replace('{file}', 'old.log'));
  });

  it('undoes the day and says once which files it could not put back', async () => {
    (win as { confirm?: () => boolean }).confirm = () => true;
    const snags = ['a.txt', 'b.txt', 'c.txt', 'd.txt', 'e.txt'].map((f) => snag(`/home/u/${f}`, 'gone', true));
    answer = (cmd) => (cmd === 'daemon_request' ? refusal(6, snags) : null);
    const before = page.toasts.length;
    const entries = [
      {
        run_id: 'r',
        rule_id: 'x',
        rule_name: 'R',
        file: '/f',
        at_unix: Math.floor(Date.now() / 1000),
        status: 'ok' as const,
        error: null,
        undone: false,
        simulated: false,
        tags: [],
        records: [{ action: 'Move', from: '/a', to: '/b', undo: { type: 'Move' as const, from: '/b', to: '/a' } }]
      }
    ];
    expect(await undoEverythingToday({ count: entries.length, atLeast: false }, { nothingToast: false })).toBe('done');
    const told = page.toasts.slice(before);
    expect(told).toHaveLength(1);
    expect(told[0]?.text).toBe(
      [
        'Runs undone: 6.',
        ...['a.txt', 'b.txt', 'c.txt'].map((n) => en.activity.undoSnagGone.replace('{file}', n)),
        'More files not put back: 2.',
        en.activity.undoHintSettled
      ].join(' ')
    );
    // All that could come back did, the rest as said beforehand: no failure.
    expect(told[0]?.kind).toBe('ok');
    answer = (cmd) => (cmd === 'daemon_request' ? refusal(1, [snag('/home/u/a.txt', 'failed', false)]) : null);
    expect(await undoEverythingToday({ count: entries.length, atLeast: false }, { nothingToast: false })).toBe('done');
    expect(page.toasts.at(-1)?.kind).toBe('error');
  });
});

// A run whose undo would not go through whole, told on its row before any
// try: the refusal's own sentences, and how to make it undoable again when
// only a moved or deleted file stands in the way.
describe('a run that cannot be undone whole', () => {
  it.each([
    ['en', en.activity],
    ['de', de.activity]
  ])('is told in the page language (%s)', async (lang, texts) => {
    await setLanguage(lang);
    const gone = snag('/home/u/Invoices/b.pdf', 'gone', true);
    const emptied = snag('/home/u/old.log', 'trash_emptied', true);
    const cases: [ReturnType<typeof snag>[], string][] = [
      [[gone], `${texts.undoSnagGone.replace('{file}', 'b.pdf')} ${texts.undoBlockedHint}`],
      [[emptied], texts.undoSnagTrashEmptied.replace('{file}', 'old.log')],
      [
        [emptied, gone, gone, gone, gone],
        [
          texts.undoSnagTrashEmptied.replace('{file}', 'old.log'),
          texts.undoSnagGone.replace('{file}', 'b.pdf'),
          texts.undoSnagGone.replace('{file}', 'b.pdf'),
          texts.undoSnagsMore.replace('{count}', '2'),
          texts.undoBlockedHint
        ].join(' ')
      ]
    ];
    for (const [snags, said] of cases) {
      const text = undoBlockedText(snags);
      expect(text).toBe(said);
      expect(text).not.toContain(runId);
      expect(text).not.toContain('/home/u');
    }
  });
});

// What stays of a run: beside the Undo that puts back the rest, and on the
// row after an undo left it, each in the page's language with the file's name.
describe('what an undo leaves', () => {
  it.each([
    ['en', en.activity],
    ['de', de.activity]
  ])('is told in the page language (%s)', async (lang, texts) => {
    await setLanguage(lang);
    const xmp = snag('/home/u/Photos/out/photo.xmp', 'gone', true);
    const log = snag('/home/u/old.log', 'trash_emptied', true);
    const old = snag('Unpacked', 'unknown_folder', true);
    expect(undoPartialText([xmp])).toBe(texts.undoPartial.replace('{file}', 'photo.xmp'));
    expect(undoPartialText([xmp, log, log])).toBe(texts.undoPartialMore.replace('{file}', 'photo.xmp').replace('{count}', '2'));
    expect(notPutBackText([xmp])).toBe(texts.leftGone.replace('{file}', 'photo.xmp'));
    expect(notPutBackText([log, old, snag('/home/u/x', 'somethingNew', true)])).toBe(
      [
        texts.leftTrashEmptied.replace('{file}', 'old.log'),
        texts.leftUnknownFolder.replace('{file}', 'Unpacked'),
        texts.leftOther.replace('{file}', 'x')
      ].join(' ')
    );
    // What the run made and the user has made theirs since.
    expect(
      notPutBackText([
        snag('/home/u/out/copy.txt', 'changed', true),
        snag('/home/u/out/linked/', 'link', true),
        snag('/home/u/Unpacked/big', 'too_large', true)
      ])
    ).toBe(
      [
        texts.leftChanged.replace('{file}', 'copy.txt'),
        texts.leftLink.replace('{file}', 'linked'),
        texts.leftTooLarge.replace('{file}', 'big')
      ].join(' ')
    );
    expect(notPutBackText([xmp, xmp, xmp, xmp])).toBe(
      [...Array(3).fill(texts.leftGone.replace('{file}', 'photo.xmp')), texts.undoSnagsMore.replace('{count}', '1')].join(' ')
    );
    // While the file is still away, how to have Undo again.
    expect(notPutBackText([xmp], [xmp])).toBe(`${texts.leftGone.replace('{file}', 'photo.xmp')} ${texts.undoBlockedHint}`);
    expect(notPutBackText([log], [log])).toBe(texts.leftTrashEmptied.replace('{file}', 'old.log'));
    for (const text of [undoPartialText([xmp]), notPutBackText([xmp, log])]) expect(text).not.toContain('/home/u');
  });
});
