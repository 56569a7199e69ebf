// The engine's one state: the chip, the banner and the failure texts agree,
// and the reason the desktop program gives reads as the page expects.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { describe, expect, it } from 'vitest';
import {
  bannerShown,
  chipHint,
  chipView,
  connectionFailureText,
  downReasonText,
  engine,
  enginePhase,
  needsEngineText,
  parseDownReason,
  rulesUnavailableText,
  slowStart,
  viewUnavailableText,
  stuckBannerShown,
  type DownReason,
  type EngineInputs
} from './engine.svelte';

const missing: DownReason = { kind: 'missing', program: '/opt/quarrin/quarrind', status: null, message: '' };
const broken: DownReason = {
  kind: 'exited',
  program: '/opt/quarrin/quarrind',
  status: 1,
  message: '/home/ann/.local/share/quarrin/settings.json is broken: expected value at line 33 column 15 — fix it or move it aside'
};
// Has started and not yet come to answer: this window's own start, soon and
// later, and one started before the window.
const starting: DownReason = {
  kind: 'starting',
  program: '/opt/quarrin/quarrind',
  status: null,
  message: '',
  pid: 4242,
  ours: true,
  slow: false
};
const slowOwn: DownReason = { ...starting, slow: true };
const slowEarlier: DownReason = { ...starting, ours: false, slow: true };
const base: EngineInputs = { connected: true, paused: false, longGone: false, restarting: false, reason: null };

