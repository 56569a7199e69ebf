#!/usr/bin/env python3
"""Benchmarks of a real quarrind, each beside a reference measured in the same run.

  latency  create-to-moved time of 300 files dropped 10 ms apart, and of
           one-shot copies one at a time
           (reference: an `inotifywait -m` + `mv` loop)
  burst    20,000 files at once, then 5,000 in freshly made nested folders:
           time until all are moved, and every file moved exactly once
           (reference: an `inotifywait -m -r` + `mv` loop)
  startup  a recursive rule over 10,000 folders: process start to first
           Pong, and idle resident memory (reference: `inotifywait -m -r`)
  rate     25,000 new files in a watched folder: files handled a second,
           each moved exactly once with one history row
           (reference: `inotifywait -m` feeding a batched `mv -t`)
  crossfs  2,000 small PDFs at once, moved into a folder on another file
           system (a tmpfs) while a program of the user's holds 4,000 files
           open (as a browser and an editor do): CPU and time until all are
           moved, and the same with the folder on the same disk
           (reference: one `mv` of the same files to the same place)
  answers  Run now over 40,000 files: how long a Ping and a Status wait for
           their answer while the run moves files, and how many files move
           after the answer to a CancelRun asked at a tenth of a second run
           (reference: the same requests to the same engine while idle, and
           the build given with --earlier during the same runs)

Usage: daemon_bench.py [--quick] QUARRIND [RESULTS_FILE] [latency|burst|startup|rate|crossfs|answers ...] [--earlier=QUARRIND]

--quick runs smaller workloads (a tenth of the files, one start-up run), to
try the scripts; its figures are not the recorded ones.

The daemon runs with a private home, data and runtime folder (its socket is
in the runtime folder) inside its own user and network namespace
(`unshare -rn`), so it never meets another daemon and cannot reach past
loopback.
Nothing here asserts on time: figures are printed against their targets.
"""
import ctypes
import datetime
import json
import os
import platform
import resource
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import Daemon, Report, cpu_split, in_private_namespace, median, now, pct, rss_kib  # noqa: E402

BENCHES = ("latency", "burst", "startup", "rate", "crossfs", "answers")

LATENCY_FILES = 300
LATENCY_GAP = 0.010
LONE_FILES = 5              # then single files into an idle folder
LONE_GAP = 1.0
ONESHOT_FILES = 5           # one-shot copies, each a whole file in one go
ONESHOT_BYTES = 1 << 20
QUIET_MS = 3000             # how long the daemon lets a file rest before it takes it
BURST_FLAT = 20_000
BURST_NESTED_TOP = 10       # 10 x 10 leaf folders of 50 files: 5,000 files
BURST_NESTED_SUB = 10
BURST_NESTED_PER = 50
BURST_OVERFLOW = 20_000     # written while the watcher is frozen (queue holds 16,384)
STARTUP_TOP = 100           # 100 + 100 x 99 = 10,000 folders below the root
STARTUP_SUB = 99
STARTUP_RUNS = 3
RATE_FILES = 25_000
CROSS_FILES = 2_000
CROSS_BYTES = 24 * 1024
CROSS_HELD = 4_000          # descriptors held open by a program of the user's
CROSS_SHM = "/dev/shm"      # another file system than the work folder's
ANSWER_FILES = 40_000
ANSWER_IDLE = 20            # requests of each kind asked of the idle engine
ANSWER_GAP = 0.02           # between two requests asked during the run


# ------------------------------------------------------------ inotify probe

IN_CLOSE_WRITE = 0x008
IN_MOVED_TO = 0x080
IN_Q_OVERFLOW = 0x4000
_libc = ctypes.CDLL(None, use_errno=True)


