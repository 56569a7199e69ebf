#!/usr/bin/python3
"""Benchmark of the page in the real window with a real quarrind, each figure
beside its reference in the same run (under a private X server, bus and HOME):

  activity     Activity with 1,000 entries shown, to two frames later;
               reference: a plain list of the same rows built in the same page
  rules        Rules with 300 rules shown, to two frames later; same reference
  search       one keystroke in the rules search (300 rules) to the frame after
               it, and clearing the field; reference: the 50 ms target. One
               text ends in a key that matches no rule, another brings in
               rules with chips; each text's first typing is shown apart
  start        a start of the program with 300 rules: launch to the rules on
               screen and to the page's first paint; reference: a start with none
  burst        the longest gap between frames while 300 files arrive with
               Activity showing 1,000 entries, and the long tasks the page saw;
               reference: the longest gap idle for the same time
  memory       idle PSS of the program with its web processes, started
               directly; reference: a bare WebKitGTK window of the same size and
               settings showing a one-line page (bench/bare_webview.py)

The page is reached through WebKitWebDriver, as tests/ui/scenarios.py does.
Usage: window_bench.py QUARRIN QUARRIND [RESULTS_FILE]
Environment: QUARRIN_WINDOW_BENCH_RUNS (runs of each part, 5), and
QUARRIN_WINDOW_BENCH_PARTS, a comma list of the parts above to run (all when
unset), for a quick look at one while working on it.
Nothing asserts on time; the figures are printed against their targets.
"""
import datetime
import json
import os
import platform
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import descendants, pss_kb, rss_kb  # noqa: E402

RUNS = int(os.environ.get("QUARRIN_WINDOW_BENCH_RUNS", "5"))
ALL_PARTS = ("activity", "rules", "search", "start", "burst", "memory")
PARTS = [p for p in os.environ.get("QUARRIN_WINDOW_BENCH_PARTS", ",".join(ALL_PARTS)).split(",") if p]
HERE = os.path.dirname(os.path.abspath(__file__))
procs = []


def wait_for(seconds, fn, what):
    end = time.monotonic() + seconds
    while True:
        v = fn()
        if v:
            return v
        if time.monotonic() > end:
            raise RuntimeError(f"timed out waiting for {what}")
        time.sleep(0.02)


def request(req):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(30)
    s.connect(os.environ["XDG_RUNTIME_DIR"] + "/quarrin/quarrin.daemon.sock")
    s.sendall(json.dumps(req).encode() + b"\n")
    buf = b""
    while not buf.endswith(b"\n"):
        chunk = s.recv(1 << 20)
        if not chunk:
            break
        buf += chunk
    s.close()
    return json.loads(buf)


def daemon_up():
    try:
        return request({"type": "Ping"}) is not None
    except OSError:
        return False


def start_daemon(quarrind, data):
    env = dict(os.environ, XDG_DATA_HOME=data, XDG_CONFIG_HOME=data + "-config")
    os.makedirs(data + "-config", exist_ok=True)
    d = subprocess.Popen([quarrind], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    wait_for(20, daemon_up, "quarrind")
    return d


def stop(p):
    p.terminate()
    try:
        p.wait(10)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


class Driver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def call(self, method, path, body=None, timeout=120):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read())["value"]
        except urllib.error.HTTPError as e:
            raise RuntimeError(f"WebDriver {method} {path}: {e.read()[:2000]!r}")

    def js(self, script, *args):
        """Runs an async function body; `done` is its last argument."""
        return self.call("POST", f"/session/{self.session}/execute/async",
                         {"script": "const done = arguments[arguments.length - 1];\n" + script, "args": list(args)})

    def open(self, quarrin):
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": quarrin, "args": ["--automation"]}}}}
        self.session = self.call("POST", "/session", caps)["sessionId"]

    def close(self):
        if self.session:
            try:
                self.call("DELETE", f"/session/{self.session}")
            except (RuntimeError, OSError):
                pass
        self.session = None


# ---- in the page ----

# Waits, frame by frame, for the start view's rules (or its empty state):
# when they show, and the page's first paint, both from the page's time origin.
START = """
const ready = () => document.querySelector('[data-rule-id]') || document.querySelector('[data-view="rules"] .border-dashed');
const first = !!ready();
const paint = () => (performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint') || {}).startTime ?? null;
const tick = () => {
  if (!ready()) return requestAnimationFrame(tick);
  const shown = performance.now();
  requestAnimationFrame(() => done({ shown, first, paint: paint(), rows: document.querySelectorAll('[data-rule-id]').length }));
};
tick();
"""

