#!/usr/bin/env python3
"""A manual run of a real quarrind killed with SIGKILL again and again, and
restarted: how many files were moved without a history row to undo them by.

  tree       10,000 files in one folder, dated an hour back (younger files
             are deferred), all matching one rule that moves them into dst
  kills      the daemon is started, sent RunRuleNow, and killed with -9 as
             soon as another tenth of the files has reached dst; then started
             again, and so on; a last, unkilled run sorts what is left
  count      after one more start (a build that repairs its history at
             start-up gets the chance) and an orderly stop, every file in dst
             is looked up in the history database by the path it had before:
             a moved file without an ok row is a move that cannot be undone;
             files with more than one row and rows for files that never moved
             are counted too
  reference  the same tree sorted by one unkilled manual run: its time and
             the same counts (zero without kills is the baseline)

Works against any build: the history is read from the database file after the
daemon has stopped. The daemon runs as in daemon_bench.py: a private home and
data folder inside `unshare -rn`, nothing reachable past loopback.
Nothing here asserts on time or counts: figures are printed against targets.

Usage: kill_bench.py [--quick] QUARRIND [RESULTS_FILE]
"""
import datetime
import os
import platform
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import Daemon, Report, in_private_namespace, now  # noqa: E402

FILES = 10_000
KILLS = 10
TREE_AGE = 3600
RUN_LIMIT = 300.0


def make_tree(src, count):
    os.makedirs(src)
    stamp = time.time() - TREE_AGE
    for i in range(count):
        path = os.path.join(src, f"file{i:05}.txt")
        with open(path, "wb") as f:
            f.write(b"some text\n")
        os.utime(path, (stamp, stamp))
    os.sync()


def move_rule(src, dst):
    # Switched off, so that only the manual runs touch the tree.
    return {
        "id": "bench-kill", "name": "Sort texts", "enabled": False,
        "watch": {"folders": [src], "recursive": False},
        "triggers": ["Created"],
        "condition": {"type": "Text", "target": "Name", "op": "EndsWith", "value": ".txt"},
        "actions": [{"type": "Place", "folder": dst}],
    }


def count_in(folder):
    try:
        with os.scandir(folder) as it:
            return sum(1 for _ in it)
    except OSError:
        return 0


def run_now(d, rule_id):
    answer = d.request({"type": "RunRuleNow", "id": rule_id}, timeout=60.0)
    if answer.get("type") != "RunStarted":
        raise RuntimeError(f"RunRuleNow answered {answer}")


def wait_sorted(src, limit, stable=5.0):
    """Until src is empty or stops changing for `stable` seconds."""
    end = now() + limit
    last, last_change = -1, now()
    while now() < end:
        left = count_in(src)
        if left == 0:
            return
        if left != last:
            last, last_change = left, now()
        elif now() - last_change >= stable:
            return
        time.sleep(0.05)


def history_rows(data):
    """file -> list of statuses, from the database of a stopped daemon."""
    folder = os.path.join(data, "quarrin")
    rows = {}
    for name in sorted(os.listdir(folder)):
        if not name.endswith((".db", ".sqlite", ".sqlite3")):
            continue
        con = sqlite3.connect(f"file:{os.path.join(folder, name)}?mode=ro", uri=True)
        try:
            for file, status in con.execute("SELECT file, status FROM runs"):
                rows.setdefault(file, []).append(status)
            return rows
        except sqlite3.Error:
            continue
        finally:
            con.close()
    return rows


def audit(src, dst, data):
    rows = history_rows(data)
    moved = os.listdir(dst) if os.path.isdir(dst) else []
    moved_paths = {os.path.join(src, n) for n in moved}
    no_row = sum(1 for p in moved_paths if "ok" not in rows.get(p, []))
    doubled = sum(1 for p in moved_paths if rows.get(p, []).count("ok") > 1)
    ghost = sum(1 for p, st in rows.items() if "ok" in st and p not in moved_paths)
    failed = sum(st.count("error") for st in rows.values())
    return {"moved": len(moved), "left": count_in(src), "no_row": no_row, "doubled": doubled,
            "ghost": ghost, "failed": failed, "rows": sum(len(st) for st in rows.values())}


