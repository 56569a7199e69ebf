#!/usr/bin/env python3
"""How often an idle quarrind wakes up, beside `inotifywait -m -r` watching
the same tree in the same run.

A daemon with one ordinary watch rule (one folder, recursive, Created/
Modified/Renamed, move *.pdf elsewhere) and nothing arriving should sleep:
no timers for triggers no rule uses, no periodic listing of mount folders.
Its wake-ups are counted from outside: the sum of voluntary and
nonvoluntary context switches of all its threads (/proc/PID/task/*/status)
over the measured window, after a settling pause. inotifywait on the same
tree is the reference: a watcher that does nothing but wait.

A second case adds 20,000 files each held by a fresh download beside it
("X.exe" with "X.exe.part"), the hostile neighbour's pairs: waiting files
must not make the daemon wake more often, nor cost steady CPU; their
resident memory is printed beside the idle daemon's.

A third case gives the same rule an hourly schedule: the daemon must not
wake for every 10 s tick of the scheduler in between.

A fourth case has 20 files of 1 MiB waiting for room on a full disk (a
small tmpfs of its own): they are tried again once every 5 s, and must not
wake the daemon more often than that.

The daemon runs as in daemon_bench.py: a private home and data folder inside
`unshare -rn`, nothing reachable past loopback. Nothing here asserts on
time: figures are printed against their target (fewer than one wake-up
every two seconds).

Usage: idle_bench.py QUARRIND [RESULTS_FILE] [--window SECONDS]
"""
import datetime
import glob
import os
import platform
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import Daemon, Report, in_private_namespace, rss_kb  # noqa: E402

WINDOW = 30.0
SETTLE = 5.0          # after start: the start-up scan and first ticks end
PAIRS = 20_000
TAKE_IN_LIMIT = 300.0  # for the daemon to take the pairs in
TARGET_PER_SECOND = 0.5
# A rule woken by time wakes the daemon when it is due, not at every tick of
# the scheduler (one every 10 s).
TICK_TARGET_PER_SECOND = 0.1


def watch_rule(watched, dest):
    return {
        "id": "pdfs", "name": "File PDFs", "enabled": True,
        "watch": {"folders": [watched], "recursive": True},
        "triggers": ["Created", "Modified", "Renamed"],
        "condition": {"type": "Text", "target": "Name", "op": "EndsWith", "value": ".pdf"},
        "actions": [{"type": "Place", "folder": dest}],
    }


def switches(pid):
    """Voluntary + nonvoluntary context switches of all threads of pid."""
    total = 0
    for status in glob.glob(f"/proc/{pid}/task/*/status"):
        try:
            with open(status) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                        total += int(line.split()[1])
        except OSError:
            pass  # a thread that ended meanwhile
    return total


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wait_quiet(pid, limit):
    """Until the process has used no CPU for 3 s (or the limit)."""
    end = time.monotonic() + limit
    last, still = cpu_seconds(pid), 0
    while time.monotonic() < end and still < 3:
        time.sleep(1.0)
        now = cpu_seconds(pid)
        still = still + 1 if now == last else 0
        last = now


def threads(pid):
    return len(glob.glob(f"/proc/{pid}/task/*"))


def count_wakeups(pid, window):
    before = switches(pid)
    time.sleep(window)
    return switches(pid) - before


def tree(root, dirs=20, files=10):
    for d in range(dirs):
        sub = os.path.join(root, f"d{d:02}")
        os.makedirs(sub, exist_ok=True)
        for i in range(files):
            with open(os.path.join(sub, f"f{i}.txt"), "w") as f:
                f.write("x")