QUIET = """
localStorage.setItem('quarrin:onboarding:welcome:v1', '1');
localStorage.setItem('quarrin:tipsEnabled', '0');
localStorage.setItem('quarrin:notesSeen', arguments[0]);
done(1);
"""

# A view shown from the nav, to two frames after its first row is in the page.
SETTLE = """
const [nav, rowSel] = arguments;
const frame = () => new Promise((r) => requestAnimationFrame(r));
(async () => {
  document.querySelector('[data-nav="help"]').click();
  while (!document.querySelector('[data-view="help"]')) await frame();
  await frame();
  const t0 = performance.now();
  document.querySelector(`[data-nav="${nav}"]`).click();
  while (!document.querySelector(rowSel)) await frame();
  await frame();
  await frame();
  done(performance.now() - t0);
})();
"""

# The same rows as plain markup in the same page and scroll box: each row's
# texts in the elements and classes the view uses, without the view's code.
PLAIN = """
const [rows] = arguments;
const frame = () => new Promise((r) => requestAnimationFrame(r));
(async () => {
  const main = document.querySelector('main');
  const t0 = performance.now();
  const ul = document.createElement('ul');
  ul.className = 'flex flex-col gap-1.5';
  for (const r of rows) {
    const li = document.createElement('li');
    li.className = 'card flex items-center gap-3 px-3 py-2.5';
    li.innerHTML = '<span class="faint">⠿</span><button class="h-6 w-11 rounded-full"></button><div class="flex min-w-0 flex-1 flex-col gap-1"><span class="font-semibold text-sm"></span><p class="muted text-xs"><span class="path-chip"><span></span></span></p></div><button class="btn btn-ghost text-xs">a</button><button class="btn btn-ghost text-xs">b</button>';
    li.querySelector('span.font-semibold').textContent = r[0];
    li.querySelector('p').prepend(r[1] + ' ');
    li.querySelector('.path-chip span').textContent = r[2];
    ul.appendChild(li);
  }
  main.appendChild(ul);
  await frame();
  await frame();
  const t = performance.now() - t0;
  ul.remove();
  done(t);
})();
"""

# Keystrokes in the rules search: each from the input event to the frame after
# it was drawn; then the field cleared at once.
SEARCH = """
const [text] = arguments;
const frame = () => new Promise((r) => requestAnimationFrame(r));
const drawn = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
(async () => {
  const box = document.querySelector('input[type="search"]');
  box.focus();
  const keys = [];
  const work = [];
  const layout = [];
  for (const ch of text) {
    await frame();
    const t0 = performance.now();
    box.value += ch;
    box.dispatchEvent(new Event('input', { bubbles: true }));
    // The page's own work: Svelte applies the change in a microtask.
    await Promise.resolve();
    await Promise.resolve();
    const t1 = performance.now();
    work.push(t1 - t0);
    // Style and layout of the change, which the frame would do anyway (the paint is not in it).
    void document.body.offsetHeight;
    layout.push(performance.now() - t1);
    await drawn();
    keys.push(performance.now() - t0);
  }
  const shown = document.querySelectorAll('[data-rule-id]').length;
  const chips = document.querySelectorAll('[data-rule-id] .chip, [data-testid="never-runs"]').length;
  // The same wait with nothing changed: what a frame costs at all.
  const idle = [];
  for (let i = 0; i < 10; i++) {
    await frame();
    const t0 = performance.now();
    await drawn();
    idle.push(performance.now() - t0);
  }
  await frame();
  const t0 = performance.now();
  box.value = '';
  box.dispatchEvent(new Event('input', { bubbles: true }));
  await Promise.resolve();
  await Promise.resolve();
  const t1 = performance.now();
  void document.body.offsetHeight;
  const clearLayout = performance.now() - t1;
  await drawn();
  const clear = performance.now() - t0;
  done({ keys, work, layout, clear, clearWork: t1 - t0, clearLayout, shown, chips, idle });
})();
"""

