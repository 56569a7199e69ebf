// The page against a real quarrind. The desktop program's shell logic runs as
// `quarrin_page_bridge` (built from ui/) with the daemon in a private network
// namespace and its own HOME and XDG folders; every bridge call of the page
// goes to it as one JSON line, and its answers and events come back the same
// way. It answers from the desktop program's own command table; only the
// window's GTK side (buttons, dialogs, notifications) is a stand-in there.
//
//   import { testReal } from './realdaemon.mjs';
//   testReal('a run shows in Activity', async ({ page, base, daemon }) => {
//     fs.writeFileSync(path.join(daemon.home, 'Downloads/a.pdf'), '…');
//     await daemon.attach(page);              // before the page is opened
//     await open(page, base, { bridge: null });
//     const r = await daemon.request({ type: 'ListRules' });   // straight to the daemon
//     daemon.pickFiles([...]);               // what the next open dialog answers
//     daemon.calls                            // every call the page made, in order
//   });
//
// The binaries come from QUARRIN_PAGE_BRIDGE and QUARRIND (CTest sets both)
// or from the default build folder; without them the tests are skipped.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { test } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const buildDir = path.resolve(here, '../../../build');

export function realDaemonBinaries() {
  const bridge = process.env.QUARRIN_PAGE_BRIDGE || path.join(buildDir, 'ui/quarrin_page_bridge');
  const quarrind = process.env.QUARRIND || path.join(buildDir, 'daemon/quarrind');
  return fs.existsSync(bridge) && fs.existsSync(quarrind) ? { bridge, quarrind } : null;
}

// Registers a browser test that gets a started daemon and stops it afterwards.
// options.userDirs: the desktop's user-folder settings (user-dirs.dirs lines,
// such as 'XDG_DOWNLOAD_DIR="$HOME/Téléchargements"'); those folders are made.
export function testReal(name, fn, options = {}) {
  test(name, async (ctx) => {
    if (!realDaemonBinaries()) {
      if (process.env.CI) throw new Error('quarrin_page_bridge or quarrind is not built');
      console.log(`skip ${name}: quarrin_page_bridge or quarrind is not built`);
      return;
    }
    const daemon = await startRealDaemon(options);
    try {
      await fn({ ...ctx, daemon });
    } catch (e) {
      const log = daemon.log().split('\n').slice(-15).join('\n     ');
      throw new Error(`${e && e.stack ? e.stack : e}\n     --- daemon log\n     ${log}`);
    } finally {
      await daemon.stop();
    }
  });
}

