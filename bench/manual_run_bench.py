#!/usr/bin/env python3
"""A manual run and a dry run of a real quarrind, beside references measured
in the same run on fresh copies of the same tree.

  tree       10,000 files in one folder: 5,000 .txt, 3,000 .pdf, 2,000 .jpg
  rule       one rule (switched off, so no watch or start-up scan touches the
             tree first) moving *.txt and *.pdf with Place into "<dst>/{ext}"
  manual     RunRuleNow, timed from the request to the RunFinished event;
             then 8,000 files must be in dst/txt and dst/pdf and the 2,000
             .jpg left behind
  dry run    DryRun on the full tree, timed from request to answer; it stops
             at its 100-file limit and says `capped`
  references a batched `find -print0 | xargs -0 mv -t` per extension, and a
             Python os.rename loop

Every measurement is repeated on a freshly written tree (quarrind gets a fresh
daemon with a fresh data folder each time), interleaved so drift hits all
alike; medians are reported. The daemon runs as in daemon_bench.py: a private
home and data folder inside `unshare -rn`, nothing reachable past loopback.
Nothing here asserts on time: figures are printed against their targets.

Usage: manual_run_bench.py [--quick] QUARRIND [RESULTS_FILE]

--quick: a tenth of the tree, one repeat, no fresh-tree run; to try the
script, not for the record.
"""
import datetime
import json
import os
import platform
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import SOCKET_NAME, Daemon, Report, in_private_namespace, median, now, request  # noqa: E402

COUNTS = {"txt": 5_000, "pdf": 3_000, "jpg": 2_000}
MOVED_EXTS = ("txt", "pdf")
REPEATS = 3
DRY_RUNS = 5
DRY_RUN_LIMIT = 100
RUN_LIMIT = 600.0
# The tree stands for files that have been lying there: the engine defers
# files written in the last 10 s as probably still being written.
TREE_AGE = 3600

# Small but plausible file heads, so type sniffing sees what it would see.
CONTENTS = {
    "txt": b"some text\n",
    "pdf": b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n",
    "jpg": b"\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00\xff\xd9",
}


def make_tree(src, age=TREE_AGE):
    """Writes the tree, names interleaved so no extension comes first in a
    listing, and dates its files `age` seconds back."""
    os.makedirs(src)
    stamp = time.time() - age
    total = sum(COUNTS.values())
    order = []
    left = dict(COUNTS)
    for i in range(total):
        # Spread each extension evenly through the numbering.
        ext = max(left, key=lambda e: left[e] / COUNTS[e])
        left[ext] -= 1
        order.append(ext)
    for i, ext in enumerate(order):
        path = os.path.join(src, f"file{i:05}.{ext}")
        with open(path, "wb") as f:
            f.write(CONTENTS[ext])
        if age:
            os.utime(path, (stamp, stamp))
    os.sync()


def tally(src, dst):
    """(moved per extension, left in src per extension, anything else)."""
    moved = {}
    for ext in MOVED_EXTS:
        folder = os.path.join(dst, ext)
        names = os.listdir(folder) if os.path.isdir(folder) else []
        moved[ext] = sum(1 for n in names if n.endswith("." + ext))
    left = {ext: 0 for ext in COUNTS}
    other = 0
    for n in os.listdir(src):
        ext = n.rsplit(".", 1)[-1]
        if ext in left:
            left[ext] += 1
        else:
            other += 1
    if os.path.isdir(dst):
        other += sum(1 for n in os.listdir(dst) if n not in MOVED_EXTS)
    return moved, left, other


def tally_ok(t):
    moved, left, other = t
    return (all(moved[e] == COUNTS[e] for e in MOVED_EXTS) and left["jpg"] == COUNTS["jpg"]
            and all(left[e] == 0 for e in MOVED_EXTS) and other == 0)


def tally_text(t):
    moved, left, other = t
    return (f"moved {sum(moved.values())} ({', '.join(f'{moved[e]} .{e}' for e in MOVED_EXTS)}),"
            f" left {left['jpg']} .jpg + {sum(left[e] for e in MOVED_EXTS)} others, {other} stray")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# ---------------------------------------------------------------- quarrind

