#!/usr/bin/env python3
"""Memory of a real quarrind under event storms, beside its own idle figure
measured in the same run.

  round trips  a 5,000-file folder moved into a recursively watched folder
               and out again 600 times (a pause after each move, so the
               watcher meets the folder inside and reports its files), then
               moved in for good
  wide folder  a 60,000-file folder moved in once: more waiting events than
               the backlog holds, so the folder's events are dropped and the
               folder is rescanned once

The rule (recursive, Created/Modified/Renamed, *.dat, one Notify action)
records one history row per run and acts on nothing, so the runs count how
often a file was handled. Resident memory (VmRSS) is sampled every 50 ms:
idle before the storm, the peak during it, at its end, and after the backlog
has drained. Every file that ends inside the watched folder must have
exactly one recorded run. The daemon runs as in daemon_bench.py: a private
home and data folder inside `unshare -rn`, nothing reachable past loopback.
Nothing here asserts on time or memory: figures are printed against their
targets.

Usage: storm_bench.py QUARRIND [RESULTS_FILE] [--trips N]
"""
import datetime
import os
import platform
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import Daemon, Report, in_private_namespace, median, now, rss_kib  # noqa: E402

FILES = 5_000
TRIPS = 600
DWELL_IN = 0.020     # inside long enough for the watcher to list the folder
DWELL_OUT = 0.005
WIDE_FILES = 60_000
SAMPLE = 0.050
DRAIN_LIMIT = 600.0
QUIET = 3.0          # no new run and no CPU for this long: drained
AGE = 3600           # files dated an hour back: nothing looks half-written


def storm_rule(watched):
    return {
        "id": "storm", "name": "Count arrivals", "enabled": True,
        "watch": {"folders": [watched], "recursive": True},
        "triggers": ["Created", "Modified", "Renamed"],
        "condition": {"type": "Text", "target": "Name", "op": "EndsWith", "value": ".dat"},
        "actions": [{"type": "Notify", "title": "arrived", "body": "a file arrived"}],
    }


def make_folder(path, count, prefix):
    os.makedirs(path)
    stamp = time.time() - AGE
    for i in range(count):
        name = os.path.join(path, f"{prefix}{i:05}.dat")
        with open(name, "wb") as f:
            f.write(b"x\n")
        os.utime(name, (stamp, stamp))


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Sampler:
    """VmRSS of a process every SAMPLE seconds, on its own thread."""

    def __init__(self, pid):
        self.pid = pid
        self.samples = []
        self.stop_flag = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop_flag.is_set():
            try:
                self.samples.append((now(), rss_kib(self.pid)))
            except OSError:
                return
            time.sleep(SAMPLE)

    def peak(self, since=0.0, until=float("inf")):
        values = [kib for t, kib in self.samples if since <= t <= until]
        return max(values, default=0)

    def close(self):
        self.stop_flag.set()
        self.thread.join()


def runs_by_file(data_dir):
    """file -> (ok runs, failed runs), read from the history database."""
    db = os.path.join(data_dir, "quarrin", "history.sqlite")
    con = sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=30)
    try:
        out = {}
        for file, status, n in con.execute("SELECT file, status, count(*) FROM runs GROUP BY file, status"):
            ok, bad = out.get(file, (0, 0))
            out[file] = (ok + n, bad) if status == "ok" else (ok, bad + n)
        return out
    finally:
        con.close()


def run_count(data_dir):
    db = os.path.join(data_dir, "quarrin", "history.sqlite")
    try:
        con = sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=30)
        try:
            return con.execute("SELECT count(*) FROM runs").fetchone()[0]
        finally:
            con.close()
    except sqlite3.Error:
        return -1


def wait_drained(d, want):
    """Waits until `want` runs are recorded and the daemon has been idle (no
    new run, no CPU) for QUIET seconds. Gives the moment it went quiet."""
    end = now() + DRAIN_LIMIT
    last = (run_count(d.data), cpu_seconds(d.proc.pid))
    quiet_since = now()
    while now() < end:
        time.sleep(0.25)
        cur = (run_count(d.data), cpu_seconds(d.proc.pid))
        if cur[0] != last[0] or cur[1] - last[1] > 0.02:
            quiet_since = now()
        last = cur
        if cur[0] >= want and now() - quiet_since >= QUIET:
            return quiet_since
    return None


def exactly_once(d, folder, names):
    runs = runs_by_file(d.data)
    want = {os.path.join(folder, n) for n in names}
    once = sum(1 for f in want if runs.get(f, (0, 0)) == (1, 0))
    missing = sum(1 for f in want if runs.get(f, (0, 0))[0] == 0)
    twice = sum(1 for f in want if runs.get(f, (0, 0))[0] > 1)
    failed = sum(bad for _, bad in runs.values())
    return {"once": once, "missing": missing, "twice": twice, "failed": failed, "total": len(want)}


def mib(kib):
    return kib / 1024