// options.ownProgram: the shell starts a copy of quarrind in the test's folder
// (`daemon.program`), which the test may move aside and put back.
export async function startRealDaemon({ userDirs = [], ownProgram = false } = {}) {
  const bins = realDaemonBinaries();
  if (!bins) throw new Error('quarrin_page_bridge or quarrind is not built');
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'quarrin-page-'));
  let program = bins.quarrind;
  if (ownProgram) {
    program = path.join(root, 'prog', 'quarrind');
    fs.mkdirSync(path.dirname(program));
    fs.copyFileSync(bins.quarrind, program);
    fs.chmodSync(program, 0o755);
  }
  const home = path.join(root, 'home');
  const run = path.join(root, 'run');
  const saves = path.join(root, 'saves');
  for (const d of [home, run, saves, path.join(home, 'Downloads'), path.join(home, 'Documents')]) fs.mkdirSync(d, { recursive: true });
  fs.chmodSync(run, 0o700);
  if (userDirs.length) {
    fs.mkdirSync(path.join(root, 'config'), { recursive: true });
    fs.writeFileSync(path.join(root, 'config/user-dirs.dirs'), userDirs.join('\n') + '\n');
    for (const line of userDirs) {
      const m = /^XDG_\w+_DIR="(.*)"$/.exec(line);
      if (m) fs.mkdirSync(m[1].replace('$HOME', home), { recursive: true });
    }
  }
  const env = {
    PATH: process.env.PATH,
    HOME: home,
    XDG_RUNTIME_DIR: run,
    XDG_DATA_HOME: path.join(root, 'data'),
    XDG_CONFIG_HOME: path.join(root, 'config'),
    XDG_STATE_HOME: path.join(root, 'state'),
    NO_COLOR: '1',
    LANG: 'C.UTF-8',
    QUARRIN_ONLINE_PROBE: '127.0.0.1:9'
  };
  const child = spawn('unshare', ['-rn', bins.bridge, program, saves], { env, stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((resolve) => child.on('exit', resolve));

  let nextId = 1;
  const pending = new Map();
  const pages = new Set();
  const opened = [];
  const calls = [];
  let connected = false;
  const connectionWaiters = [];
  // The last word of each event that says how things stand: a page that
  // becomes ready is told it first, as the desktop program does.
  const standingNames = ['daemon-connection', 'daemon-down', 'daemon-responding', 'engine-outdated'];
  const standing = new Map();

  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    let msg;
    try {
      msg = JSON.parse(line);
    } catch {
      stderr += `bridge wrote a line that is not JSON: ${line}\n`;
      return;
    }
    if ('id' in msg) {
      const p = pending.get(msg.id);
      pending.delete(msg.id);
      p?.(msg);
    } else if ('event' in msg) {
      if (standingNames.includes(msg.event)) {
        standing.delete(msg.event);
        standing.set(msg.event, msg.payload);
      }
      if (msg.event === 'daemon-connection') {
        connected = msg.payload === true;
        if (connected) connectionWaiters.splice(0).forEach((w) => w());
      }
      for (const deliver of pages) deliver(msg.event, msg.payload);
    } else if ('opened' in msg) {
      opened.push(msg.opened);
    }
  });

  // One command to the shell logic: {ok}, {err} or {unknown}.
  function send(cmd, args) {
    if (child.exitCode !== null) return Promise.resolve({ err: 'the page bridge has exited' });
    const id = nextId++;
    return new Promise((resolve) => {
      pending.set(id, resolve);
      child.stdin.write(JSON.stringify({ id, cmd, args: args ?? {} }) + '\n');
    });
  }

  async function invoke(cmd, args) {
    calls.push({ cmd, args: args === undefined ? null : JSON.parse(JSON.stringify(args)) });
    const r = await send(cmd, args);
    return r.unknown ? { err: `Command ${cmd} not found` } : r;
  }

  const daemon = {
    root,
    home,
    program,
    // The process ids of the daemons running the program (found by it).
    pids() {
      const found = [];
      for (const name of fs.readdirSync('/proc')) {
        if (!/^\d+$/.test(name)) continue;
        try {
          if (fs.readlinkSync(`/proc/${name}/exe`) === program) found.push(Number(name));
        } catch {
          // gone meanwhile, or not ours to read
        }
      }
      return found;
    },
    saves,
    opened,
    calls,
    log: () => stderr,
    connected: () => connected,
    // What the next open dialog answers (absolute paths); empty: cancelled.
    pickFiles(paths) {
      child.stdin.write(JSON.stringify({ pick: [...paths] }) + '\n');
    },
    // A request straight to the daemon, as the page would send it; the
    // response's JSON, or throws the error text.
    async request(req) {
      const r = await send('daemon_request', { req });
      if ('err' in r) throw new Error(r.err);
      return r.ok;
    },
    // Installs the bridge in the page; call before the page is opened.
    async attach(page) {
      let ready = false;
      let queue = [];
      const deliver = (event, payload) => {
        if (!ready) {
          queue.push([event, payload]);
          return;
        }
        page.evaluate(([e, p]) => window.__realDeliver?.(e, p), [event, payload]).catch(() => {});
      };
      pages.add(deliver);
      page.on('close', () => pages.delete(deliver));
      page.on('framenavigated', (frame) => {
        if (frame === page.mainFrame()) ready = false;
      });
      await page.exposeBinding('__realInvoke', (_source, cmd, args) => invoke(cmd, args));
      await page.exposeBinding('__realReady', async () => {
        ready = true;
        const coming = new Set(queue.map(([e]) => e));
        const waiting = [...[...standing].filter(([e]) => !coming.has(e)), ...queue];
        queue = [];
        for (const [e, p] of waiting) await page.evaluate(([ev, pl]) => window.__realDeliver?.(ev, pl), [e, p]);
      });
      await page.addInitScript(() => {
        const listeners = new Map();
        window.__realDeliver = (event, payload) => {
          for (const h of [...(listeners.get(event) || [])]) {
            try {
              h(payload);
            } catch (e) {
              console.error(e);
            }
          }
        };
        window.__QUARRIN__ = Object.freeze({
          invoke(cmd, args) {
            return window.__realInvoke(cmd, args === undefined ? {} : args).then((r) => {
              if ('ok' in r) return r.ok;
              throw r.err;
            });
          },
          listen(event, handler) {
            if (!listeners.has(event)) listeners.set(event, new Set());
            listeners.get(event).add(handler);
            return Promise.resolve(() => listeners.get(event)?.delete(handler));
          },
          ready() {
            window.__realReady();
          }
        });
      });
    },
    async stop() {
      await Promise.race([send('stop_daemon', {}), new Promise((r) => setTimeout(r, 10000))]);
      // A copy of the program of this test that is still there (stopped by
      // the test, say) ends with it.
      if (ownProgram)
        for (const pid of daemon.pids()) {
          try {
            process.kill(pid, 'SIGKILL');
          } catch {
            // ended meanwhile
          }
        }
      child.stdin.end();
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
      await exited;
      clearTimeout(timer);
      fs.rmSync(root, { recursive: true, force: true });
    }
  };

  // The shell starts the daemon itself; wait until the pump has seen it.
  const started = await Promise.race([
    new Promise((resolve) => (connected ? resolve(true) : connectionWaiters.push(() => resolve(true)))),
    exited.then(() => false),
    new Promise((resolve) => setTimeout(() => resolve(false), 20000))
  ]);
  if (!started) {
    const log = stderr;
    await daemon.stop().catch(() => {});
    throw new Error('the daemon did not start behind the page bridge:\n' + log);
  }
  return daemon;
}
