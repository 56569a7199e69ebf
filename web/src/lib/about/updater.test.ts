import { beforeEach, describe, expect, it } from 'vitest';
import { commandTable } from '../commands';
import { installFakeBridge } from '../../../tests/fixtures/bridge.mjs';

const win: object = {};
installFakeBridge(win, { known: Object.keys(commandTable) });
(globalThis as unknown as { window: unknown }).window = win;
const calls = win.__calls;
let answer: (cmd: string, args?: Record<string, unknown>) => unknown = () => null;
win.__answer = (cmd, args) => answer(cmd, args);
const emit = win.__emit;

const u = await import('./updater.svelte');
const { progressLine } = await import('./progress');

const handle = { rid: 3, version: '0.8.0', currentVersion: '0.7.3', date: '', body: '  Faster\n ' };

beforeEach(() => {
  calls.length = 0;
  win.__resetListeners();
  answer = (cmd) => (cmd === 'self_update_supported' ? true : null);
  u.resetUpdaterForTests();
});

const names = () => calls.map((c) => c.cmd + (c.cmd === 'daemon_request' ? ':' + (c.args!.req as { type: string }).type : ''));

describe('localizedUpdateNotes', () => {
  const both = '[[en]]\nHello\n[[de]]\nHallo';
  it.each([
    [undefined, 'de', undefined],
    ['   ', 'de', undefined],
    ['  plain text \n', 'de', 'plain text'],
    [both, 'de-AT', 'Hallo'],
    [both, 'fr', 'Hello'],
    [both, undefined, 'Hello'],
    ['[[en]]\nHello\n[[de]]\n  \n', 'de', 'Hello'],
    ['intro\n[[fr]]\nSalut', 'de', 'intro\n[[fr]]\nSalut'],
    ['[[en-GB]]\nColour\n [[pt-BR]] \nCor', 'PT-pt', 'Cor'],
    ['[[en]]\nOne\n[[de]]\nEins\n[[en]]\nTwo', 'en', 'One\nTwo'],
    ['[[]]\nx', 'en', '[[]]\nx']
  ])('%j for %s', (notes, locale, expected) => {
    expect(u.localizedUpdateNotes(notes as string | undefined, locale)).toBe(expected);
  });
});

describe('check', () => {
  it('a package-manager install is managed and never asks the updater', async () => {
    answer = (cmd) => (cmd === 'self_update_supported' ? false : null);
    await u.checkForUpdates();
    expect(u.updates.state).toEqual({ phase: 'managed' });
    expect(names()).toEqual(['self_update_supported']);
  });

  it('a failing support query counts as supported; a found update clears Later', async () => {
    answer = (cmd) => {
      if (cmd === 'self_update_supported') throw 'no such command';
      if (cmd === 'plugin:updater|check') return handle;
      return null;
    };
    u.dismissUpdateNotice();
    await u.checkForUpdates();
    expect(u.updates.state).toEqual({ phase: 'available', version: '0.8.0', notes: 'Faster' });
    expect(u.updates.noticeDismissed).toBe(false);
  });

  it('silent checks change nothing on failure or no update; interactive ones say so', async () => {
    answer = (cmd) => {
      if (cmd === 'plugin:updater|check') throw 'could not fetch https://x: refused';
      return true;
    };
    await u.checkForUpdates();
    expect(u.updates.state).toEqual({ phase: 'idle' });
    await u.checkForUpdates(true);
    expect(u.updates.state).toEqual({ phase: 'error', message: 'could not fetch https://x: refused' });
    answer = (cmd) => (cmd === 'self_update_supported' ? true : null);
    await u.checkForUpdates();
    expect(u.updates.state.phase).toBe('error');
    await u.checkForUpdates(true);
    expect(u.updates.state).toEqual({ phase: 'uptodate' });
  });
});

async function found() {
  answer = (cmd) => (cmd === 'plugin:updater|check' ? { ...handle, body: '' } : cmd === 'self_update_supported' ? true : null);
  await u.checkForUpdates(true);
}