def run_killed(quarrind, root, files, kills):
    src, dst = os.path.join(root, "src"), os.path.join(root, "dst")
    make_tree(src, files)
    os.makedirs(dst)
    rule = move_rule(src, dst)
    d = Daemon(quarrind, root, rule)
    step = max(1, files // (kills + 1))
    cycles = []
    t0 = now()
    for _ in range(kills):
        before = count_in(dst)
        if before >= files:
            break
        d.start()
        d.wait_pong()
        run_now(d, rule["id"])
        end = now() + RUN_LIMIT
        while count_in(dst) < min(files, before + step) and now() < end:
            time.sleep(0.001)
        d.proc.send_signal(signal.SIGKILL)
        d.proc.wait()
        d.forget()
        cycles.append(count_in(dst) - before)
    # The last run is left to finish, then one more start for any repair.
    with d.running():
        run_now(d, rule["id"])
        wait_sorted(src, RUN_LIMIT)
    took = now() - t0
    with d.running():
        time.sleep(2.0)
    r = audit(src, dst, d.data)
    r.update(time=took, cycles=cycles)
    return r


def run_reference(quarrind, root, files):
    src, dst = os.path.join(root, "src"), os.path.join(root, "dst")
    make_tree(src, files)
    os.makedirs(dst)
    rule = move_rule(src, dst)
    d = Daemon(quarrind, root, rule)
    with d.running():
        t0 = now()
        run_now(d, rule["id"])
        wait_sorted(src, RUN_LIMIT)
        took = now() - t0
    r = audit(src, dst, d.data)
    r["time"] = took
    return r


def main():
    args = sys.argv[1:]
    quick = "--quick" in args
    plain = [a for a in args if a != "--quick"]
    if not plain:
        print("usage: kill_bench.py [--quick] QUARRIND [RESULTS_FILE]", file=sys.stderr)
        sys.exit(2)
    quarrind = os.path.abspath(plain[0])
    results = os.path.abspath(plain[1]) if len(plain) > 1 else None

    status = in_private_namespace(__file__, args)
    if status is not None:
        return status

    files, kills = (2_000, 3) if quick else (FILES, KILLS)
    out = Report()
    fs_type = subprocess.run(["stat", "-f", "-c", "%T", tempfile.gettempdir()], capture_output=True,
                             text=True).stdout.strip()
    load = os.getloadavg()
    out.line(f"quarrind killed mid-run — {datetime.datetime.now().strftime('%Y-%m-%d %H:%M')}, nproc {os.cpu_count()},"
             f" load {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}, {platform.machine()}, Linux {platform.release()},"
             f" work folder on {fs_type}{', --quick' if quick else ''}")
    work = tempfile.mkdtemp(prefix="quarrin-kill-bench.")
    try:
        killed = run_killed(quarrind, os.path.join(work, "killed"), files, kills)
        ref = run_reference(quarrind, os.path.join(work, "reference"), files)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    out.section(f"1. Manual run over {files} files, killed with SIGKILL {len(killed['cycles'])} times"
                f" (each time another ~{files // (kills + 1)} files had been moved), restarted, then left to finish")
    for label, r in (("killed   ", killed), ("reference", ref)):
        out.line(f"   {label}  moved {r['moved']}/{files}, left {r['left']}; history {r['rows']} rows"
                 f" ({r['failed']} failed); moved without an ok row {r['no_row']}, moved with more than one ok row"
                 f" {r['doubled']}, ok rows for files not moved {r['ghost']}; {r['time']:.2f} s in all")
    out.line(f"              moves per killed cycle: {', '.join(str(c) for c in killed['cycles'])}")
    out.line("   (reference: the same tree sorted by one manual run that is not killed)")
    out.target("every file moved once the runs are done", killed["moved"] == files and killed["left"] == 0,
               f"{killed['moved']}/{files}, {killed['left']} left")
    out.target("zero moves without a history row after the kills", killed["no_row"] == 0, f"{killed['no_row']}")
    out.target("no file with two ok rows, no ok row for a file not moved",
               killed["doubled"] == 0 and killed["ghost"] == 0, f"{killed['doubled']} doubled, {killed['ghost']} ghost")
    out.target("reference: every file moved with its one row", ref["moved"] == files and ref["no_row"] == 0
               and ref["doubled"] == 0, f"{ref['moved']}/{files}, {ref['no_row']} without a row")
    out.finish(results)
    return 0


if __name__ == "__main__":
    sys.exit(main())