describe('one engine state for the chip and the banner', () => {
  it.each([
    ['answering', {}, 'running', 'Running — pause', 'pause', false],
    ['answering, paused', { paused: true }, 'paused', 'Paused — resume', 'resume', false],
    ['gone for a moment', { connected: false }, 'waiting', 'Connecting…', null, false],
    ['gone for the banner’s delay', { connected: false, longGone: true }, 'down', 'Engine stopped', null, true],
    ['gone, paused before', { connected: false, longGone: true, paused: true }, 'down', 'Engine stopped', null, true],
    ['a reason arrived', { connected: false, reason: missing }, 'down', 'Engine stopped', null, true],
    // An engine that has started and does not answer yet is never called stopped, however long it takes.
    ['started, not answering yet', { connected: false, reason: starting }, 'launching', 'Starting…', null, false],
    ['started, not answering yet, long', { connected: false, reason: starting, longGone: true }, 'launching', 'Starting…', null, false],
    ['started, slow', { connected: false, reason: slowOwn, longGone: true }, 'launching', 'Not responding', null, false],
    ['started earlier, slow', { connected: false, reason: slowEarlier, longGone: true }, 'launching', 'Not responding', null, false],
    ['restarting after the delay', { connected: false, longGone: true, restarting: true }, 'starting', 'Starting…', null, true],
    ['restarting with a reason', { connected: false, reason: broken, restarting: true }, 'starting', 'Starting…', null, true],
    // Connected but silent (stopped, or stuck on a stalled mount): never "Running", never a pause that waits minutes.
    ['connected, not answering', { responding: false }, 'unresponsive', 'Not responding', null, false],
    ['connected, paused, not answering', { responding: false, paused: true }, 'unresponsive', 'Not responding', null, false],
    ['gone, not answering before', { connected: false, responding: false }, 'waiting', 'Connecting…', null, false],
    // Restart engine on one that does not answer: it is ended and a new one started.
    ['connected, not answering, restart asked', { responding: false, restarting: true }, 'starting', 'Starting…', null, false]
  ] as const)('%s', (_name, patch, phase, chipText, action, banner) => {
    const inputs = { ...base, ...patch };
    expect(enginePhase(inputs)).toBe(phase);
    const chip = chipView(enginePhase(inputs), true, !!inputs.reason?.slow);
    expect(chip?.text).toBe(chipText);
    expect(chip?.action ?? null).toBe(action);
    expect(bannerShown(enginePhase(inputs), inputs)).toBe(banner);
  });

  // An engine that keeps not responding is offered a restart after a while,
  // on through the restart; one that is down has the down banner instead.
  it.each([
    ['not responding for a moment', { responding: false }, false],
    ['not responding for long', { responding: false, stuckLong: true }, true],
    ['restarting after not responding for long', { responding: false, stuckLong: true, restarting: true }, true],
    ['the old one ended, the new one not there yet', { connected: false, stuckLong: true, restarting: true }, true],
    ['down for good after it', { connected: false, longGone: true, stuckLong: true }, false],
    ['answering again', { stuckLong: true }, false],
    // A start offers the restart once it is slow, for the user to judge it stuck, and on through the restart.
    ['starting', { connected: false, reason: starting }, false],
    ['starting, slow', { connected: false, reason: slowOwn, longGone: true }, true],
    ['started earlier, slow', { connected: false, reason: slowEarlier }, true],
    ['restarting a slow start', { connected: false, reason: slowOwn, restarting: true }, true],
    ['a slow start that answers', { reason: slowOwn }, false]
  ] as const)('the restart offer: %s', (_name, patch, shown) => {
    const inputs = { ...base, ...patch };
    expect(stuckBannerShown(enginePhase(inputs), inputs)).toBe(shown);
    expect(bannerShown(enginePhase(inputs), inputs) && stuckBannerShown(enginePhase(inputs), inputs)).toBe(false);
  });

  it('the chip says what "Not responding" means, and nothing more for the other states', () => {
    expect(chipHint('unresponsive')).toMatch(/^The engine is running but hasn't answered for several seconds/);
    expect(chipHint('launching', true)).toBe(chipHint('unresponsive'));
    for (const phase of ['running', 'paused', 'down', 'starting', 'launching', 'waiting'] as const) expect(chipHint(phase)).toBeUndefined();
  });

  // The desktop program starts an engine killed by a signal again within a
  // moment: no red banner for that, and no "Engine stopped", unless it stays
  // down past the banner's delay.
  it.each([
    ['killed (exit status 137)', 137, false],
    ['crashed (exit status 139)', 139, false],
    ['ended without a status', null, false],
    ['stopped by itself (a start-up failure)', 1, true]
  ] as const)('an engine that %s', (_name, status, stays) => {
    const reason: DownReason = { kind: 'exited', program: '/opt/quarrin/quarrind', status, message: 'an earlier warning' };
    const gone = { ...base, connected: false, reason };
    expect(enginePhase(gone)).toBe(stays ? 'down' : 'waiting');
    expect(bannerShown(enginePhase(gone), gone)).toBe(stays);
    const long = { ...gone, longGone: true };
    expect(enginePhase(long)).toBe('down');
    expect(bannerShown(enginePhase(long), long)).toBe(true);
  });

  it('never offers pause or says running while the engine does not answer', () => {
    for (const longGone of [false, true])
      for (const restarting of [false, true])
        for (const reason of [null, missing, broken])
          for (const paused of [null, false, true]) {
            const chip = chipView(enginePhase({ connected: false, paused, longGone, restarting, reason }), true);
            expect(chip?.action ?? null).toBeNull();
            expect(chip?.text).not.toBe('Running — pause');
          }
  });

  it('shows no chip before anything is known', () => {
    expect(chipView(enginePhase({ ...base, connected: false, paused: null }), false)).toBeNull();
    expect(chipView('down', false)?.text).toBe('Engine stopped');
  });
});

// The chip, the views in place of what they could not read and the tooltips
// of what waits for the engine say one state, once.
describe('the views say the state the chip says', () => {
  it.each([
    ['started, not answering yet', { connected: false, reason: starting }, 'still starting'],
    ['restarting', { connected: false, longGone: true, restarting: true }, 'still starting'],
    ['started, slow', { connected: false, reason: slowOwn, longGone: true }, "isn't responding"],
    ['connected, not answering', { responding: false }, "isn't responding"],
    ['gone', { connected: false, longGone: true }, "isn't running"]
  ])('%s: %s', (_name, inputs, said) => {
    const i = { ...base, ...inputs } as EngineInputs;
    engine.phase = enginePhase(i);
    engine.reason = i.reason;
    const chip = chipView(engine.phase, true, slowStart(i.reason))!.text;
    expect(chip).toBe(said === 'still starting' ? 'Starting…' : said === "isn't responding" ? 'Not responding' : 'Engine stopped');
    for (const text of [needsEngineText(), viewUnavailableText(), rulesUnavailableText()]) expect(text).toContain(said);
    engine.phase = 'waiting';
    engine.reason = null;
  });
});

describe('failures in the user’s words', () => {
  it.each([
    [
      'could not reach daemon on /run/user/1000/quarrin/quarrin.sock: Connection refused',
      /^The background engine isn't running, so nothing was changed\. Use “Restart engine”/
    ],
    ['could not reach daemon on quarrin.sock: No such file or directory', /^The background engine isn't running/],
    ['daemon closed the connection without responding', /^The background engine isn't running/],
    ['daemon did not respond within 300 s', /^The background engine didn't answer in time/],
    [
      'daemon is not responding; the request was given up (it may still take effect when the daemon answers again)',
      /^The background engine isn't responding, so this may not have been done\. The window shows what happened/
    ]
  ])('%s', (text, words) => {
    const own = connectionFailureText(text);
    expect(own).toMatch(words);
    expect(own).not.toMatch(/daemon|socket|refused|top of the window/i);
  });

  it('leaves every other failure as it is', () => {
    expect(connectionFailureText('rule not found')).toBeNull();
    expect(connectionFailureText('invalid args `req` for command `daemon_request`: boom')).toBeNull();
  });

  it.each([
    [missing, "Quarrin's engine program is missing — it should be at /opt/quarrin/quarrind. Reinstall Quarrin to bring it back."],
    [
      { ...missing, kind: 'unstartable', message: 'Permission denied' },
      'The engine program at /opt/quarrin/quarrind could not be started: Permission denied'
    ],
    [broken, `The engine stopped at once and said: ${broken.message}`],
    [{ ...broken, message: '', status: 139 }, 'The engine stopped unexpectedly (exit status 139).'],
    // Said once, and "started earlier" only for an engine this window did not start.
    [
      slowOwn,
      "The engine this window started (process 4242) hasn't finished starting yet — it may be busy with a large folder or waiting on a " +
        "drive that doesn't answer."
    ],
    [
      slowEarlier,
      "An engine started earlier (process 4242) holds Quarrin's data but has not finished starting — it may be waiting on a drive " +
        "that doesn't answer."
    ]
  ] as [DownReason, string][])('the reason %j', (reason, text) => {
    expect(downReasonText(reason)).toBe(text);
  });

  it('reads only payloads that are reasons', () => {
    expect(parseDownReason({ kind: 'missing', program: '/p', status: null, message: '' })).toEqual({
      kind: 'missing',
      program: '/p',
      status: null,
      message: ''
    });
    expect(parseDownReason({ kind: 'starting', program: '/p', status: null, message: '', pid: 4242, ours: true, slow: false })).toEqual({
      kind: 'starting',
      program: '/p',
      status: null,
      message: '',
      pid: 4242,
      ours: true,
      slow: false
    });
    for (const bad of [null, true, 'missing', {}, { kind: 'gone' }]) expect(parseDownReason(bad)).toBeNull();
  });
});

// The desktop program's own shell logic (quarrin_page_bridge) with a daemon
// that is missing, and with the real daemon refusing a broken settings file:
// what it tells the page reads as a reason, with the daemon's own words.
function pageBridge(): string | null {
  const built = path.resolve(__dirname, '../../../../build/ui/quarrin_page_bridge');
  const bin = process.env.QUARRIN_PAGE_BRIDGE || built;
  return fs.existsSync(bin) ? bin : null;
}
const bridge = pageBridge();
const daemon = process.env.QUARRIND && fs.existsSync(process.env.QUARRIND) ? process.env.QUARRIND : null;

/**
 * The first "daemon-down" payload the shell logic emits with `program` as its
 * daemon; given once the shell logic has ended, so that it starts nothing more.
 */
function firstDownEvent(program: string, home: string): Promise<unknown> {
  return new Promise((resolve, reject) => {
    const env = {
      ...process.env,
      HOME: home,
      XDG_RUNTIME_DIR: path.join(home, 'run'),
      XDG_DATA_HOME: path.join(home, 'data'),
      XDG_CONFIG_HOME: path.join(home, 'config'),
      XDG_CACHE_HOME: path.join(home, 'cache')
    };
    const child = spawn(bridge!, [program], { env, stdio: ['pipe', 'pipe', 'ignore'] });
    let buffered = '';
    let told: { payload: unknown } | null = null;
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk: string) => {
      buffered += chunk;
      let nl: number;
      while (!told && (nl = buffered.indexOf('\n')) >= 0) {
        const line = buffered.slice(0, nl);
        buffered = buffered.slice(nl + 1);
        if (!line.startsWith('{"event":"daemon-down"')) continue;
        told = { payload: JSON.parse(line).payload };
        child.stdin.end();
        child.kill('SIGTERM');
      }
    });
    child.on('error', (e) => reject(e));
    child.on('exit', () => {
      if (told) resolve(told.payload);
      else reject(new Error('the shell logic ended without telling why the daemon is down'));
    });
  });
}

/**
 * Ends every process still running with its home in `home` (a daemon the
 * shell logic started again before it ended keeps running without it), then
 * removes the folder.
 */
async function removeHome(home: string): Promise<void> {
  const mark = Buffer.from(`HOME=${home}\0`);
  for (let round = 0; round < 20; round++) {
    const left = fs.readdirSync('/proc').filter((pid) => {
      if (!/^\d+$/.test(pid) || Number(pid) === process.pid) return false;
      try {
        const environ = fs.readFileSync(`/proc/${pid}/environ`);
        return environ.includes(Buffer.concat([Buffer.from('\0'), mark])) || environ.subarray(0, mark.length).equals(mark);
      } catch {
        return false;
      }
    });
    if (left.length === 0) break;
    for (const pid of left) {
      try {
        process.kill(Number(pid), 'SIGKILL');
      } catch {
        // Ended meanwhile.
      }
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  fs.rmSync(home, { recursive: true, force: true });
}

function tempHome(): string {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'quarrin-down-'));
  fs.mkdirSync(path.join(home, 'run'), { mode: 0o700 });
  return home;
}

describe.skipIf(!bridge)('what the desktop program tells the page', () => {
  it('a missing daemon program', async () => {
    const home = tempHome();
    try {
      const program = path.join(home, 'nowhere', 'quarrind');
      const reason = parseDownReason(await firstDownEvent(program, home));
      expect(reason).toEqual({ kind: 'missing', program, status: null, message: '' });
      expect(downReasonText(reason!)).toContain(program);
    } finally {
      await removeHome(home);
    }
  });

  it.skipIf(!daemon)('the real daemon refusing a broken settings file', async () => {
    const home = tempHome();
    try {
      const settings = path.join(home, 'data', 'quarrin', 'settings.json');
      fs.mkdirSync(path.dirname(settings), { recursive: true });
      fs.writeFileSync(settings, '{\n  "schema_version": 10,\n  "rules": [,\n}\n');
      const reason = parseDownReason(await firstDownEvent(daemon!, home));
      expect(reason?.kind).toBe('exited');
      expect(reason?.status).toBe(1);
      expect(reason?.message).toContain(`${settings} is broken`);
      expect(reason?.message).toMatch(/line 3/);
      expect(downReasonText(reason!)).toContain(reason!.message);
    } finally {
      await removeHome(home);
    }
  });
});
