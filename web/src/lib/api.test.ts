import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { commandTable } from './commands';
import { installFakeBridge } from '../../tests/fixtures/bridge.mjs';

const win: object = { open: vi.fn() };
installFakeBridge(win, { known: Object.keys(commandTable) });
(globalThis as unknown as { window: unknown }).window = win;
const calls = win.__calls;
let answer: (cmd: string, args?: Record<string, unknown>) => unknown = () => null;
win.__answer = (cmd, args) => answer(cmd, args);
const emit = win.__emit;

const api = await import('./api');
const { daemonApi, shellApi, createNotifyBatcher, isUndoable, undoBlockers, subscribeDaemon, openUrl, startOfTodayUnix } = api;

beforeEach(() => {
  calls.length = 0;
  answer = () => null;
});

describe('daemon requests', () => {
  it.each([
    [{ type: 'Error' }, 'daemon error'],
    [{ type: 'Error', data: {} }, 'daemon error'],
    [{ type: 'Error', data: { message: 'rule not found' } }, 'rule not found']
  ])('an error answer %j fails with %s', async (resp, msg) => {
    answer = () => resp;
    await expect(daemonApi.deleteRule('x')).rejects.toThrow(msg);
  });

  it('fails with the shell’s own error text', async () => {
    answer = () => {
      throw 'invalid args `req` for command `daemon_request`: boom';
    };
    await expect(daemonApi.status()).rejects.toThrow('invalid args `req` for command `daemon_request`: boom');
  });

  it('writes requests literally and picks the payload', async () => {
    answer = (_c, args) => {
      const t = (args!.req as { type: string }).type;
      if (t === 'RunRuleNow') return { type: 'RunStarted', data: { run_id: 'r-1' } };
      if (t === 'UndoSince') return { type: 'Undone', data: { count: 4 } };
      return { type: 'History', data: [] };
    };
    expect(await daemonApi.runNow('a')).toBe('r-1');
    expect(await daemonApi.undoToday()).toBe(4);
    await daemonApi.history();
    expect(calls.map((c) => c.args!.req)).toEqual([
      { type: 'RunRuleNow', id: 'a' },
      { type: 'UndoSince', since_unix: startOfTodayUnix() },
      // The page words undos itself: it asks how each stands.
      { type: 'GetHistory', limit: 100, undo_details: true }
    ]);
    expect(calls.every((c) => c.cmd === 'daemon_request')).toBe(true);
  });

  it('reads dialog answers', async () => {
    let given: Record<string, unknown> | undefined;
    answer = (_c, args) => {
      given = args;
      return '/one/file';
    };
    expect(await shellApi.pickFiles()).toEqual(['/one/file']);
    expect(calls[0]).toEqual({ cmd: 'plugin:dialog|open', args: { options: { directory: false, multiple: true } } });
    expect(Object.isFrozen(given!.options)).toBe(true);
    answer = () => null;
    expect(await shellApi.pickFolder()).toBeNull();
    expect(await shellApi.pickFiles()).toBeNull();
  });

  it('says in the user’s words that the engine is not running', async () => {
    answer = () => {
      throw 'could not reach daemon on /run/user/1000/quarrin/quarrin.sock: Connection refused';
    };
    const failure = await daemonApi.setEnabled('r1', false).catch((e: Error) => e.message);
    expect(failure).toMatch(/^The background engine isn't running, so nothing was changed\./);
    expect(failure).not.toMatch(/daemon|quarrin\.sock|refused/);
  });

  it('says which folder could not be shown, in the user’s words', async () => {
    answer = () => {
      throw 'nothing could show /home/ann/Documents: no program that shows folders is installed (xdg-open ended with status 3)';
    };
    await expect(shellApi.reveal('/home/ann/Documents/a.pdf')).rejects.toThrow(
      "Couldn't show the folder /home/ann/Documents — no file manager answered."
    );
    answer = () => {
      throw 'nothing could show /home/ann/Old: the folder does not exist (xdg-open ended with status 2)';
    };
    await expect(shellApi.reveal('/home/ann/Old/a.pdf')).rejects.toThrow("Couldn't show the folder /home/ann/Old — it no longer exists.");
  });

  it('tells the user when the desktop could not open a link', async () => {
    const { page } = await import('./state/page.svelte');
    answer = () => {
      throw 'nothing could open https://quarrin.app/: no program for such addresses is set up (xdg-open ended with status 3)';
    };
    await openUrl('https://quarrin.app/');
    expect(page.toasts.at(-1)).toMatchObject({
      kind: 'error',
      text: "Couldn't open https://quarrin.app/ — no web browser or mail program answered. Copy the address to open it yourself."
    });
  });

  it('opens links in the web view when the shell refuses', async () => {
    answer = () => {
      throw 'no';
    };
    await openUrl('https://example.invalid/');
    expect((window as unknown as { open: ReturnType<typeof vi.fn> }).open).toHaveBeenCalledWith(
      'https://example.invalid/',
      '_blank',
      'noopener'
    );
  });
});

describe('desktop notifications', () => {
  it('notify at once, without asking for a permission, and swallow a failure', async () => {
    await api.notifyDesktop('Quarrin', 'a.pdf moved');
    expect(calls).toEqual([{ cmd: 'plugin:notification|notify', args: { title: 'Quarrin', body: 'a.pdf moved' } }]);
    answer = () => {
      throw 'notification failed: no server';
    };
    await expect(api.notifyDesktop('Quarrin', 'b')).resolves.toBeUndefined();
  });
});

describe('notification batching', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());
  const n = (title: string, body: string) => ({ type: 'Notify' as const, data: { title, body } });

  it('merges equal pairs within the quiet period, in first-arrival order', () => {
    const shown: [string, string][] = [];
    const b = createNotifyBatcher({ notify: (t, x) => shown.push([t, x]), times: (body, c) => `${body} (×${c})` });
    b.handle(n('T', 'same'));
    vi.advanceTimersByTime(600);
    b.handle(n('T', 'other'));
    vi.advanceTimersByTime(600);
    b.handle(n('T', 'same'));
    vi.advanceTimersByTime(600);
    b.handle(n('T', 'same'));
    vi.advanceTimersByTime(699);
    expect(shown).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(shown).toEqual([
      ['T', 'same (×3)'],
      ['T', 'other']
    ]);
  });

  it('keeps events 800 ms apart separate and ignores other events', () => {
    const shown: string[] = [];
    const b = createNotifyBatcher({ notify: (_t, x) => shown.push(x), times: (body, c) => `${body}×${c}` });
    b.handle(n('T', 'x'));
    b.handle({ type: 'RulesChanged' });
    vi.advanceTimersByTime(800);
    b.handle(n('T', 'x'));
    vi.advanceTimersByTime(800);
    expect(shown).toEqual(['x', 'x']);
  });

  it('does not merge pairs that only look equal when joined', () => {
    const shown: [string, string][] = [];
    const b = createNotifyBatcher({ notify: (t, x) => shown.push([t, x]), times: (body, c) => `${body}×${c}` });
    b.handle(n('a b', 'c'));
    b.handle(n('a', 'b c'));
    vi.advanceTimersByTime(700);
    expect(shown).toEqual([
      ['a b', 'c'],
      ['a', 'b c']
    ]);
  });

  it('drops pending notifications on dispose', () => {
    const notify = vi.fn();
    const b = createNotifyBatcher({ notify, times: () => '' });
    b.handle(n('T', 'x'));
    b.dispose();
    vi.advanceTimersByTime(2000);
    expect(notify).not.toHaveBeenCalled();
  });
});