def measure(report, quarrind, base, window, label, prepare=None, schedule_secs=None, target=None, dest=None):
    watched = os.path.join(base, "watched")
    dest = dest or os.path.join(base, "dest")
    os.makedirs(watched, exist_ok=True)
    os.makedirs(dest, exist_ok=True)
    tree(watched)
    rule = watch_rule(watched, dest)
    if schedule_secs:
        rule["schedule_secs"] = schedule_secs
    daemon = Daemon(quarrind, os.path.join(base, "daemon"), rule)
    with daemon.running():
        pid = daemon.proc.pid
        if prepare:
            prepare(watched)
            wait_quiet(pid, TAKE_IN_LIMIT)
        elif schedule_secs:
            # The schedule's first run, at the start, is over.
            wait_quiet(pid, TAKE_IN_LIMIT)
        time.sleep(SETTLE)
        reference = subprocess.Popen(["inotifywait", "-m", "-r", "-q", watched],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            time.sleep(1.0)  # its own start-up walk
            ref_before = switches(reference.pid)
            ours_before = switches(pid)
            cpu_before = cpu_seconds(pid)
            time.sleep(window)
            ours = switches(pid) - ours_before
            ref = switches(reference.pid) - ref_before
            cpu = cpu_seconds(pid) - cpu_before
            rss = rss_kb(pid)
            ref_rss = rss_kb(reference.pid)
        finally:
            reference.terminate()
            reference.wait()
        status = daemon.request({"type": "Status"})
        nthreads = threads(pid)
    rate = ours / window
    report.line(f"   {label}")
    report.line(f"      quarrind   {ours:6d} wake-ups in {window:.0f} s = {rate:6.2f}/s   ({nthreads} threads,"
                f" watchers_active {status.get('data', {}).get('watchers_active', '?')})")
    report.line(f"      reference  {ref:6d} wake-ups in {window:.0f} s = {ref / window:6.2f}/s   (inotifywait -m -r)")
    report.line(f"      quarrind   CPU {cpu:.2f} s in the window ({100 * cpu / window:.2f}% of a core), "
                f"resident {rss / 1024:.1f} MiB; reference resident {ref_rss / 1024:.1f} MiB")
    if target:
        report.target(f"{label}: {target[0]}", rate < target[1], f"{rate:.2f}/s")
    else:
        report.target(f"{label}: fewer than one wake-up every two seconds", rate < TARGET_PER_SECOND,
                      f"{rate:.2f}/s")
    return rate


def hostile_pairs(watched):
    folder = os.path.join(watched, "downloads")
    os.makedirs(folder, exist_ok=True)
    for i in range(PAIRS):
        name = os.path.join(folder, f"setup{i}.exe")
        with open(name + ".part", "w"):
            pass
        with open(name, "w") as f:
            f.write("MZ")


ROOM_FILES = 20
# The tries of files waiting for room come once every 5 s; what else the
# daemon does when idle is case 1's.
ROOM_TARGET_PER_SECOND = 0.5


def full_disk(base):
    """A 24 MiB disk of its own, all but about 600 KiB of it taken: no
    1 MiB file fits. Its folder; none when it cannot be mounted."""
    full = os.path.join(base, "full")
    os.makedirs(full)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=24m", "quarrin-bench-full", full],
                      capture_output=True).returncode != 0:
        return None
    with open(os.path.join(full, "filler"), "wb") as f:
        try:
            f.write(b"\0" * (24 * 1024 * 1024 - 600 * 1024))
        except OSError:
            pass
    os.makedirs(os.path.join(full, "pdf"))
    return os.path.join(full, "pdf")


def waiting_for_room(watched):
    stage = os.path.join(os.path.dirname(watched), "stage")
    os.makedirs(stage, exist_ok=True)
    for i in range(ROOM_FILES):
        with open(os.path.join(stage, f"doc{i}.pdf"), "wb") as f:
            f.write(os.urandom(1 << 20))
        os.rename(os.path.join(stage, f"doc{i}.pdf"), os.path.join(watched, f"doc{i}.pdf"))


def main(argv):
    args = [a for a in argv if not a.startswith("--")]
    window = WINDOW
    for a in argv:
        if a.startswith("--window="):
            window = float(a.split("=", 1)[1])
    if not args:
        print(__doc__)
        return 2
    quarrind = os.path.abspath(args[0])
    results = os.path.abspath(args[1]) if len(args) > 1 else None
    status = in_private_namespace(__file__, argv, needs=[("inotifywait", "inotifywait (inotify-tools) is needed")])
    if status is not None:
        return status

    report = Report()
    with open("/proc/loadavg") as f:
        load = f.read().split()[0]
    report.line(f"quarrind idle wake-ups — {datetime.datetime.now():%Y-%m-%d %H:%M}, nproc {os.cpu_count()}, "
                f"{platform.machine()}, Linux {platform.release()}, load {load} (shared machine: read the ratio "
                f"to the reference, not absolute figures)")
    report.section(f"1. One watch rule, nothing arriving ({window:.0f} s window, after {SETTLE:.0f} s)")
    with tempfile.TemporaryDirectory(prefix="quarrin-idle-") as base:
        measure(report, quarrind, base, window, "one watch rule")
    report.section(f"2. The same with {PAIRS} files each held by a fresh download beside it, once taken in")
    with tempfile.TemporaryDirectory(prefix="quarrin-idle-") as base:
        measure(report, quarrind, base, window, f"{PAIRS} waiting pairs", prepare=hostile_pairs)
    report.section(f"3. The same watch rule, also run every hour by the scheduler ({window:.0f} s window)")
    with tempfile.TemporaryDirectory(prefix="quarrin-idle-") as base:
        measure(report, quarrind, base, window, "one watch rule run hourly", schedule_secs=3600,
                target=("fewer wake-ups than the scheduler's 10 s tick alone would need",
                        TICK_TARGET_PER_SECOND))
    report.section(f"4. The same watch rule, {ROOM_FILES} files of 1 MiB waiting for room on a full disk "
                   f"({window:.0f} s window)")
    with tempfile.TemporaryDirectory(prefix="quarrin-idle-") as base:
        dest = full_disk(base)
        if dest is None:
            report.line("   skipped: a tmpfs cannot be mounted here")
        else:
            try:
                measure(report, quarrind, base, window, f"{ROOM_FILES} files waiting for room",
                        prepare=waiting_for_room, dest=dest,
                        target=("no more than one wake-up every two seconds, the tries included",
                                ROOM_TARGET_PER_SECOND))
            finally:
                subprocess.run(["umount", os.path.dirname(dest)], capture_output=True)
    report.finish(results)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