class EventReader:
    """A subscription read on its own thread; every line kept with its arrival time."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(SOCKET_NAME)
        self.sock.sendall(json.dumps({"type": "Subscribe"}).encode() + b"\n")
        self.events = []
        self.cond = threading.Condition()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        buf = bytearray()
        while True:
            try:
                chunk = self.sock.recv(1 << 20)
            except OSError:
                chunk = b""
            t = now()
            if not chunk:
                break
            buf += chunk
            *lines, buf = buf.split(b"\n")
            buf = bytearray(buf)
            got = []
            for line in lines:
                if line.strip():
                    try:
                        got.append((t, json.loads(line)))
                    except ValueError:
                        got.append((t, {"type": "unreadable"}))
            with self.cond:
                self.events.extend(got)
                self.cond.notify_all()
        with self.cond:
            self.events.append((now(), {"type": "closed"}))
            self.cond.notify_all()

    def wait_for(self, pred, limit):
        end = now() + limit
        with self.cond:
            while True:
                for t, e in self.events:
                    if pred(e):
                        return t, e
                if any(e.get("type") == "closed" for _, e in self.events):
                    return None, None
                left = end - now()
                if left <= 0:
                    return None, None
                self.cond.wait(left)

    def count(self, kind):
        with self.cond:
            return sum(1 for _, e in self.events if e.get("type") == kind)

    def close(self):
        self.sock.shutdown(socket.SHUT_RDWR)
        self.thread.join()
        self.sock.close()


def move_rule(src, dst):
    return {
        "id": "bench-manual", "name": "Sort texts and PDFs", "enabled": False,
        "watch": {"folders": [src], "recursive": False},
        "triggers": ["Created", "Modified"],
        "condition": {"type": "Any", "nodes": [
            {"type": "Text", "target": "Name", "op": "EndsWith", "value": "." + ext} for ext in MOVED_EXTS]},
        "actions": [{"type": "Place", "folder": os.path.join(dst, "{ext}")}],
    }


def dry_run(rule_id, dst):
    t0 = now()
    answer = request({"type": "DryRun", "id": rule_id}, timeout=120.0)
    took = now() - t0
    plan = answer.get("data") if answer.get("type") == "Plan" else None
    if not isinstance(plan, dict):
        return took, None, f"answer {json.dumps(answer)[:200]}"
    steps = plan.get("steps", [])
    files = {s.get("file") for s in steps}
    inside = sum(1 for s in steps if str(s.get("to", "")).startswith(os.path.join(dst, "")))
    return took, plan.get("capped", False), f"{len(steps)} steps for {len(files)} files, {inside} into dst"


def manual_run(d, rule_id, r, settle=None):
    """Requests a manual run and waits for its RunFinished; fills r. With
    settle = (src, dst, limit), goes on waiting until the tree is sorted or
    stops changing."""
    events = EventReader()
    time.sleep(0.3)  # let the daemon register the subscription
    cpu0 = cpu_seconds(d.proc.pid)
    t0 = now()
    answer = request({"type": "RunRuleNow", "id": rule_id}, timeout=60.0)
    r["answer_ms"] = (now() - t0) * 1000
    run_id = (answer.get("data") or {}).get("run_id") if answer.get("type") == "RunStarted" else None
    if run_id is None:
        r["error"] = f"RunRuleNow answered {json.dumps(answer)[:200]}"
        events.close()
        return
    t1, fin = events.wait_for(lambda e: e.get("type") == "RunFinished"
                              and (e.get("data") or {}).get("run_id") == run_id, RUN_LIMIT)
    r["cpu"] = cpu_seconds(d.proc.pid) - cpu0
    if fin is None:
        r["error"] = f"no RunFinished within {RUN_LIMIT:.0f} s"
    else:
        r["time"] = t1 - t0
        r["count"] = fin["data"].get("count")
        r["cancelled"] = fin["data"].get("cancelled", False)
        r["moved_at_finish"] = None
    if settle:
        src, dst, limit = settle
        r["moved_at_finish"] = sum(tally(src, dst)[0].values())
        want = sum(COUNTS[e] for e in MOVED_EXTS)
        end = now() + limit
        last, last_change = -1, now()
        while now() < end:
            got = sum(tally(src, dst)[0].values())
            t = now()
            if got != last:
                last, last_change = got, t
            if got >= want or t - last_change >= 15:
                break
            time.sleep(0.1)
        r["settled"] = last_change - t0
        r["settled_count"] = last
        r["cpu"] = cpu_seconds(d.proc.pid) - cpu0
    time.sleep(0.2)  # Acted events still in flight
    r["started_event"] = events.wait_for(lambda e: e.get("type") == "RunStarted", 0)[1] is not None
    r["acted"] = events.count("Acted")
    r["progress"] = events.count("RunProgress")
    events.close()
    # A subscriber that reads slower than the events come loses the oldest
    # ones and is sent a re-sync instead; the daemon logs how many.
    r["lagged"] = sum(int(m) for m in re.findall(r"subscriber lagged, dropped (\d+) events", d.log_text()))


def run_quarrind_fresh(quarrind, root):
    """The same run on a tree written just before: the engine hands files
    younger than 10 s to its retry worker instead of running the rule on them."""
    src, dst = os.path.join(root, "src"), os.path.join(root, "dst")
    make_tree(src, age=0)
    os.makedirs(dst)
    rule = move_rule(src, dst)
    r = {}
    with Daemon(quarrind, root, rule).running() as d:
        manual_run(d, rule["id"], r, settle=(src, dst, 120.0))
        r["tally"] = tally(src, dst)
        r["history"] = d.history()
    return r


def run_quarrind(quarrind, root):
    src, dst = os.path.join(root, "src"), os.path.join(root, "dst")
    make_tree(src)
    os.makedirs(dst)
    rule = move_rule(src, dst)
    r = {}
    with Daemon(quarrind, root, rule).running() as d:
        dry = [dry_run(rule["id"], dst) for _ in range(DRY_RUNS)]
        r["dry_times"] = [t for t, _, _ in dry]
        r["dry_capped"] = all(c is True for _, c, _ in dry)
        r["dry_shape"] = dry[0][2]
        # The dry run must have left the tree alone.
        r["after_dry"] = tally(src, dst)

        manual_run(d, rule["id"], r)
        r["tally"] = tally(src, dst)
        r["history"] = d.history()
    return r


# -------------------------------------------------------------- references

def run_mv(root):
    src, dst = os.path.join(root, "src"), os.path.join(root, "dst")
    make_tree(src)
    script = ('set -e; cd "$1"; for e in txt pdf; do mkdir -p "dst/$e"; '
              'find src -maxdepth 1 -type f -name "*.$e" -print0 | xargs -0 -r mv -t "dst/$e"; done')
    t0 = now()
    subprocess.run(["bash", "-c", script, "mv-ref", root], check=True)
    took = now() - t0
    return {"time": took, "tally": tally(src, dst)}


def run_rename(root):
    src, dst = os.path.join(root, "src"), os.path.join(root, "dst")
    make_tree(src)
    t0 = now()
    made = set()
    with os.scandir(src) as it:
        for entry in it:
            ext = entry.name.rsplit(".", 1)[-1]
            if ext not in MOVED_EXTS or not entry.is_file(follow_symlinks=False):
                continue
            target = os.path.join(dst, ext)
            if ext not in made:
                os.makedirs(target, exist_ok=True)
                made.add(ext)
            os.rename(entry.path, os.path.join(target, entry.name))
    took = now() - t0
    return {"time": took, "tally": tally(src, dst)}


# ------------------------------------------------------------------ report

def main():
    global REPEATS, DRY_RUNS
    args = sys.argv[1:]
    quick = "--quick" in args
    plain = [a for a in args if a != "--quick"]
    if not plain:
        print("usage: manual_run_bench.py [--quick] QUARRIND [RESULTS_FILE]", file=sys.stderr)
        sys.exit(2)
    quarrind = os.path.abspath(plain[0])
    results = os.path.abspath(plain[1]) if len(plain) > 1 else None
    if quick:
        for ext in COUNTS:
            COUNTS[ext] //= 10
        REPEATS, DRY_RUNS = 1, 2

    status = in_private_namespace(__file__, args)
    if status is not None:
        return status

    out = Report()
    fs_type = subprocess.run(["stat", "-f", "-c", "%T", tempfile.gettempdir()], capture_output=True,
                             text=True).stdout.strip()
    load = os.getloadavg()
    out.line(f"quarrind manual run and dry run — {datetime.datetime.now().strftime('%Y-%m-%d %H:%M')},"
             f" nproc {os.cpu_count()}, load {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}{', --quick' if quick else ''}, {platform.machine()}, Linux {platform.release()}, work folder on {fs_type}")
    total = sum(COUNTS.values())
    moving = sum(COUNTS[e] for e in MOVED_EXTS)
    work = tempfile.mkdtemp(prefix="quarrin-manual-bench.")
    ours, mv, ren = [], [], []
    try:
        for i in range(REPEATS):
            ours.append(run_quarrind(quarrind, os.path.join(work, f"q{i}")))
            mv.append(run_mv(os.path.join(work, f"mv{i}")))
            ren.append(run_rename(os.path.join(work, f"py{i}")))
            shutil.rmtree(os.path.join(work, f"q{i}"), ignore_errors=True)
            shutil.rmtree(os.path.join(work, f"mv{i}"), ignore_errors=True)
            shutil.rmtree(os.path.join(work, f"py{i}"), ignore_errors=True)
        fresh = None if quick else run_quarrind_fresh(quarrind, os.path.join(work, "fresh"))
    finally:
        shutil.rmtree(work, ignore_errors=True)

    errors = [r["error"] for r in ours if "error" in r]
    timed = [r["time"] for r in ours if "time" in r]
    q_time = median(timed) if timed else float("nan")
    mv_time = median([r["time"] for r in mv])
    py_time = median([r["time"] for r in ren])

    def runs(values, unit_ms=False):
        return ", ".join(f"{v * 1000:.1f} ms" if unit_ms else f"{v:.3f} s" for v in values)

    out.section(f"1. Manual run: {total} files in one folder ({', '.join(f'{n} .{e}' for e, n in COUNTS.items())});"
                f" one rule moves *.txt and *.pdf into dst/{{ext}} ({REPEATS} runs on fresh trees, median;"
                f" files dated {TREE_AGE // 60} min back, since younger than 10 s are deferred, see 3.)")
    out.line(f"   quarrind   {q_time:7.3f} s  RunRuleNow to RunFinished   (runs: {runs(timed)})")
    for i, r in enumerate(ours):
        if "error" in r:
            out.line(f"              run {i + 1}: {r['error']}")
            continue
        h = r.get("history")
        hist = f"history {h[0]} ok/{h[1]} failed/{h[2]} files" if h else "history unreadable"
        out.line(f"              run {i + 1}: RunFinished count {r['count']}{' CANCELLED' if r['cancelled'] else ''},"
                 f" {tally_text(r['tally'])}; daemon CPU {r['cpu']:.2f} s; answer {r['answer_ms']:.1f} ms;"
                 f" events: RunStarted {'seen' if r['started_event'] else 'MISSING'}, {r['progress']} RunProgress,"
                 f" {r['acted']} Acted"
                 f"{' (' + str(r['lagged']) + ' dropped for this slow reader, re-sync sent)' if r.get('lagged') else ''};"
                 f" {hist}")
    out.line(f"   batched mv {mv_time:7.3f} s  find -print0 | xargs -0 mv -t, per extension   (runs: {runs([r['time'] for r in mv])})")
    out.line(f"   os.rename  {py_time:7.3f} s  Python scandir + os.rename loop   (runs: {runs([r['time'] for r in ren])})")
    for label, rs in (("batched mv", mv), ("os.rename", ren)):
        bad = [tally_text(r["tally"]) for r in rs if not tally_ok(r["tally"])]
        if bad:
            out.line(f"   {label} did not sort the tree: {'; '.join(bad)}")
    ratio_mv = q_time / mv_time if mv_time > 0 else float("nan")
    ratio_py = q_time / py_time if py_time > 0 else float("nan")
    out.line(f"   quarrind / batched mv = {ratio_mv:.1f}x;  quarrind / os.rename loop = {ratio_py:.1f}x;"
             f"  quarrind per moved file {q_time / moving * 1e6:.0f} us")
    out.line("   (no existing file-organising program, such as the Debian package \"organize\", is compared here:"
             " installing or running an existing implementation of a program like this one is not allowed"
             " in this project)")
    out.target("within 3x of the batched mv", ratio_mv <= 3, f"{ratio_mv:.1f}x")
    correct = (not errors and len(ours) == REPEATS
               and all(tally_ok(r["tally"]) and r["count"] == moving and not r["cancelled"] for r in ours))
    out.target(f"{moving} files moved, {COUNTS['jpg']} .jpg left, RunFinished count {moving}", correct,
               "; ".join(errors) if errors else "; ".join(f"{r['count']} / {tally_text(r['tally'])}" for r in ours))
    hist_ok = all(r.get("history") and r["history"][0] == moving and r["history"][1] == 0 for r in ours if "error" not in r)
    out.target("history: one ok run per moved file, none failed", hist_ok and not errors,
               "; ".join(f"{r['history'][0]} ok, {r['history'][1]} failed" if r.get("history") else "unreadable"
                         for r in ours if "error" not in r))

    dry_all = [t for r in ours for t in r.get("dry_times", [])]
    out.section(f"2. Dry run of the same rule on the full tree ({len(dry_all)} requests over {REPEATS} daemons, median)")
    out.line(f"   quarrind   {median(dry_all) * 1000:7.1f} ms  DryRun request to Plan answer"
             f"   (min {min(dry_all) * 1000:.1f} ms, max {max(dry_all) * 1000:.1f} ms)" if dry_all else
             "   quarrind   no dry run answered")
    for i, r in enumerate(ours):
        if "dry_times" in r:
            untouched = r["after_dry"][0] == {e: 0 for e in MOVED_EXTS} and r["after_dry"][1] == COUNTS
            out.line(f"              daemon {i + 1}: {r['dry_shape']}, capped {r['dry_capped']},"
                     f" tree {'untouched' if untouched else 'CHANGED: ' + tally_text(r['after_dry'])}")
    dry_ok = all(r.get("dry_capped") and r["dry_shape"].startswith(f"{DRY_RUN_LIMIT} steps for {DRY_RUN_LIMIT} files,"
                                                                    f" {DRY_RUN_LIMIT} into dst")
                 and r["after_dry"][0] == {e: 0 for e in MOVED_EXTS} for r in ours)
    out.target(f"dry run stops at {DRY_RUN_LIMIT} files, says capped, moves nothing", dry_ok,
               "; ".join(r.get("dry_shape", "none") for r in ours))

    out.section("3. For the record: the same manual run on a tree written just before (1 run; files younger"
                " than 10 s are deferred to the retry worker and do not count in RunFinished)")
    if fresh is None:
        out.line("   (left out with --quick)")
    elif "error" in fresh:
        out.line(f"   quarrind   {fresh['error']}")
    else:
        h = fresh.get("history")
        out.line(f"   quarrind   RunFinished after {fresh['time']:.3f} s with count {fresh['count']},"
                 f" {fresh['moved_at_finish']} files moved by then; last move seen {fresh['settled']:.2f} s after"
                 f" the request ({fresh['settled_count']}/{moving} moved); daemon CPU {fresh['cpu']:.2f} s")
        out.line(f"              {tally_text(fresh['tally'])}; "
                 + (f"history {h[0]} ok/{h[1]} failed/{h[2]} files" if h else "history unreadable"))

    out.finish(results)
    return 0


if __name__ == "__main__":
    sys.exit(main())