describe('runs and history', () => {
  it('knows undoable entries', () => {
    const e = { status: 'ok', undone: false, records: [{ action: 'Move', from: null, to: null, undo: { type: 'Move' } }] } as never;
    expect(isUndoable(e)).toBe(true);
    expect(isUndoable({ ...(e as object), undone: true } as never)).toBe(false);
    expect(isUndoable({ ...(e as object), status: 'error' } as never)).toBe(false);
    expect(isUndoable({ ...(e as object), records: [{ undo: { type: 'None' } }] } as never)).toBe(false);
  });
  it('neither offers nor blames an undo that would not go through whole', () => {
    const snags = [{ run_id: 'r', file: '/home/u/b.pdf', reason: 'gone', settled: true }];
    const e = { status: 'ok', undone: false, records: [{ action: 'Move', from: null, to: null, undo: { type: 'Move' } }] };
    const cases: [object, boolean, number][] = [
      [{ ...e, undo_snags: snags }, false, 1],
      [{ ...e, undo_snags: [] }, true, 0],
      [{ ...e, undo_snags: null }, true, 0],
      // Only a run with an undo to offer is said to have one that falls short.
      [{ ...e, undone: true, undo_snags: snags }, false, 0],
      [{ ...e, records: [{ undo: { type: 'None' } }], undo_snags: snags }, false, 0],
      // The rest would still go back: offered, what stays said beside it.
      [{ ...e, undo_snags: snags, undo_partial: true }, true, 1],
      [{ ...e, undo_snags: snags, undo_partial: null }, false, 1],
      [{ ...e, undone: true, undo_snags: snags, undo_partial: true }, false, 0]
    ];
    for (const [entry, undoable, blockers] of cases) {
      expect(isUndoable(entry as never)).toBe(undoable);
      expect(undoBlockers(entry as never)).toHaveLength(blockers);
    }
  });
});

describe('subscriptions', () => {
  it('never delivers to a subscriber that left before its registration finished', async () => {
    let release!: () => void;
    win.__listenGate = new Promise((r) => (release = r));
    const onEvent = vi.fn();
    const unsubscribe = subscribeDaemon({ onEvent });
    unsubscribe();
    release();
    await unsubscribe.registered;
    emit('daemon-event', { type: 'RulesChanged' });
    expect(onEvent).not.toHaveBeenCalled();
    expect(win.__listenerCount('daemon-event')).toBe(0);
    win.__listenGate = undefined;
  });

  it('delivers until unsubscribed', async () => {
    const onConnection = vi.fn();
    const unsubscribe = subscribeDaemon({ onConnection });
    await unsubscribe.registered;
    emit('daemon-connection', true);
    unsubscribe();
    emit('daemon-connection', false);
    expect(onConnection.mock.calls).toEqual([[true]]);
  });
});
