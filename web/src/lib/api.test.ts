import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

type Handler = (p: unknown) => void;
const calls: { cmd: string; args?: Record<string, unknown> }[] = [];
let answer: (cmd: string, args?: Record<string, unknown>) => unknown = () => null;
const listeners = new Map<string, Set<Handler>>();
let listenDelay: Promise<void> = Promise.resolve();

(globalThis as unknown as { window: unknown }).window = {
  __QUARRIN__: {
    invoke: async (cmd: string, args?: Record<string, unknown>) => {
      calls.push({ cmd, args });
      return answer(cmd, args);
    },
    listen: async (event: string, h: Handler) => {
      await listenDelay;
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(h);
      return () => listeners.get(event)!.delete(h);
    },
    ready: () => {}
  },
  open: vi.fn()
};
const emit = (event: string, payload: unknown) => listeners.get(event)?.forEach((h) => h(payload));

const api = await import('./api');
const { daemonApi, shellApi, createNotifyBatcher, isUndoable, subscribeDaemon, openUrl, startOfTodayUnix } = api;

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
      { type: 'GetHistory', limit: 100 }
    ]);
    expect(calls.every((c) => c.cmd === 'daemon_request')).toBe(true);
  });

  it('reads dialog answers', async () => {
    answer = () => '/one/file';
    expect(await shellApi.pickFiles()).toEqual(['/one/file']);
    expect(calls[0]).toEqual({ cmd: 'plugin:dialog|open', args: { options: { directory: false, multiple: true } } });
    expect(Object.isFrozen(calls[0].args!.options)).toBe(true);
    answer = () => null;
    expect(await shellApi.pickFolder()).toBeNull();
    expect(await shellApi.pickFiles()).toBeNull();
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
});

describe('subscriptions', () => {
  it('never delivers to a subscriber that left before its registration finished', async () => {
    let release!: () => void;
    listenDelay = new Promise((r) => (release = r));
    const onEvent = vi.fn();
    const unsubscribe = subscribeDaemon({ onEvent });
    unsubscribe();
    release();
    await unsubscribe.registered;
    emit('daemon-event', { type: 'RulesChanged' });
    expect(onEvent).not.toHaveBeenCalled();
    expect(listeners.get('daemon-event')?.size ?? 0).toBe(0);
    listenDelay = Promise.resolve();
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