# Frame gaps and long tasks over `ms`; the bench makes files arrive meanwhile.
GAPS = """
const [ms] = arguments;
let last = performance.now(), most = 0, on = true, over = 0;
const long = [];
let obs = null;
try {
  obs = new PerformanceObserver((l) => l.getEntries().forEach((e) => long.push(e.duration)));
  obs.observe({ type: 'longtask' });
} catch (e) { obs = null; }
const tick = (t) => { most = Math.max(most, t - last); if (t - last > 200) over++; last = t; if (on) requestAnimationFrame(tick); };
requestAnimationFrame(tick);
setTimeout(() => {
  on = false;
  if (obs) obs.disconnect();
  done({ most, over, longtasks: obs ? long.length : null, longest: long.length ? Math.max(...long) : 0,
         rows: document.querySelectorAll('[data-testid="activity-row"]').length });
}, ms);
"""


def median(xs):
    xs = sorted(xs)
    return xs[len(xs) // 2]


def rule(i, home):
    # One very long name, and the second half in a group, as a real list has.
    name = f"Sort inbox {i}" if i != 1 else " ".join(f"word{k}" for k in range(80)).ljust(560, "x")
    # Near the end, out of sight at the start and brought in by 'sort inbox 29':
    # a trial rule (its chip) and a rule that takes every file of a folder before
    # the next one does (the next one's warning chip).
    elsewhere = i in (297, 298)
    node = {"type": "Always"} if i == 297 else {"type": "FileType", "any_of": [f"x{i}"], "negate": False}
    return {"id": "", "name": name, "enabled": True, "group": "Later" if i >= 150 else None,
            "watch": {"folders": [f"{home}/Elsewhere" if elsewhere else f"{home}/Inbox"], "recursive": False},
            "triggers": ["Created"],
            "schedule_secs": None, "schedule_at": None, "system_triggers": [], "active_window": None,
            "condition": {"type": "All", "nodes": [node]},
            "actions": [{"type": "Place", "folder": f"{home}/Sorted/{i}", "name": None, "keep_original": False,
                         "with_companions": [], "conflict": "rename"}],
            "continue_matching": False, "shadow": i == 295}


def arrive(folder, names):
    for n in names:
        with open(os.path.join(folder, n), "w") as f:
            f.write("x")


def inner(quarrin, quarrind, results):
    home = os.environ["HOME"]
    for sub in ("Downloads", "Documents", "Inbox", "Elsewhere", "Sorted"):
        os.makedirs(os.path.join(home, sub), exist_ok=True)
    data_none = os.path.join(home, ".data-none")
    data_full = os.path.join(home, ".data-full")
    version = json.load(open(os.path.join(HERE, "..", "web", "package.json")))["version"]
    lines = []

    def say(text):
        print(text, flush=True)
        lines.append(text)

    # The full store: 300 rules, and 1,000 files moved by the first one.
    d = start_daemon(quarrind, data_full)
    for i in range(300):
        r = rule(i, home)
        if i == 0:
            r.update(name="File PDFs", watch={"folders": [f"{home}/Downloads"], "recursive": False},
                     condition={"type": "All", "nodes": [{"type": "FileType", "any_of": ["pdf"], "negate": False}]},
                     actions=[{"type": "Place", "folder": f"{home}/Documents", "name": None, "keep_original": False,
                               "with_companions": [], "conflict": "rename"}])
        assert request({"type": "CreateRule", "rule": r})["type"] == "Ok"
    arrive(f"{home}/Downloads", [f"file-{i}.pdf" for i in range(1000)])
    wait_for(300, lambda: len(os.listdir(f"{home}/Documents")) >= 1000, "1,000 files filed")
    time.sleep(2)
    stop(d)

    port = 4466
    driver = subprocess.Popen(["WebKitWebDriver", "--host=127.0.0.1", f"--port={port}"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              env=dict(os.environ, QUARRIN_TEST_AUTOMATION="1"))
    procs.append(driver)

    def driver_up():
        try:
            urllib.request.urlopen(f"http://127.0.0.1:{port}/status", timeout=1)
            return True
        except OSError:
            return False

    wait_for(20, driver_up, "WebKitWebDriver")

    # Starts, alternating the store with no rules and the one with 300.
    starts = {"none": [], "full": []}
    for run in range(RUNS + 1 if "start" in PARTS else 1):
        for kind, data in (("none", data_none), ("full", data_full)):
            d = start_daemon(quarrind, data)
            # The daemon already running, as after login: its own start is not the page's.
            time.sleep(2)
            drv = Driver(port)
            drv.open(quarrin)
            if run == 0:
                # The first start only quiets the start-up overlays for the rest.
                drv.js(QUIET, version)
            else:
                starts[kind].append(drv.js(START))
            drv.close()
            time.sleep(0.5)
            stop(d)

    # The lists, the search and the burst, in one window on the full store.
    d = start_daemon(quarrind, data_full)
    drv = Driver(port)
    drv.open(quarrin)
    drv.js(START)
    history = request({"type": "GetHistory", "limit": 1000})["data"]
    rules = request({"type": "ListRules"})["data"]
    activity_rows = [[os.path.basename(e["file"]), f'{e["rule_name"]} · Move to', e["records"][0]["to"] if e.get("records") else ""]
                     for e in history]
    rule_rows = [[r["name"], "When a file is added in Inbox, if it's a file, move it to", r["actions"][0]["folder"]] for r in rules]
    act, act_plain, rul, rul_plain = [], [], [], []
    for _ in range(RUNS if "activity" in PARTS else 0):
        act.append(drv.js(SETTLE, "activity", '[data-testid="activity-row"]'))
        act_plain.append(drv.js(PLAIN, activity_rows))
    for _ in range(RUNS if "rules" in PARTS else 0):
        rul.append(drv.js(SETTLE, "rules", "[data-rule-id]"))
        rul_plain.append(drv.js(PLAIN, rule_rows))
    # Many keystrokes: three texts, each typed RUNS times, to find the worst and where it falls;
    # the last one's last key matches no rule (the list gives way to a line saying so).
    texts = ("sort inbox 29", "inbox 15", "inbox 7q")
    if "search" in PARTS and not {"activity", "rules"} & set(PARTS):
        # Alone, the keys would follow the start at once; in a full run (and for a
        # person) they come seconds later, after the page's idle work of its start.
        time.sleep(3)
    searches = [dict(drv.js(SEARCH, t), text=t) for _ in range(RUNS if "search" in PARTS else 0) for t in texts]
    raw = os.environ.get("QUARRIN_WINDOW_BENCH_RAW")
    if raw:
        with open(raw, "w") as f:
            json.dump({"searches": searches}, f)
    shots = os.environ.get("QUARRIN_WINDOW_BENCH_SHOTS")
    if shots:
        # What the window's view draws: the list's top (the long name), and its end (the group).
        import base64

        def shot(name):
            png = drv.call("GET", f"/session/{drv.session}/screenshot")
            with open(os.path.join(shots, name), "wb") as f:
                f.write(base64.b64decode(png))

        drv.js(SETTLE, "rules", "[data-rule-id]")
        shot("window-rules-top.png")
        drv.js("document.querySelector('[role=listitem]').focus(); "
               "document.querySelector('[role=listitem]').dispatchEvent(new KeyboardEvent('keydown', {key: 'End', bubbles: true}));"
               "setTimeout(() => done(1), 500);")
        shot("window-rules-end.png")
        # A search that narrows the list to a few rules of both sections.
        drv.js(SETTLE, "rules", "[data-rule-id]")
        drv.js("const box = document.querySelector('input[type=\"search\"]'); box.focus(); box.value = 'sort inbox 2';"
               "box.dispatchEvent(new Event('input', { bubbles: true })); setTimeout(() => done(1), 500);")
        shot("window-rules-search.png")
        drv.js("const box = document.querySelector('input[type=\"search\"]'); box.value = '';"
               "box.dispatchEvent(new Event('input', { bubbles: true })); setTimeout(() => done(1), 300);")

    drv.js(SETTLE, "activity", '[data-testid="activity-row"]')
    idle, burst = [], []
    for run in range(RUNS if "burst" in PARTS else 0):
        idle.append(drv.js(GAPS, 4000))
        names = [f"burst-{run}-{i}.pdf" for i in range(300)]
        t = time.monotonic()
        # The files arrive while the page records its frames.
        req = urllib.request.Request(f"{drv.base}/session/{drv.session}/execute/async", method="POST",
                                     data=json.dumps({"script": "const done = arguments[arguments.length - 1];\n" + GAPS,
                                                      "args": [4000]}).encode(),
                                     headers={"Content-Type": "application/json"})
        import threading
        got = {}

        def record():
            with urllib.request.urlopen(req, timeout=60) as r:
                got["v"] = json.loads(r.read())["value"]

        th = threading.Thread(target=record)
        th.start()
        time.sleep(0.2)
        arrive(f"{home}/Downloads", names)
        th.join()
        burst.append(dict(got["v"], filed=sum(1 for n in names if os.path.exists(f"{home}/Documents/{n}")),
                          secs=time.monotonic() - t))
    drv.close()
    stop(d)
    stop(driver)

    # Idle memory: the program started directly, beside a bare WebKitGTK window.
    def idle_memory(cmd, env=None):
        p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        time.sleep(8)
        parts = [(name, pss_kb(pid), rss_kb(pid)) for pid, name in descendants(p.pid)]
        stop(p)
        time.sleep(0.5)
        return parts

    d = start_daemon(quarrind, data_full)
    mem, bare = [], []
    for _ in range(3 if "memory" in PARTS else 0):
        mem.append(idle_memory([quarrin]))
        bare.append(idle_memory(["/usr/bin/python3", os.path.join(HERE, "bare_webview.py")]))
    stop(d)

    ms = lambda x: f"{x:.0f} ms"
    say(f"date: {datetime.datetime.now().isoformat(timespec='seconds')}  host: {platform.node()}  cpus: {os.cpu_count()}  "
        f"load: {os.getloadavg()[0]:.1f}  runs: {RUNS}  (the real window: quarrin + quarrind under Xvfb, WebKitWebDriver)")
    if "activity" in PARTS:
        say(f"activity with {len(history)} entries settles: median {ms(median(act))} (min {ms(min(act))}, max {ms(max(act))})")
        say(f"  reference plain list of the same rows: median {ms(median(act_plain))}  ratio {median(act) / median(act_plain):.2f}  target <= 1.5")
    if "rules" in PARTS:
        say(f"rules with {len(rules)} rules settle: median {ms(median(rul))} (min {ms(min(rul))}, max {ms(max(rul))})")
        say(f"  reference plain list of the same rows: median {ms(median(rul_plain))}  ratio {median(rul) / median(rul_plain):.2f}  target <= 1.5")
    if "search" in PARTS:
        keys = [k for s in searches for k in s["keys"]]
        say(f"search with {len(rules)} rules, a keystroke to its frame: median {ms(median(keys))}  max {ms(max(keys))}  "
            f"target <= 50 ms  (rows left: " + ", ".join(f"{s['shown']} for '{s['text']}'" for s in searches[:len(texts)])
            + f"; chips among them: {searches[0]['chips']})")
        work = [k for s in searches for k in s["work"]]
        say(f"  the page's own work a keystroke (to the change applied): median {ms(median(work))}  max {ms(max(work))}")
        layout = [k for s in searches for k in s["layout"]]
        say(f"  its style and layout: median {ms(median(layout))}  max {ms(max(layout))}")
        idle_frames = [k for s in searches for k in s["idle"]]
        say(f"  reference, the same wait with nothing changed: median {ms(median(idle_frames))}  max {ms(max(idle_frames))}")
        worst = sorted(((k, s["text"][:i + 1]) for s in searches for i, k in enumerate(s["keys"])), reverse=True)[:5]
        say(f"  {len(keys)} keystrokes; the slowest, with the text typed so far: "
            + ", ".join(f"{ms(k)} '{t}'" for k, t in worst))
        # A text's first typing meets what the page has not drawn before (a
        # group's heading, a font size), so it is shown apart from the later ones.
        for t in texts:
            runs = [s for s in searches if s["text"] == t]
            if len(runs) > 1:
                say(f"  '{t}', the whole text typed: first time {ms(runs[0]['keys'][-1])}, later times max "
                    f"{ms(max(s['keys'][-1] for s in runs[1:]))}; slowest key of the first time {ms(max(runs[0]['keys']))}")
        say(f"  clearing the search: median {ms(median([s['clear'] for s in searches]))}  max {ms(max(s['clear'] for s in searches))}"
            f"  (work median {ms(median([s['clearWork'] for s in searches]))}, style and layout median {ms(median([s['clearLayout'] for s in searches]))})")
    if "start" in PARTS:
        for kind in ("full", "none"):
            s = starts[kind]
            say(f"start with {'300 rules' if kind == 'full' else 'no rules'}: rules view on screen median {ms(median([x['shown'] for x in s]))}"
                f"  first paint median {ms(median([x['paint'] or 0 for x in s]))}"
                f"  (shown before the first look in {sum(1 for x in s if x['first'])} of {len(s)} runs)")
        ratio = median([x["shown"] for x in starts["full"]]) / median([x["shown"] for x in starts["none"]])
        fp = median([x["paint"] or 0 for x in starts["full"]]) / max(1, median([x["paint"] or 0 for x in starts["none"]]))
        say(f"  ratio 300 rules / none: view shown {ratio:.2f}  first paint {fp:.2f}  target <= 1.5")
    if "burst" in PARTS:
        say(f"longest frame gap while 300 files arrive (Activity with {burst[0]['rows']} rows in the page of 1,000): "
            f"median {ms(median([b['most'] for b in burst]))}  max {ms(max(b['most'] for b in burst))}  target < 200 ms")
        say(f"  gaps over 200 ms: {[b['over'] for b in burst]}"
            f"  files filed within the 4 s: {[b['filed'] for b in burst]}")
        say(f"  reference longest frame gap idle: median {ms(median([b['most'] for b in idle]))}  max {ms(max(b['most'] for b in idle))}"
            f"  gaps over 200 ms: {[b['over'] for b in idle]}")
    if "memory" in PARTS:
        tot = lambda parts, i: sum(p[i] for p in parts)
        m, b = median([tot(x, 1) for x in mem]), median([tot(x, 1) for x in bare])
        say(f"idle PSS of quarrin with its web processes: median {m / 1024:.1f} MB  "
            f"(RSS {median([tot(x, 2) for x in mem]) / 1024:.1f} MB)")
        for name, pss, rss in mem[-1]:
            say(f"    {name:<24} PSS {pss / 1024:7.1f} MB  RSS {rss / 1024:7.1f} MB")
        say(f"  reference bare WebKitGTK window: median {b / 1024:.1f} MB  (RSS {median([tot(x, 2) for x in bare]) / 1024:.1f} MB)"
            f"  ratio {m / b:.2f}  target <= 1.3")
        for name, pss, rss in bare[-1]:
            say(f"    {name:<24} PSS {pss / 1024:7.1f} MB  RSS {rss / 1024:7.1f} MB")
    if results:
        with open(results, "w") as f:
            f.write("\n".join(lines) + "\n")
            f.write(f"command: /usr/bin/python3 bench/window_bench.py build/ui/quarrin build/daemon/quarrind "
                    f"bench/results/window.txt\n")


def main():
    quarrin, quarrind = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    results = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 and sys.argv[3] else ""
    if os.environ.get("QUARRIN_WINDOW_BENCH_INNER") == "1":
        try:
            return inner(quarrin, quarrind, results)
        finally:
            for p in procs:
                if p.poll() is None:
                    stop(p)
    t = tempfile.mkdtemp(prefix="quarrin-windowbench.")
    for sub in ("home", "data", "config", "cache", "run"):
        os.makedirs(os.path.join(t, sub), mode=0o700)
    env = dict(os.environ, HOME=f"{t}/home", XDG_DATA_HOME=f"{t}/data", XDG_CONFIG_HOME=f"{t}/config",
               XDG_CACHE_HOME=f"{t}/cache", XDG_RUNTIME_DIR=f"{t}/run", QUARRIN_WINDOW_BENCH_INNER="1",
               NO_AT_BRIDGE="1", GTK_A11Y="none", QUARRIN_ONLINE_PROBE="127.0.0.1:9", LANG="C.UTF-8")
    for k in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "http_proxy", "https_proxy", "HTTP_PROXY",
              "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy"):
        env.pop(k, None)
    # WebDriver talks over loopback, which starts down in a new namespace.
    private_x = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "private_x.sh")
    inner_cmd = ("ip link set lo up 2>/dev/null; exec dbus-run-session -- sh \"$0\" \"$1\" 230 "
                 "/usr/bin/python3 \"$2\" \"$3\" \"$4\" \"$5\"")
    cmd = ["unshare", "-rn", "sh", "-c", inner_cmd, private_x, t, os.path.abspath(__file__), quarrin, quarrind,
           results]
    try:
        return subprocess.run(cmd, env=env).returncode
    finally:
        shutil.rmtree(t, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main() or 0)