def bench(quarrind, work, out, trips):
    watched = os.path.join(work, "watched")
    outside = os.path.join(work, "outside")
    os.makedirs(watched)
    os.makedirs(outside)
    big_out, big_in = os.path.join(outside, "big"), os.path.join(watched, "big")
    wide_out, wide_in = os.path.join(outside, "wide"), os.path.join(watched, "wide")
    make_folder(big_out, FILES, "f")
    make_folder(wide_out, WIDE_FILES, "w")
    big_names = sorted(os.listdir(big_out))
    wide_names = sorted(os.listdir(wide_out))

    with Daemon(quarrind, os.path.join(work, "daemon"), storm_rule(watched)).running() as d:
        pid = d.proc.pid
        time.sleep(2.0)
        idle_samples = []
        for _ in range(5):
            idle_samples.append(rss_kib(pid))
            time.sleep(0.1)
        idle = median(idle_samples)
        sampler = Sampler(pid)
        cpu0 = cpu_seconds(pid)

        # 1. Round trips.
        t0 = now()
        for _ in range(trips):
            os.rename(big_out, big_in)
            time.sleep(DWELL_IN)
            os.rename(big_in, big_out)
            time.sleep(DWELL_OUT)
        os.rename(big_out, big_in)
        t1 = now()
        rss_end = rss_kib(pid)
        quiet = wait_drained(d, FILES)
        t2 = now()
        time.sleep(1.0)
        rss_after = rss_kib(pid)
        trips_result = {
            "storm_s": t1 - t0, "drain_s": (quiet - t1) if quiet else None,
            "peak": sampler.peak(t0, t2), "end": rss_end, "after": rss_after,
            "count": exactly_once(d, big_in, big_names), "cpu": cpu_seconds(pid) - cpu0,
        }

        # 2. One folder wider than the backlog.
        cpu1 = cpu_seconds(pid)
        t3 = now()
        os.rename(wide_out, wide_in)
        quiet = wait_drained(d, FILES + WIDE_FILES)
        t4 = now()
        time.sleep(1.0)
        rss_after_wide = rss_kib(pid)
        wide_result = {
            "drain_s": (quiet - t3) if quiet else None, "peak": sampler.peak(t3, t4), "after": rss_after_wide,
            "count": exactly_once(d, wide_in, wide_names), "cpu": cpu_seconds(pid) - cpu1,
        }
        sampler.close()
        log = d.log_text()
    log_lines = log.count("\n")
    shed = sum(1 for line in log.splitlines() if "backlog" in line)

    def count_text(c):
        return (f"{c['once']}/{c['total']} handled exactly once, {c['missing']} never, {c['twice']} more than once,"
                f" {c['failed']} failed runs")

    r = trips_result
    out.section(f"1. Round trips: a {FILES}-file folder moved into a recursively watched folder and out again"
                f" {trips} times ({DWELL_IN * 1000:.0f} ms inside, {DWELL_OUT * 1000:.0f} ms outside), then moved in")
    out.line(f"   idle daemon       VmRSS {mib(idle):7.1f} MiB   (the reference: the same daemon before the storm)")
    out.line(f"   during the storm  VmRSS peak {mib(r['peak']):7.1f} MiB, at its end {mib(r['end']):7.1f} MiB"
             f"   (storm {r['storm_s']:.1f} s)")
    drain = f"{r['drain_s']:.1f} s after the last move" if r["drain_s"] is not None else "not within the limit"
    out.line(f"   after draining    VmRSS {mib(r['after']):7.1f} MiB = idle + {mib(r['after'] - idle):.1f} MiB"
             f"   (drained {drain}; daemon CPU {r['cpu']:.1f} s)")
    out.line(f"   runs: {count_text(r['count'])}")
    out.target("peak VmRSS under 100 MB through the storm", r["peak"] * 1024 < 100e6, f"{mib(r['peak']):.1f} MiB")
    out.target("VmRSS back near idle afterwards (within 15 MiB)", r["after"] - idle <= 15 * 1024,
               f"idle {mib(idle):.1f} MiB, after {mib(r['after']):.1f} MiB")
    c = r["count"]
    out.target("every file that ends inside handled exactly once", c["once"] == c["total"] and c["failed"] == 0,
               count_text(c))

    w = wide_result
    out.section(f"2. Wide folder: {WIDE_FILES} files moved in at once (more waiting events than the backlog holds)")
    drain = f"{w['drain_s']:.1f} s" if w["drain_s"] is not None else "not within the limit"
    out.line(f"   VmRSS peak {mib(w['peak']):7.1f} MiB, after draining {mib(w['after']):7.1f} MiB"
             f" (idle {mib(idle):.1f} MiB); all handled after {drain}; daemon CPU {w['cpu']:.1f} s")
    out.line(f"   runs: {count_text(w['count'])}")
    out.line(f"   backlog lines in the log: {shed}; log {log_lines} lines in all")
    out.target("peak VmRSS under 100 MB", w["peak"] * 1024 < 100e6, f"{mib(w['peak']):.1f} MiB")
    c = w["count"]
    out.target("every file handled exactly once", c["once"] == c["total"] and c["failed"] == 0, count_text(c))


def main():
    args = sys.argv[1:]
    if not args:
        print("usage: storm_bench.py QUARRIND [RESULTS_FILE] [--trips N]", file=sys.stderr)
        return 2
    trips = TRIPS
    if "--trips" in args:
        at = args.index("--trips")
        trips = int(args[at + 1])
        del args[at:at + 2]
    quarrind = os.path.abspath(args[0])
    results = os.path.abspath(args[1]) if len(args) > 1 else None

    status = in_private_namespace(__file__, sys.argv[1:])
    if status is not None:
        return status

    out = Report()
    fs_type = subprocess.run(["stat", "-f", "-c", "%T", tempfile.gettempdir()], capture_output=True,
                             text=True).stdout.strip()
    out.line(f"quarrind under event storms — {datetime.datetime.now().strftime('%Y-%m-%d %H:%M')},"
             f" nproc {os.cpu_count()}, {platform.machine()}, Linux {platform.release()}, work folder on {fs_type}")
    work = tempfile.mkdtemp(prefix="quarrin-storm.")
    try:
        bench(quarrind, work, out, trips)
    finally:
        subprocess.run(["rm", "-rf", work])
    out.finish(results)
    return 0


if __name__ == "__main__":
    sys.exit(main())