describe('download', () => {
  it('shows progress from the events and ends ready', async () => {
    await found();
    let finish!: () => void;
    answer = (cmd) => (cmd === 'plugin:updater|download' ? new Promise<null>((r) => (finish = () => r(null))) : null);
    const done = u.downloadUpdate();
    await Promise.resolve();
    await Promise.resolve();
    expect(u.updates.state).toEqual({ phase: 'downloading', version: '0.8.0', percent: null, received: 0, total: 0 });
    expect(calls.at(-1)).toEqual({ cmd: 'plugin:updater|download', args: { rid: 3 } });
    emit('updater://progress', { rid: 3, event: 'Started', data: { contentLength: 2000 } });
    emit('updater://progress', { rid: 3, event: 'Progress', data: { chunkLength: 500 } });
    expect(u.updates.state).toMatchObject({ percent: 25, received: 500, total: 2000 });
    emit('updater://progress', { rid: 9, event: 'Progress', data: { chunkLength: 500 } });
    expect(u.updates.state).toMatchObject({ received: 500 });
    emit('updater://progress', { rid: 3, event: 'Progress', data: { chunkLength: 2500 } });
    expect(u.updates.state).toMatchObject({ percent: 100, received: 3000 });
    // A second press while it runs starts nothing.
    await u.downloadUpdate();
    expect(calls.filter((c) => c.cmd === 'plugin:updater|download')).toHaveLength(1);
    finish();
    await done;
    expect(u.updates.state).toEqual({ phase: 'ready', version: '0.8.0' });
    expect(win.__listenerCount('updater://progress')).toBe(0);
  });

  it('an unknown size keeps percent null; a failure is the error phase', async () => {
    await found();
    answer = (cmd) => {
      if (cmd === 'plugin:updater|download') {
        emit('updater://progress', { rid: 3, event: 'Started', data: {} });
        emit('updater://progress', { rid: 3, event: 'Progress', data: { chunkLength: 10 } });
        expect(u.updates.state).toMatchObject({ percent: null, received: 10, total: 0 });
        throw 'the update package does not match its signature';
      }
      return null;
    };
    await u.downloadUpdate();
    expect(u.updates.state).toEqual({ phase: 'error', message: 'the update package does not match its signature' });
  });

  it('a cancelled download leaves the update offered and can start again', async () => {
    await found();
    let fail!: (e: string) => void;
    answer = (cmd) => {
      if (cmd === 'plugin:updater|download') return new Promise<null>((_, reject) => (fail = reject));
      if (cmd === 'plugin:updater|cancel') fail('the download was cancelled');
      return null;
    };
    await u.cancelDownload(); // nothing runs: nothing to cancel
    expect(calls.filter((c) => c.cmd === 'plugin:updater|cancel')).toHaveLength(0);
    const done = u.downloadUpdate();
    await Promise.resolve();
    await Promise.resolve();
    expect(u.updates.state).toMatchObject({ phase: 'downloading' });
    await u.cancelDownload();
    await done;
    expect(calls.filter((c) => c.cmd === 'plugin:updater|cancel')).toHaveLength(1);
    expect(u.updates.state).toEqual({ phase: 'available', version: '0.8.0' });
    answer = () => null;
    await u.downloadUpdate();
    expect(u.updates.state).toEqual({ phase: 'ready', version: '0.8.0' });
  });
});

describe('apply', () => {
  async function ready() {
    await found();
    answer = () => null;
    await u.downloadUpdate();
    calls.length = 0;
  }

  it('backs up with the version, stops, installs and restarts, once', async () => {
    await ready();
    answer = (cmd) => (cmd === 'daemon_request' ? { type: 'Ok' } : null);
    await Promise.all([u.applyUpdate(), u.applyUpdate()]);
    await u.applyUpdate();
    expect(names()).toEqual(['daemon_request:BackupData', 'stop_daemon', 'plugin:updater|install', 'plugin:process|restart']);
    expect(calls[0].args).toEqual({ req: { type: 'BackupData', label: '0.8.0' } });
    expect(calls[2].args).toEqual({ rid: 3 });
    expect(u.updates.state.phase).toBe('ready');
  });

  it('a failed backup stops before the daemon is touched', async () => {
    await ready();
    answer = (cmd) => (cmd === 'daemon_request' ? { type: 'Error', data: { message: 'disk full' } } : null);
    await u.applyUpdate();
    expect(names()).toEqual(['daemon_request:BackupData']);
    expect(u.updates.state).toEqual({ phase: 'error', message: 'Backup failed — update aborted: Error: disk full' });
  });

  it.each([['plugin:updater|install'], ['plugin:process|restart']])('a failing %s restarts the daemon', async (failing) => {
    await ready();
    answer = (cmd) => {
      if (cmd === 'daemon_request') return { type: 'Ok' };
      if (cmd === 'stop_daemon') throw 'ignored';
      if (cmd === failing) throw 'cannot replace /opt/Q.AppImage: Permission denied';
      return null;
    };
    await u.applyUpdate();
    expect(names().at(-1)).toBe('restart_daemon');
    expect(u.updates.state).toEqual({ phase: 'error', message: 'cannot replace /opt/Q.AppImage: Permission denied' });
  });

  it('does nothing before a download', async () => {
    await found();
    calls.length = 0;
    await u.applyUpdate();
    expect(calls).toEqual([]);
  });
});

it('progress line', () => {
  expect(progressLine(16, 13107200, 83886080, 'en')).toBe('16% · 12.5 / 80.0 MB');
  expect(progressLine(40, 10, 0, 'en')).toBe('40%');
});
