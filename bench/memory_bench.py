#!/usr/bin/env python3
"""Memory of a real quarrind after repeated manual runs over large trees,
beside the same runs of an earlier build in the same run.

  trees      flat      50,000 files in one folder
             folders   20,000 folders (200 folders of 100 empty folders each)
             chain     a chain of folders 2,000 deep, one file in each
  rule       one rule (switched off, so no watch or start-up scan touches the
             tree) over the tree, recursive, whose condition matches nothing:
             every entry is walked and looked at, nothing is moved
  runs       RunRuleNow five times, each waited for to its RunFinished; the
             daemon's resident memory (VmRSS) read before the first run and
             one second after each

A run must give back what it took: the target is that the memory after the
fifth run is within 8 MB of the memory after the first (the first may keep
caches that every later run reuses). With --earlier QUARRIND the same runs
are made with that build too, tree by tree, so that both meet the same load.
The daemons run in a private home and data folder inside `unshare -rn`, as
the other benchmarks do. Nothing here asserts on time.

Usage: memory_bench.py [--quick] [--trees flat,folders,chain] [--earlier QUARRIND] QUARRIND [RESULTS_FILE]

--quick: a tenth of each tree, to try the script, not for the record.
"""
import datetime
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import Daemon, Report, in_private_namespace, now, rss_kib  # noqa: E402
from manual_run_bench import EventReader  # noqa: E402

RUNS = 5
RUN_LIMIT = 600.0
GROWTH_LIMIT_KIB = 8 * 1024
TREE_AGE = 3600


def make_flat(root, n):
    os.makedirs(root)
    for i in range(n):
        with open(os.path.join(root, f"file-{i:06}.dat"), "wb") as f:
            f.write(b"x")


def make_folders(root, n):
    per = 100
    for i in range(n // per):
        for j in range(per):
            os.makedirs(os.path.join(root, f"group-{i:04}", f"folder-{j:03}"))


def make_chain(root, depth):
    os.makedirs(root)
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for _ in range(depth):
            with open(os.open("f.dat", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd), "wb") as f:
                f.write(b"x")
            os.mkdir("d", dir_fd=fd)
            below = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = below
    finally:
        os.close(fd)


def age_tree(root):
    # find, not os.walk: the chain is deeper than Python's recursion and its
    # paths longer than the system's limit.
    old = int(time.time() - TREE_AGE)
    subprocess.run(["find", root, "-type", "f", "-execdir", "touch", "-d", f"@{old}", "{}", "+"], check=True)


def rule_for(folder):
    return {
        "id": "bench-memory", "name": "Walk everything", "enabled": False,
        "watch": {"folders": [folder], "recursive": True},
        "triggers": ["Created"],
        "condition": {"type": "Text", "target": "Name", "op": "EndsWith", "value": ".never-matches"},
        "actions": [{"type": "Place", "folder": os.path.join(os.path.dirname(folder), "out")}],
    }


def measure(quarrind, root, tree):
    """RSS before the first run and after each; None on a failure, with why."""
    work = tempfile.mkdtemp(dir=root, prefix="daemon-")
    d = Daemon(quarrind, work, rule_for(tree))
    figures = []
    with d.running():
        time.sleep(1.0)
        figures.append(rss_kib(d.proc.pid))
        for _ in range(RUNS):
            events = EventReader()
            time.sleep(0.3)
            answer = d.request({"type": "RunRuleNow", "id": "bench-memory"}, timeout=60.0)
            run_id = (answer.get("data") or {}).get("run_id") if answer.get("type") == "RunStarted" else None
            if run_id is None:
                events.close()
                return None, f"RunRuleNow answered {answer}"
            _, fin = events.wait_for(lambda e: e.get("type") == "RunFinished"
                                     and (e.get("data") or {}).get("run_id") == run_id, RUN_LIMIT)
            events.close()
            if fin is None:
                return None, "no RunFinished"
            time.sleep(1.0)
            figures.append(rss_kib(d.proc.pid))
    shutil.rmtree(work, ignore_errors=True)
    return figures, None


def mb(kib):
    return f"{kib / 1024:6.1f} MB"


def main():
    args = sys.argv[1:]
    quick = "--quick" in args
    args = [a for a in args if a != "--quick"]
    earlier = None
    only = None
    if "--trees" in args:
        i = args.index("--trees")
        only = set(args[i + 1].split(","))
        del args[i:i + 2]
    if "--earlier" in args:
        i = args.index("--earlier")
        earlier = os.path.abspath(args[i + 1])
        del args[i:i + 2]
    if not args:
        print(__doc__)
        return 2
    quarrind = os.path.abspath(args[0])
    results = os.path.abspath(args[1]) if len(args) > 1 else None
    status = in_private_namespace(__file__, sys.argv[1:])
    if status is not None:
        return status

    scale = 10 if quick else 1
    trees = [
        ("flat", f"{50_000 // scale} files in one folder", lambda p: make_flat(p, 50_000 // scale)),
        ("folders", f"{20_000 // scale} folders", lambda p: make_folders(p, 20_000 // scale)),
        ("chain", f"a chain of folders {2_000 // scale} deep", lambda p: make_chain(p, 2_000 // scale)),
    ]
    out = Report()
    load = " ".join(f"{x:.1f}" for x in os.getloadavg())
    out.line(f"quarrind memory after repeated manual runs — {datetime.datetime.now():%Y-%m-%d %H:%M}, "
             f"nproc {os.cpu_count()}, load {load}, {platform.machine()}, Linux {platform.release()}")
    builds = [("this build", quarrind)] + ([("earlier", earlier)] if earlier else [])
    trees = [t for t in trees if only is None or t[0] in only]
    for n, (name, what, make) in enumerate(trees, 1):
        out.section(f"{n}. {what}: RunRuleNow {RUNS} times, resident memory before and one second after each")
        root = tempfile.mkdtemp(prefix=f"quarrin-memory-{name}-")
        try:
            tree = os.path.join(root, "tree")
            t0 = now()
            make(tree)
            age_tree(tree)
            out.line(f"   (tree written in {now() - t0:.1f} s)")
            for label, binary in builds:
                figures, why = measure(binary, root, tree)
                if figures is None:
                    out.line(f"   {label:10}  failed: {why}")
                    if label == "this build":
                        out.target(f"{name}: runs finish", False, why)
                    continue
                runs = ", ".join(mb(f).strip() for f in figures[1:])
                growth = figures[-1] - figures[1]
                out.line(f"   {label:10}  before {mb(figures[0])}; after each run: {runs}; "
                         f"run 5 - run 1: {growth / 1024:+.1f} MB")
                if label == "this build":
                    out.target(f"{name}: memory after run 5 within {GROWTH_LIMIT_KIB // 1024} MB of run 1",
                               growth <= GROWTH_LIMIT_KIB, f"{growth / 1024:+.1f} MB")
        finally:
            # rm, not shutil.rmtree: the chain is deeper than Python's recursion.
            subprocess.run(["rm", "-rf", root], check=False)
    out.finish(results)
    return 0


if __name__ == "__main__":
    sys.exit(main())