class ArrivalProbe:
    """Notes when each name first shows up complete in a folder (moved in, or
    closed after writing), read on its own thread."""

    def __init__(self, folder):
        self.folder = folder
        self.seen = {}
        self.overflowed = False
        self.fd = _libc.inotify_init1(os.O_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        if _libc.inotify_add_watch(self.fd, folder.encode(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0:
            raise OSError(ctypes.get_errno(), "inotify_add_watch")
        self.rd, self.wr = os.pipe()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        import select
        while True:
            ready, _, _ = select.select([self.fd, self.rd], [], [])
            if self.rd in ready:
                return
            data = os.read(self.fd, 1 << 20)
            t = now()
            at = 0
            while at < len(data):
                _wd, mask, _cookie, length = struct.unpack_from("iIII", data, at)
                name = data[at + 16:at + 16 + length].rstrip(b"\0").decode()
                at += 16 + length
                if mask & IN_Q_OVERFLOW:
                    self.overflowed = True
                elif name and name not in self.seen:
                    self.seen[name] = t

    def close(self):
        os.write(self.wr, b"x")
        self.thread.join()
        for fd in (self.fd, self.rd, self.wr):
            os.close(fd)


# ---------------------------------------------------------------- daemon

def inotify_watches(pid):
    """Watches held by the process's inotify instances, from /proc."""
    total = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") != "anon_inode:inotify":
                continue
            with open(f"/proc/{pid}/fdinfo/{fd}") as f:
                total += sum(1 for line in f if line.startswith("inotify wd:"))
        except OSError:
            pass
    return total


def move_rule(inbox, dest, recursive):
    return {
        "id": "bench", "name": "Move texts", "enabled": True,
        "watch": {"folders": [inbox], "recursive": recursive},
        "triggers": ["Created", "Modified"],
        "condition": {"type": "Text", "target": "Name", "op": "EndsWith", "value": ".txt"},
        "actions": [{"type": "Place", "folder": dest}],
    }


class Reference:
    """An `inotifywait -m` + `mv` loop, as a shell user would write it."""

    def __init__(self, inbox, dest, recursive, log_path):
        self.log_path = log_path
        flag = "-r " if recursive else ""
        script = (f'inotifywait -m {flag}-e close_write,moved_to --format "%w%f" "$1" 2>"$3" | '
                  'while IFS= read -r f; do case "$f" in *.txt) mv -- "$f" "$2"/;; esac; done')
        self.proc = subprocess.Popen(["bash", "-c", script, "ref", inbox, dest, log_path],
                                     start_new_session=True, stdin=subprocess.DEVNULL)
        end = now() + 60
        while now() < end and "Watches established" not in self.log_text():
            time.sleep(0.005)

    def log_text(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def stop(self):
        os.killpg(self.proc.pid, signal.SIGTERM)
        self.proc.wait()


# -------------------------------------------------------------- workloads

def drip(inbox, count, gap):
    """Writes count files at a fixed pace; returns name -> creation time."""
    created = {}
    start = now()
    for i in range(count):
        name = f"drip{i:04}.txt"
        created[name] = now()
        with open(os.path.join(inbox, name), "w") as f:
            f.write("some text\n")
        delay = start + (i + 1) * gap - now()
        if delay > 0:
            time.sleep(delay)
    return created


def follow_arrivals(dest, names, t0, count):
    """Polls DEST (COUNT tells how many have arrived) until every one of NAMES
    arrived or none came for 15 s: when the first and the last came, counted
    from T0, how many, and which are missing or extra there. A listing of a
    folder that holds thousands of names keeps renames into it waiting for
    its lock while it reads, so it is taken every 50 ms, not more often: the
    mover measured would otherwise be slowed by the measuring."""
    first = None
    end = now() + 600
    last, last_change = -1, now()
    while now() < end:
        c = count(dest)
        t = now()
        if c and first is None:
            first = t
        if c >= len(names):
            last, last_change = c, t
            break
        if c != last:
            last, last_change = c, t
        elif t - last_change >= 15:
            break
        time.sleep(0.05)
    r = {"all": last_change - t0 if last >= len(names) else None,
         "first": first - t0 if first is not None else None,
         "moved": last}
    time.sleep(3)  # a second move of any file would show by now
    at_dest = set(os.listdir(dest))
    r["missing"] = len(set(names) - at_dest)
    r["extra"] = len(at_dest - set(names))
    return r


def wait_arrivals(probe, names, limit):
    end = now() + limit
    while now() < end and not all(n in probe.seen for n in names):
        time.sleep(0.01)


def latency_stats(created, probe):
    lat = [(probe.seen[n] - t) * 1000 for n, t in created.items() if n in probe.seen]
    return {"p50": pct(lat, 50), "p99": pct(lat, 99), "max": max(lat, default=float("nan")),
            "moved": len(lat), "total": len(created)}


def bench_latency(quarrind, work, out, earlier=None):
    results = {}
    builds = {"quarrind": quarrind}
    if earlier:
        builds["earlier"] = earlier
    for who in (*builds, "reference"):
        root = os.path.join(work, f"latency-{who}")
        inbox, dest = os.path.join(root, "in"), os.path.join(root, "out")
        os.makedirs(inbox)
        os.makedirs(dest)
        probe = ArrivalProbe(dest)
        if who in builds:
            d = Daemon(builds[who], root, move_rule(inbox, dest, False))
            d.start()
            d.wait_pong()
            runner = d
        else:
            runner = Reference(inbox, dest, False, os.path.join(root, "ref.log"))
        time.sleep(0.5)
        created = drip(inbox, LATENCY_FILES, LATENCY_GAP)
        wait_arrivals(probe, created, 60)
        results[who] = latency_stats(created, probe)
        # The floor: single files met by an idle processor.
        lone = {}
        for i in range(LONE_FILES):
            time.sleep(LONE_GAP)
            name = f"lone{i}.txt"
            lone[name] = now()
            with open(os.path.join(inbox, name), "w") as f:
                f.write("some text\n")
            wait_arrivals(probe, [name], 10)
        results[who]["lone"] = latency_stats(lone, probe)["p50"]
        # One-shot copies: a whole file written by one open, write, close.
        source = os.path.join(root, "source.bin")
        with open(source, "wb") as f:
            f.write(os.urandom(ONESHOT_BYTES))
        oneshot = {}
        for i in range(ONESHOT_FILES):
            time.sleep(LONE_GAP)
            name = f"copy{i}.txt"
            oneshot[name] = now()
            shutil.copyfile(source, os.path.join(inbox, name))
            wait_arrivals(probe, [name], 15)
        results[who]["oneshot"] = latency_stats(oneshot, probe)
        runner.stop()
        probe.close()

    q, r = results["quarrind"], results["reference"]
    out.section(f"1. Create-to-moved latency: {LATENCY_FILES} files, {LATENCY_GAP * 1000:.0f} ms apart, "
                "*.txt moved to another folder")
    out.line(f"   quarrind   p50 {q['p50']:7.1f} ms   p99 {q['p99']:7.1f} ms   max {q['max']:7.1f} ms"
             f"   moved {q['moved']}/{q['total']}")
    out.line(f"   reference  p50 {r['p50']:7.1f} ms   p99 {r['p99']:7.1f} ms   max {r['max']:7.1f} ms"
             f"   moved {r['moved']}/{r['total']}   (inotifywait -m + mv)")
    if "earlier" in results:
        e = results["earlier"]
        out.line(f"   earlier    p50 {e['p50']:7.1f} ms   p99 {e['p99']:7.1f} ms   max {e['max']:7.1f} ms"
                 f"   moved {e['moved']}/{e['total']}   (the build given with --earlier)")
        out.line(f"   cost over the earlier build: p50 {q['p50'] - e['p50']:+.1f} ms, p99 {q['p99'] - e['p99']:+.1f} ms,"
                 f" single files {q['lone'] - e['lone']:+.1f} ms")
    out.line(f"   single files into an idle folder (median of {LONE_FILES}): quarrind {q['lone']:.1f} ms,"
             f" reference {r['lone']:.1f} ms")
    # Notices that arrive during a batch's pause wait for the next batch, so
    # under a steady stream a file waits out the rest of one cycle and then
    # a whole cycle of its own: between one and two cycles.
    out.line(f"   batch cycle ~ single-file time {q['lone']:.0f} ms; a steady stream waits 1-2 cycles:"
             f" expected p50 ~ {1.5 * q['lone']:.0f} ms, p99 ~ {2 * q['lone']:.0f} ms")
    qo, ro = q["oneshot"], r["oneshot"]
    out.line(f"   one-shot copies ({ONESHOT_FILES} x {ONESHOT_BYTES // 1024} KiB, one at a time):"
             f" quarrind p50 {qo['p50']:.1f} ms max {qo['max']:.1f} ms moved {qo['moved']}/{qo['total']};"
             f" reference p50 {ro['p50']:.1f} ms max {ro['max']:.1f} ms")
    # A file is taken once it has been left alone for the quiet period, so
    # that writers closing the file between writes are not split.
    out.line(f"   quiet period {QUIET_MS} ms: the floor of every create-to-moved time")
    out.target(f"one-shot p50 <= quiet period + 650 ms", qo["p50"] <= QUIET_MS + 650, f"{qo['p50']:.1f} ms")
    out.target(f"p50 <= quiet period + 650 ms", q["p50"] <= QUIET_MS + 650, f"{q['p50']:.1f} ms")
    out.target(f"p99 < quiet period + 1000 ms", q["p99"] < QUIET_MS + 1000, f"{q['p99']:.1f} ms")
    out.target("every file moved", q["moved"] == q["total"], f"{q['moved']}/{q['total']}")


def make_flat(inbox, count):
    names = []
    for i in range(count):
        name = f"flat{i:05}.txt"
        with open(os.path.join(inbox, name), "w") as f:
            f.write("x\n")
        names.append(name)
    return names


def make_nested(inbox):
    names = []
    n = 0
    for a in range(BURST_NESTED_TOP):
        for b in range(BURST_NESTED_SUB):
            folder = os.path.join(inbox, f"nest{a:02}", f"sub{b:02}")
            os.makedirs(folder)
            for _ in range(BURST_NESTED_PER):
                name = f"nested{n:05}.txt"
                n += 1
                with open(os.path.join(folder, name), "w") as f:
                    f.write("x\n")
                names.append(name)
    return names


def count_txt(dest):
    with os.scandir(dest) as it:
        return sum(1 for e in it if e.name.endswith(".txt"))


def wait_count(dest, want, limit, stable):
    """Time (monotonic) when dest first held `want` files; with none, when the
    count last changed before staying put for `stable` seconds."""
    end = now() + limit
    last, last_change = -1, now()
    while now() < end:
        c = count_txt(dest)
        t = now()
        if c >= want:
            return t, c
        if c != last:
            last, last_change = c, t
        elif t - last_change >= stable:
            return last_change, c
        time.sleep(0.02)
    return None, count_txt(dest)


def left_behind(inbox):
    return sum(1 for _, _, files in os.walk(inbox) for f in files if f.endswith(".txt"))


def bench_burst(quarrind, work, out):
    results = {}
    for who in ("quarrind", "reference"):
        root = os.path.join(work, f"burst-{who}")
        inbox, dest = os.path.join(root, "in"), os.path.join(root, "out")
        os.makedirs(inbox)
        os.makedirs(dest)
        if who == "quarrind":
            d = Daemon(quarrind, root, move_rule(inbox, dest, True))
            d.start()
            d.wait_pong()
            runner = d
        else:
            runner = Reference(inbox, dest, True, os.path.join(root, "ref.log"))
        time.sleep(0.5)
        r = {}
        t0 = now()
        flat = make_flat(inbox, BURST_FLAT)
        r["flat_write"] = now() - t0
        done, got = wait_count(dest, BURST_FLAT, 300, 10)
        r["flat_time"] = (done - t0) if done else None
        r["flat_moved"] = got

        t1 = now()
        nested = make_nested(inbox)
        r["nested_write"] = now() - t1
        done, got = wait_count(dest, BURST_FLAT + len(nested), 300, 10)
        r["nested_time"] = (done - t1) if done else None
        r["nested_moved"] = got - r["flat_moved"]
        r["nested_total"] = len(nested)

        # Then a lost kernel queue: the watcher is frozen (SIGSTOP) while
        # more files arrive than the queue holds, and thawed afterwards.
        pid = runner.proc.pid
        freeze = (lambda sig: os.kill(pid, sig)) if who == "quarrind" else (lambda sig: os.killpg(pid, sig))
        before = count_txt(dest)
        freeze(signal.SIGSTOP)
        over = [f"over{i:05}.txt" for i in range(BURST_OVERFLOW)]
        for name in over:
            with open(os.path.join(inbox, name), "w") as f:
                f.write("x\n")
        t2 = now()
        freeze(signal.SIGCONT)
        done, got = wait_count(dest, before + len(over), 300, 10)
        r["over_time"] = (done - t2) if done else None
        r["over_moved"] = got - before

        time.sleep(3)  # anything processed twice would show up by now
        names = set(os.listdir(dest))
        expected = set(flat) | set(nested) | set(over)
        r["at_dest"] = len(names)
        r["missing"] = len(expected - names)
        r["extra"] = len(names - expected)
        r["left"] = left_behind(inbox)
        if who == "quarrind":
            r["history"] = d.history()
            r["overflow"] = "inotify queue overflowed" in d.log_text()
        else:
            r["overflow"] = None  # inotifywait -e drops the overflow notice without a word
        runner.stop()
        results[who] = r

    def fmt_time(t):
        return f"{t:6.2f} s" if t is not None else "  never"

    total = BURST_FLAT + results["quarrind"]["nested_total"] + BURST_OVERFLOW
    out.section(f"2. Burst: {BURST_FLAT} files at once, then {results['quarrind']['nested_total']} files in "
                f"{BURST_NESTED_TOP * BURST_NESTED_SUB} freshly made nested folders (recursive watch), then "
                f"{BURST_OVERFLOW} files while the watcher is frozen (SIGSTOP; kernel queue {queue_limit()})")
    for who, label in (("quarrind", "quarrind "), ("reference", "reference")):
        r = results[who]
        out.line(f"   {label}  flat: all moved after {fmt_time(r['flat_time'])} ({r['flat_moved']}/{BURST_FLAT},"
                 f" written in {r['flat_write']:.2f} s)   nested: {fmt_time(r['nested_time'])}"
                 f" ({r['nested_moved']}/{r['nested_total']}, written in {r['nested_write']:.2f} s)"
                 f"   after overflow: {fmt_time(r['over_time'])} from thaw ({r['over_moved']}/{BURST_OVERFLOW})")
        out.line(f"              destination {r['at_dest']} files, missing {r['missing']}, extra {r['extra']},"
                 f" left in inbox {r['left']}, queue overflow "
                 f"{'not reported' if r['overflow'] is None else 'seen' if r['overflow'] else 'not seen'}")
    q = results["quarrind"]
    h = q["history"]
    if h:
        out.line(f"   quarrind history ({h[3]}): {h[0]} ok runs, {h[1]} failed, {h[2]} distinct files")
    else:
        out.line("   quarrind history: could not be read")
    out.line("   (reference: inotifywait -m -r + mv; it has no rescan, so a lost queue or a folder filled"
             " before its watch loses files)")
    exact = q["missing"] == 0 and q["extra"] == 0 and q["left"] == 0 and q["at_dest"] == total
    out.target("every file moved exactly once (destination listing)", exact,
               f"{q['at_dest']}/{total} at destination, {q['missing']} missing, {q['extra']} extra,"
               f" {q['left']} left")
    if h:
        out.target("history: one ok run per file, none failed", h[0] == total and h[1] == 0 and h[2] == total,
                   f"{h[0]} ok, {h[1]} failed, {h[2]} distinct")


def pdf_rule(inbox, dest):
    return {
        "id": "bench", "name": "File PDFs", "enabled": True,
        "watch": {"folders": [inbox], "recursive": False},
        "triggers": ["Created", "Modified"],
        "condition": {"type": "Text", "target": "Name", "op": "EndsWith", "value": ".pdf"},
        "actions": [{"type": "Place", "folder": dest}],
    }


def write_pdfs(inbox, count):
    names = []
    for i in range(count):
        name = f"scan{i:05}.pdf"
        head = f"%PDF-1.4\n1 0 obj << /Title (scan {i}) >> endobj\n".encode()
        with open(os.path.join(inbox, name), "wb") as f:
            f.write(head + b"0" * (CROSS_BYTES - len(head) - 7) + b"\n%%EOF\n")
        names.append(name)
    return names


def count_pdf(dest):
    with os.scandir(dest) as it:
        return sum(1 for e in it if e.name.endswith(".pdf"))


class OpenFiles:
    """A program of the user's own that holds many files open, half of them
    for writing, as a browser and an editor do: what a look through /proc
    for a file's writers walks over."""

    def __init__(self, folder, count):
        script = (
            "import os, resource, sys\n"
            "soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)\n"
            "resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))\n"
            "n = int(sys.argv[2])\n"
            "held = [os.open(os.path.join(sys.argv[1], f'held{i % 50}'), os.O_CREAT | (os.O_RDWR if i % 2 else os.O_RDONLY))"
            " for i in range(n)]\n"
            "print(len(held), flush=True)\n"
            "sys.stdin.read()\n")
        os.makedirs(folder, exist_ok=True)
        self.proc = subprocess.Popen([sys.executable, "-c", script, folder, str(count)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.count = int(self.proc.stdout.readline() or 0)

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait()


def bench_crossfs(quarrind, work, out):
    shm = tempfile.mkdtemp(prefix="quarrin-bench.", dir=CROSS_SHM)
    holder = OpenFiles(os.path.join(work, "held"), CROSS_HELD)
    results = {}
    try:
        for who in ("quarrind", "mv", "same disk"):
            root = os.path.join(work, f"cross-{who.replace(' ', '-')}")
            inbox = os.path.join(root, "in")
            dest = os.path.join(root if who == "same disk" else shm, f"out-{who.replace(' ', '-')}")
            os.makedirs(inbox)
            os.makedirs(dest)
            r = {}
            if who == "mv":
                names = write_pdfs(inbox, CROSS_FILES)
                before = resource.getrusage(resource.RUSAGE_CHILDREN)
                t0 = now()
                subprocess.run(["mv", "-t", dest, "--"] + [os.path.join(inbox, n) for n in names], check=True)
                r["time"] = now() - t0
                after = resource.getrusage(resource.RUSAGE_CHILDREN)
                r["user"], r["system"] = after.ru_utime - before.ru_utime, after.ru_stime - before.ru_stime
                r["moved"] = count_pdf(dest)
            else:
                d = Daemon(quarrind, root, pdf_rule(inbox, dest))
                d.start()
                d.wait_pong()
                time.sleep(0.5)
                u0, s0, _ = cpu_split(d.proc.pid)
                t0 = now()
                names = write_pdfs(inbox, CROSS_FILES)
                r["written"] = now() - t0
                probe_end = now() + 300
                first = None
                while now() < probe_end:
                    c = count_pdf(dest)
                    if c and first is None:
                        first = now()
                    if c >= CROSS_FILES:
                        break
                    time.sleep(0.02)
                r["time"] = now() - t0
                r["spread"] = now() - first if first is not None else None
                u1, s1, _ = cpu_split(d.proc.pid)
                r["user"], r["system"] = u1 - u0, s1 - s0
                r["moved"] = count_pdf(dest)
                # The history row of the last file may follow its arrival.
                end = now() + 15
                while True:
                    h = d.history()
                    if not h or h[0] + h[1] >= r["moved"] or now() > end:
                        break
                    time.sleep(0.2)
                r["ok"], r["failed"] = (h[0], h[1]) if h else (None, None)
                d.stop()
            r["left"] = sum(1 for n in os.listdir(inbox) if n.endswith(".pdf"))
            results[who] = r
    finally:
        holder.stop()
        shutil.rmtree(shm, ignore_errors=True)

    def cpu(r):
        return r["user"] + r["system"]

    q, m, s = results["quarrind"], results["mv"], results["same disk"]
    fs_of = lambda p: subprocess.run(["stat", "-f", "-c", "%T", p], capture_output=True, text=True).stdout.strip()
    out.section(f"5. Burst onto another file system: {CROSS_FILES} PDFs of {CROSS_BYTES // 1024} KiB at once, moved from"
                f" {fs_of(work)} to {fs_of(CROSS_SHM)}, while a program of the user's holds {holder.count} files open")
    for who, label in (("quarrind", "quarrind      "), ("same disk", "same disk     ")):
        r = results[who]
        out.line(f"   {label} CPU {cpu(r):6.2f} s ({r['user']:.2f} user, {r['system']:.2f} system),"
                 f" {cpu(r) / CROSS_FILES * 1e6:7.0f} us a file;  all moved {r['time']:6.2f} s after the first write"
                 f" (written in {r['written']:.2f} s; {r['spread'] or float('nan'):.2f} s from the first move to the"
                 f" last);  moved {r['moved']}/{CROSS_FILES}, left {r['left']}, history {r['ok']} ok {r['failed']} failed")
    out.line(f"   mv            CPU {cpu(m):6.2f} s ({m['user']:.2f} user, {m['system']:.2f} system),"
             f" {cpu(m) / CROSS_FILES * 1e6:7.0f} us a file;  {m['time']:6.2f} s for all;"
             f"  moved {m['moved']}/{CROSS_FILES}, left {m['left']}   (one mv -t of every file to the same folder)")
    out.line("   (same disk: quarrind with the destination beside the inbox, for what a move costs apart from the copy;"
             " quarrind's time includes its quiet period before it takes a file)")
    ratio = cpu(q) / cpu(m) if cpu(m) else float("nan")
    out.line(f"   quarrind / mv CPU = {ratio:.2f};  quarrind across / on the same disk CPU ="
             f" {cpu(q) / cpu(s) if cpu(s) else float('nan'):.2f}")
    out.target("quarrind CPU within 3x of mv's", ratio <= 3, f"{ratio:.2f}x")
    out.target("every file moved once, none failed",
               q["moved"] == CROSS_FILES and q["left"] == 0 and q["ok"] == CROSS_FILES and q["failed"] == 0,
               f"{q['moved']}/{CROSS_FILES} moved, {q['left']} left, {q['ok']} ok, {q['failed']} failed")


def queue_limit():
    try:
        with open("/proc/sys/fs/inotify/max_queued_events") as f:
            return f"holds {int(f.read())} events"
    except (OSError, ValueError):
        return "size unknown"


def make_tree(root):
    for a in range(STARTUP_TOP):
        top = os.path.join(root, f"d{a:03}")
        os.mkdir(top)
        for b in range(STARTUP_SUB):
            os.mkdir(os.path.join(top, f"e{b:02}"))
    return STARTUP_TOP * (STARTUP_SUB + 1)


def settle_rss(pid, seconds=2.0):
    time.sleep(seconds)
    return rss_kib(pid)


def bench_startup(quarrind, work, out):
    root = os.path.join(work, "startup")
    tree, dest = os.path.join(root, "tree"), os.path.join(root, "out")
    os.makedirs(tree)
    os.makedirs(dest)
    folders = make_tree(tree)
    ours, ref = [], []
    for run in range(STARTUP_RUNS):
        d = Daemon(quarrind, os.path.join(root, f"q{run}"), move_rule(tree, dest, True))
        t0 = d.start()
        t_pong = d.wait_pong()
        watches = inotify_watches(d.proc.pid)
        ours.append({"pong": (t_pong - t0) * 1000, "rss": settle_rss(d.proc.pid), "watches": watches})
        d.stop()

        log = os.path.join(root, f"ref{run}.log")
        with open(log, "w") as err:
            t0 = now()
            p = subprocess.Popen(["inotifywait", "-m", "-r", tree], stdout=subprocess.DEVNULL, stderr=err,
                                 stdin=subprocess.DEVNULL)
        t_ready = None
        while p.poll() is None and now() - t0 < 60:
            with open(log) as f:
                if "Watches established" in f.read():
                    t_ready = now()
                    break
            time.sleep(0.001)
        ref.append({"ready": (t_ready - t0) * 1000 if t_ready else float("nan"),
                    "rss": settle_rss(p.pid), "watches": inotify_watches(p.pid)})
        p.terminate()
        p.wait()

    pong = median([r["pong"] for r in ours])
    rss = median([r["rss"] for r in ours]) / 1024
    out.section(f"3. Start-up with a recursive rule over {folders} folders ({STARTUP_RUNS} runs, median)")
    runs = ", ".join("%.0f ms/%.1f MiB" % (r["pong"], r["rss"] / 1024) for r in ours)
    out.line(f"   quarrind   first Pong {pong:7.1f} ms   idle VmRSS {rss:6.1f} MiB   watches {ours[0]['watches']}"
             f"   (runs: {runs})")
    rready = median([r["ready"] for r in ref])
    rrss = median([r["rss"] for r in ref]) / 1024
    out.line(f"   reference  watching   {rready:7.1f} ms   idle VmRSS {rrss:6.1f} MiB   watches {ref[0]['watches']}"
             f"   (inotifywait -m -r, until \"Watches established.\")")
    out.target("first Pong < 1000 ms", pong < 1000, f"{pong:.1f} ms")
    out.target("idle RSS < 40 MB", rss * 1024 * 1024 < 40e6, f"{rss:.1f} MiB")
    out.target("every folder watched", ours[0]["watches"] >= folders + 1, f"{ours[0]['watches']} watches")


class BatchedReference:
    """`inotifywait -m` feeding `mv -t` with every name that is waiting, in
    batches of up to 1,000: what a shell user would write for a burst."""

    def __init__(self, inbox, dest, log_path, exclude=None):
        self.log_path = log_path
        # Lines written whole (stdbuf). A read cut off by its time limit
        # may hold a whole name or part of one: a part is completed by a
        # blocking read. EXCLUDE: a regular expression of names left alone
        # (a writer's temporaries).
        skip = f"--exclude '{exclude}' " if exclude else ""
        script = ('cd "$1" || exit 1; stdbuf -oL inotifywait -m -e close_write,moved_to ' + skip +
                  '--format "%f" . 2>"$3" | '
                  'while IFS= read -r f; do batch=("$f"); '
                  'while [ ${#batch[@]} -lt 1000 ]; do '
                  'if IFS= read -r -t 0.005 g; then batch+=("$g"); '
                  'elif [ $? -gt 128 ] && [ -n "$g" ]; then '
                  'if [ -e "$g" ]; then batch+=("$g"); else IFS= read -r rest; batch+=("$g$rest"); fi; '
                  'else break; fi; done; '
                  'mv -t "$2" -- "${batch[@]}"; done')
        self.proc = subprocess.Popen(["bash", "-c", script, "ref", inbox, dest, log_path],
                                     start_new_session=True, stdin=subprocess.DEVNULL)
        end = now() + 60
        while now() < end and "Watches established" not in Reference.log_text(self):
            time.sleep(0.005)

    def stop(self):
        os.killpg(self.proc.pid, signal.SIGTERM)
        self.proc.wait()


def history_per_file(data):
    """file -> number of ok rows and the count of failed rows, from the
    database (read-only; the daemon may still run in WAL mode)."""
    import sqlite3
    folder = os.path.join(data, "quarrin")
    for name in sorted(os.listdir(folder)):
        if not name.endswith((".db", ".sqlite", ".sqlite3")):
            continue
        con = sqlite3.connect(f"file:{os.path.join(folder, name)}?mode=ro", uri=True)
        try:
            rows = {}
            failed = 0
            for file, status in con.execute("SELECT file, status FROM runs"):
                if status == "ok":
                    rows[file] = rows.get(file, 0) + 1
                else:
                    failed += 1
            return rows, failed
        except sqlite3.Error:
            continue
        finally:
            con.close()
    return None, 0


def bench_rate(quarrind, work, out, quick=False):
    files = RATE_FILES // 10 if quick else RATE_FILES
    results = {}
    for who in ("quarrind", "reference"):
        root = os.path.join(work, f"rate-{who}")
        inbox, dest = os.path.join(root, "in"), os.path.join(root, "out")
        os.makedirs(inbox)
        os.makedirs(dest)
        if who == "quarrind":
            runner = Daemon(quarrind, root, move_rule(inbox, dest, False))
            runner.start()
            runner.wait_pong()
            cpu0 = cpu_split(runner.proc.pid)
        else:
            runner = BatchedReference(inbox, dest, os.path.join(root, "ref.log"))
        time.sleep(0.5)
        t0 = now()
        names = make_flat(inbox, files)
        written = now() - t0
        r = follow_arrivals(dest, names, t0, count_txt)
        r["write"] = written
        r["left"] = left_behind(inbox)
        if who == "quarrind":
            # Threads that have ended are not counted: the daemon's live for its life.
            cpu1 = cpu_split(runner.proc.pid)
            r["user"], r["sys"], r["switches"] = (b - a for a, b in zip(cpu0, cpu1))
            r["cpu"] = r["user"] + r["sys"]
            runner.stop()
            rows, failed = history_per_file(runner.data)
            if rows is None:
                r["history"] = None
            else:
                wanted = {os.path.join(inbox, n) for n in names}
                r["history"] = {"once": sum(1 for p in wanted if rows.get(p) == 1),
                                "none": sum(1 for p in wanted if p not in rows),
                                "more": sum(1 for p in wanted if rows.get(p, 0) > 1),
                                "failed": failed}
        else:
            runner.stop()
        results[who] = r

    def rate(r):
        return files / r["all"] if r["all"] else 0.0

    def after_first(r):
        span = (r["all"] or 0) - (r["first"] or 0)
        return files / span if r["all"] and span > 0 else float("nan")

    q, ref = results["quarrind"], results["reference"]
    out.section(f"4. Rate: {files} new files written at once into a watched folder, each *.txt moved to another folder")
    for label, r in (("quarrind ", q), ("reference", ref)):
        when = f"all moved after {r['all']:6.2f} s" if r["all"] else f"only {r['moved']}/{files} moved"
        first = f"first after {r['first']:.2f} s" if r["first"] is not None else "none moved"
        out.line(f"   {label}  {rate(r):8.0f} files/s from the first write   ({when}, {first}, written in"
                 f" {r['write']:.2f} s; {after_first(r):.0f} files/s from the first move to the last)")
        out.line(f"              destination: missing {r['missing']}, extra {r['extra']}, left in inbox {r['left']}")
    out.line(f"   quarrind daemon CPU {q['cpu']:.2f} s ({q['user']:.2f} user, {q['sys']:.2f} system),"
             f" {q['cpu'] / files * 1e6:.0f} us a file; {q['switches'] / files:.1f} context switches a file")
    h = q["history"]
    if h:
        out.line(f"   quarrind history: {h['once']} files with one ok row, {h['none']} with none,"
                 f" {h['more']} with more, {h['failed']} failed rows")
    out.line("   (reference: inotifywait -m + mv -t of every waiting name, up to 1000 at a time)")
    r_q, r_ref = rate(q), rate(ref)
    out.line(f"   quarrind / reference files a second = {r_q / r_ref if r_ref else float('nan'):.2f}")
    out.target("at least 10000 files/s from the first write", r_q >= 10_000, f"{r_q:.0f} files/s")
    out.target("every file moved exactly once", q["missing"] == 0 and q["extra"] == 0 and q["left"] == 0,
               f"{q['missing']} missing, {q['extra']} extra, {q['left']} left")
    if h:
        out.target("one ok history row per file", h["once"] == files and h["failed"] == 0,
                   f"{h['once']}/{files} with one, {h['none']} none, {h['more']} more, {h['failed']} failed")
    else:
        out.target("one ok history row per file", False, "history database not found")


class RunEnds:
    """The RunFinished events of a subscription, read on a thread of their own."""

    def __init__(self, daemon):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(daemon.socket)
        self.sock.sendall(b'{"type":"Subscribe"}\n')
        self.ended = {}
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        buf = b""
        while True:
            try:
                chunk = self.sock.recv(1 << 16)
            except OSError:
                return
            if not chunk:
                return
            buf += chunk
            *lines, buf = buf.split(b"\n")
            for line in lines:
                event = json.loads(line)
                if event.get("type") == "RunFinished":
                    self.ended[event["data"]["run_id"]] = event["data"]

    def wait(self, run_id, limit=600):
        end = now() + limit
        while now() < end and run_id not in self.ended:
            time.sleep(0.01)
        return self.ended.get(run_id)

    def close(self):
        self.sock.close()


def timed(daemon, req):
    t0 = now()
    answer = daemon.request(req, timeout=120.0)
    return (now() - t0) * 1000, answer


def bench_answers(quarrind, work, out, earlier=None, quick=False):
    files = ANSWER_FILES // 10 if quick else ANSWER_FILES
    builds = {"quarrind": quarrind}
    if earlier:
        builds["earlier"] = earlier
    results = {}
    for who, binary in builds.items():
        root = os.path.join(work, f"answers-{who}")
        inbox, dest = os.path.join(root, "in"), os.path.join(root, "out")
        os.makedirs(inbox)
        os.makedirs(dest)
        for i in range(files):
            open(os.path.join(inbox, f"a{i:05}.pdf"), "w").close()
        # Switched off: only the runs by hand touch the folder.
        rule = {"id": "bench", "name": "Everything", "enabled": False,
                "watch": {"folders": [inbox], "recursive": False}, "triggers": ["Created"],
                "condition": {"type": "Always"}, "actions": [{"type": "Place", "folder": dest}]}
        d = Daemon(binary, root, rule)
        d.start()
        d.wait_pong()
        ends = RunEnds(d)
        r = {"idle": {"Ping": [], "Status": []}, "busy": {"Ping": [], "Status": []}}
        for _ in range(ANSWER_IDLE):
            for kind in r["idle"]:
                r["idle"][kind].append(timed(d, {"type": kind})[0])
        # The first run: Ping and Status, turn about, from its first move to its end.
        t0 = now()
        run_id = d.request({"type": "RunRuleNow", "id": "bench"})["data"]["run_id"]
        while not os.listdir(dest) and run_id not in ends.ended and now() - t0 < 120:
            time.sleep(0.001)
        kinds = ("Ping", "Status")
        i = 0
        while run_id not in ends.ended:
            r["busy"][kinds[i % 2]].append(timed(d, {"type": kinds[i % 2]})[0])
            i += 1
            time.sleep(ANSWER_GAP)
        r["run"] = now() - t0
        # The second run, over the files put back: Stop at a tenth.
        for name in os.listdir(dest):
            os.rename(os.path.join(dest, name), os.path.join(inbox, name))
        run_id = d.request({"type": "RunRuleNow", "id": "bench"})["data"]["run_id"]
        while len(os.listdir(dest)) < files // 10 and run_id not in ends.ended:
            time.sleep(0.01)
        r["stop_ms"], _ = timed(d, {"type": "CancelRun", "run_id": run_id})
        at_answer = len(os.listdir(dest))
        ended = ends.wait(run_id)
        r["after_stop"] = len(os.listdir(dest)) - at_answer
        r["stopped"] = bool(ended and ended["cancelled"])
        ends.close()
        d.stop()
        results[who] = r

    out.section(f"6. Answers during a run by hand over {files} empty files (Place into another folder)")

    def figures(values):
        return f"p50 {median(values):7.1f} ms   p99 {pct(values, 99):7.1f} ms   max {max(values, default=float('nan')):7.1f} ms"

    for who, r in results.items():
        label = "quarrind" if who == "quarrind" else "earlier (the build given with --earlier)"
        out.line(f"   {label}: run {r['run']:.2f} s")
        for kind in ("Ping", "Status"):
            out.line(f"     {kind:6} idle    {figures(r['idle'][kind])}   ({len(r['idle'][kind])} asked)")
            out.line(f"     {kind:6} in run  {figures(r['busy'][kind])}   ({len(r['busy'][kind])} asked)")
        out.line(f"     CancelRun at a tenth answered in {r['stop_ms']:.1f} ms; {r['after_stop']} files moved after"
                 f" its answer; the run ended {'cancelled' if r['stopped'] else 'NOT cancelled'}")
    q = results["quarrind"]
    busy = q["busy"]["Ping"] + q["busy"]["Status"]
    out.target("every Ping and Status during the run answered within 1 s", bool(busy) and max(busy) < 1000,
               f"max {max(busy, default=float('nan')):.1f} ms")
    out.target("CancelRun answered within 1 s", q["stop_ms"] < 1000, f"{q['stop_ms']:.1f} ms")
    out.target("at most 200 files moved after the Stop's answer", q["after_stop"] <= 200 and q["stopped"],
               f"{q['after_stop']} files")


def main():
    args = sys.argv[1:]
    if not args:
        print("usage: daemon_bench.py [--quick] QUARRIND [RESULTS_FILE] [latency|burst|startup|rate|crossfs|answers ...]"
              " [--earlier=QUARRIND]",
              file=sys.stderr)
        sys.exit(2)
    # --earlier=QUARRIND: the latency and answers benches also measure that
    # build, beside this one in the same run (what a change costs).
    earlier = next((os.path.abspath(a.split("=", 1)[1]) for a in args if a.startswith("--earlier=")), None)
    quick = "--quick" in args
    plain = [a for a in args if not a.startswith("--earlier=") and a != "--quick"]
    quarrind = os.path.abspath(plain[0])
    results = os.path.abspath(plain[1]) if len(plain) > 1 and plain[1] not in BENCHES else None
    chosen = [a for a in plain[1:] if a in BENCHES] or list(BENCHES)

    status = in_private_namespace(__file__, args,
                                  needs=[("inotifywait", "inotifywait (inotify-tools) is needed for the reference")])
    if status is not None:
        return status

    out = Report()
    if quick:
        global LATENCY_FILES, BURST_FLAT, BURST_NESTED_TOP, BURST_OVERFLOW, STARTUP_TOP, STARTUP_RUNS, CROSS_FILES
        LATENCY_FILES, BURST_FLAT, BURST_NESTED_TOP, BURST_OVERFLOW, CROSS_FILES = 60, 2_000, 1, 2_000, 200
        STARTUP_TOP, STARTUP_RUNS = 10, 1
    load = os.getloadavg()
    out.line(f"quarrind benchmarks — {datetime.datetime.now().strftime('%Y-%m-%d %H:%M')}, nproc {os.cpu_count()},"
             f" load {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}{', --quick' if quick else ''}, {platform.machine()}, Linux {platform.release()}, work folder on "
             f"{subprocess.run(['stat', '-f', '-c', '%T', tempfile.gettempdir()], capture_output=True, text=True).stdout.strip()}")
    work = tempfile.mkdtemp(prefix="quarrin-bench.")
    try:
        for name in chosen:
            if name == "latency":
                bench_latency(quarrind, work, out, earlier)
            elif name == "rate":
                bench_rate(quarrind, work, out, quick)
            elif name == "answers":
                bench_answers(quarrind, work, out, earlier, quick)
            else:
                {"burst": bench_burst, "crossfs": bench_crossfs, "startup": bench_startup}[name](quarrind, work, out)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    out.finish(results)
    return 0


if __name__ == "__main__":
    sys.exit(main())
