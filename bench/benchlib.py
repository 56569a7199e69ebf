"""What the benchmarks share: a quarrind started in a private environment,
waited for on its socket and stopped; the figures' statistics; the report;
and the private user and network namespace every benchmark runs in."""
import atexit
import contextlib
import json
import os
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time

# Each run's daemons get a runtime folder of their own, where their socket is.
RUNTIME_DIR = tempfile.mkdtemp(prefix="quarrin-bench-run-")
atexit.register(shutil.rmtree, RUNTIME_DIR, True)
SOCKET_NAME = os.path.join(RUNTIME_DIR, "quarrin", "quarrin.daemon.sock")


def now():
    return time.monotonic()


def pct(values, p):
    """Nearest-rank percentile."""
    s = sorted(values)
    if not s:
        return float("nan")
    k = max(0, min(len(s) - 1, int(-(-p * len(s) // 100)) - 1))
    return s[k]


def median(values):
    return pct(values, 50)


def request(obj, timeout=30.0, socket_name=SOCKET_NAME):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(timeout)
    try:
        s.connect(socket_name)
        s.sendall(json.dumps(obj).encode() + b"\n")
        buf = bytearray()
        while not buf.endswith(b"\n"):
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            buf += chunk
        return json.loads(buf)
    finally:
        s.close()


def try_ping(socket_name=SOCKET_NAME):
    try:
        return request({"type": "Ping"}, timeout=2.0, socket_name=socket_name).get("type") == "Pong"
    except (OSError, ValueError):
        return False


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Daemon:
    """One quarrind. With ROOT: a private home and data folder below it, RULE
    its only rule, its socket in this run's RUNTIME_DIR and its log in
    ROOT/daemon.log. Without: the caller's environment, already private (its
    own HOME and XDG folders), and no log."""

    def __init__(self, quarrind, root=None, rule=None):
        self.quarrind = quarrind
        self.root = root
        self.proc = None
        self.profiler = None
        if root is None:
            self.env = dict(os.environ)
            self.data = os.environ["XDG_DATA_HOME"]
            self.socket = os.path.join(os.environ["XDG_RUNTIME_DIR"], "quarrin", "quarrin.daemon.sock")
            self.log_path = os.devnull
            return
        self.data = os.path.join(root, "data")
        os.makedirs(os.path.join(root, "home"), exist_ok=True)
        os.makedirs(os.path.join(self.data, "quarrin"), exist_ok=True)
        with open(os.path.join(self.data, "quarrin", "settings.json"), "w") as f:
            json.dump({"schema_version": 10, "rules": [rule], "paused": False,
                       "ignore_globs": ["*.tmp"], "trash": None}, f)
        self.env = dict(os.environ, HOME=os.path.join(root, "home"), XDG_DATA_HOME=self.data,
                        XDG_RUNTIME_DIR=RUNTIME_DIR, NO_COLOR="1", QUARRIN_ONLINE_PROBE="127.0.0.1:9")
        self.socket = SOCKET_NAME
        self.log_path = os.path.join(root, "daemon.log")

    def request(self, obj, timeout=30.0):
        return request(obj, timeout, self.socket)

    def start(self):
        """Starts it; gives the time just before."""
        self.log = open(self.log_path, "ab")
        t0 = now()
        self.proc = subprocess.Popen([self.quarrind], env=self.env, stdout=self.log, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)
        self.profiler = Profiler.attach(self.proc.pid)
        return t0

    @contextlib.contextmanager
    def running(self):
        """Started and answering Ping inside the block; stopped after it."""
        self.start()
        try:
            self.wait_pong()
            yield self
        finally:
            self.stop()

    def wait_pong(self, limit=30.0):
        end = now() + limit
        while now() < end:
            if try_ping(self.socket):
                return now()
            if self.proc.poll() is not None:
                raise RuntimeError(f"quarrind exited with {self.proc.returncode}; see {self.log_path}")
            time.sleep(0.002)
        raise RuntimeError("quarrind never answered Ping")

    def stop(self):
        if self.proc is None:
            return
        try:
            self.request({"type": "Shutdown"}, timeout=5.0)
            self.proc.wait(timeout=15)
        except (OSError, ValueError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait()
        self.forget()

    def forget(self):
        """After the process has ended (stopped or killed)."""
        if self.profiler:
            self.profiler.stop()
            self.profiler = None
        self.log.close()
        self.proc = None

    def log_text(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def history(self):
        """(ok, error, distinct files) of the recorded runs."""
        try:
            answer = self.request({"type": "GetHistory", "limit": 1_000_000}, timeout=120.0)
            entries = answer.get("data")
            if isinstance(entries, dict):
                entries = next((v for v in entries.values() if isinstance(v, list)), None)
            if answer.get("type") == "History" and isinstance(entries, list):
                ok = sum(1 for e in entries if e.get("status") == "ok")
                return ok, len(entries) - ok, len({e.get("file") for e in entries}), "socket"
        except (OSError, ValueError):
            pass
        # A very long history may not fit one socket frame: read the store.
        for name in os.listdir(os.path.join(self.data, "quarrin")):
            if not name.endswith((".db", ".sqlite", ".sqlite3")):
                continue
            con = sqlite3.connect(f"file:{os.path.join(self.data, 'quarrin', name)}?mode=ro", uri=True)
            try:
                ok = con.execute("SELECT count(*) FROM runs WHERE status = 'ok'").fetchone()[0]
                total, files = con.execute("SELECT count(*), count(DISTINCT file) FROM runs").fetchone()
                return ok, total - ok, files, "database"
            except sqlite3.Error:
                continue
            finally:
                con.close()
        return None


class Profiler:
    """With QUARRIN_BENCH_PERF=DIR, every daemon a benchmark starts is
    sampled by `perf record -g` into DIR/perf-PID.data; with
    QUARRIN_BENCH_STRACE=DIR, its system calls are counted by `strace -c -f`
    into DIR/strace-PID.txt; with QUARRIN_BENCH_STACKS=DIR, every thread's
    stack is taken by gdb twice a second into DIR/stacks-PID.txt (where the
    threads wait as well as where they work). None is on by default: each
    slows the daemon."""

    @staticmethod
    def attach(pid):
        perf, strace = os.environ.get("QUARRIN_BENCH_PERF"), os.environ.get("QUARRIN_BENCH_STRACE")
        stacks = os.environ.get("QUARRIN_BENCH_STACKS")
        if stacks:
            os.makedirs(stacks, exist_ok=True)
            out = os.path.join(stacks, f"stacks-{pid}.txt")
            cmd = ["sh", "-c", 'while kill -0 "$1" 2>/dev/null; do echo "== sample"; '
                   'gdb -p "$1" -batch -nx -ex "thread apply all bt" 2>/dev/null; sleep 0.5; done >"$2"',
                   "stacks", str(pid), out]
        elif perf:
            os.makedirs(perf, exist_ok=True)
            cmd = ["perf", "record", "-q", "-F", "1999", "-g", "-p", str(pid),
                   "-o", os.path.join(perf, f"perf-{pid}.data")]
        elif strace:
            os.makedirs(strace, exist_ok=True)
            cmd = ["strace", "-c", "-f", "-p", str(pid), "-o", os.path.join(strace, f"strace-{pid}.txt")]
        else:
            return None
        p = Profiler()
        p.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        time.sleep(0.3)  # attached before the work starts
        return p

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(2)
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Report:
    def __init__(self):
        self.lines = []
        self.missed = []

    def line(self, text=""):
        print(text, flush=True)
        self.lines.append(text)

    def section(self, title):
        self.line()
        self.line(title)

    def target(self, what, met, value):
        self.line(f"   target {what}: {'met' if met else 'MISSED'} ({value})")
        if not met:
            self.missed.append(f"{what}: {value}")

    def finish(self, results):
        """The closing line, and the whole report into `results` when given."""
        self.line()
        self.line("targets missed: " + ("; ".join(self.missed) if self.missed else "none"))
        if results:
            os.makedirs(os.path.dirname(results), exist_ok=True)
            with open(results, "w") as f:
                f.write("\n".join(self.lines).lstrip("\n") + "\n")


def in_private_namespace(script, args, needs=()):
    """None when already inside the private user and network namespace;
    otherwise re-runs `script` there (or skips, when that is not permitted or
    a command in `needs` is missing) and gives the exit status."""
    if os.environ.get("QUARRIN_BENCH_NS") == "1":
        return None
    # A mount namespace too, for the benches that mount a disk of their own.
    if subprocess.run(["unshare", "-rnm", "true"], capture_output=True).returncode != 0:
        print("SKIP: unshare -rnm is not permitted here")
        return 0
    for command, why in needs:
        if not shutil.which(command):
            print(f"SKIP: {why}")
            return 0
    env = dict(os.environ, QUARRIN_BENCH_NS="1")
    return subprocess.run(["unshare", "-rnm", sys.executable, os.path.abspath(script)] + args, env=env).returncode


def pss_kb(pid):
    """A process's proportional set size in KiB (0 once it is gone)."""
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def rss_kb(pid):
    """A process's resident set size in KiB (0 once it is gone)."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def cpu_split(pid):
    """(user seconds, system seconds, context switches) of a process summed
    over its threads, from /proc."""
    user = system = switches = 0
    tick = os.sysconf("SC_CLK_TCK")
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return 0.0, 0.0, 0
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            user += int(fields[11])
            system += int(fields[12])
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                        switches += int(line.split()[1])
        except OSError:
            pass
    return user / tick, system / tick, switches


def descendants(pid):
    """PID and every process below it, as (pid, command name) pairs."""
    out = subprocess.run(["ps", "-e", "-o", "pid=,ppid=,comm="], capture_output=True, text=True).stdout
    children, names = {}, {}
    for line in out.splitlines():
        p, pp, comm = line.split(None, 2)
        children.setdefault(int(pp), []).append(int(p))
        names[int(p)] = comm
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append((p, names.get(p, "?")))
        todo.extend(children.get(p, []))
    return found
