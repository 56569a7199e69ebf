"""End-to-end: quarrind killed at random moments of moves and undos across
two file systems, and stopped by a termination signal during a large move.
Run by crash_e2e.sh inside a private mount namespace, where $T/disk is a
tmpfs and $T/in is on the disk $T is on.

  crash_e2e.py QUARRIND kills ROUNDS     kill -9 during cross-device move
                                         runs and undos, restart, check
  crash_e2e.py QUARRIND term             SIGTERM during a large move
  crash_e2e.py QUARRIND bulk ROUNDS      kill -9 during a run over 10,000
                                         files (history rows committed in
                                         groups), restart, check
  crash_e2e.py QUARRIND burst ROUNDS     kill -9 while a burst of files
                                         arriving in a watched folder is
                                         handled; after the restart every
                                         file is handled once, and files
                                         there before the start are not
  crash_e2e.py QUARRIND twice            files a killed process left
                                         owed, and two more ends (kill -9,
                                         SIGTERM) before they had their
                                         turn: the next start handles each
                                         once; a rule made in the killed
                                         session gets only what came after
  crash_e2e.py QUARRIND copies ROUNDS    kill -9 while a copy rule copies a
                                         burst: after the restart every
                                         file has one copy and one row

After every restart: each file is in exactly one place, no temporary copy
is left, every file that moved has exactly one history row that moves it
back, and every run marked undone has its file back.
"""
import json
import os
import random
import signal
import sqlite3
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2elib  # noqa: E402
from e2elib import Daemon, fail, wait_for, daemon_request  # noqa: E402

T = os.environ["T"]
IN = os.path.join(T, "in")
OUT = os.path.join(T, "disk", "out")
LOG = os.path.join(T, "daemon.log")
e2elib.logs = [LOG]




def temporaries():
    found = []
    for d in (IN, OUT):
        if os.path.isdir(d):
            found += [n for n in os.listdir(d) if ".quarrin-part-" in n]
    return found


def history():
    r = daemon_request({"type": "GetHistory", "limit": 100000}, timeout=30)
    if r.get("type") != "History":
        fail(f"GetHistory: {r}")
    return r["data"]


def moves_back(op):
    """The (from, to) pairs of the Move operations in one undo operation."""
    if op.get("type") == "Move":
        return [(op["from"], op["to"])]
    if op.get("type") == "Batch":
        return [p for inner in op.get("ops", []) for p in moves_back(inner)]
    return []


def check(names, label):
    """The invariants over one round's files, with the daemon answering."""
    tmp = temporaries()
    if tmp:
        fail(f"{label}: temporaries left: {tmp}")
    rows = history()
    for name in names:
        src, dst = os.path.join(IN, name), os.path.join(OUT, name)
        here, there = os.path.exists(src), os.path.exists(dst)
        if here == there:
            fail(f"{label}: {name} is in {'both places' if here else 'neither place'}")
        # Rows not undone that would move this file back from OUT.
        live = [r for r in rows if not r["undone"]
                and any(f == dst for rec in r["records"] for f, _ in moves_back(rec["undo"]))]
        if there and len(live) != 1:
            fail(f"{label}: {name} moved, with {len(live)} history rows that move it back: {live}")
        if here and live:
            fail(f"{label}: {name} is home, yet a row not undone would move it: {live}")
    # Every run marked undone has its files back home.
    for r in rows:
        if r["undone"]:
            for rec in r["records"]:
                for f, to in moves_back(rec["undo"]):
                    if os.path.exists(f) and not os.path.exists(to):
                        fail(f"{label}: run {r['run_id']} is marked undone but {f} was not put back")


def make_files(names, size):
    block = os.urandom(1 << 16)
    for name in names:
        with open(os.path.join(IN, name), "wb") as f:
            for _ in range(size // len(block)):
                f.write(block)


def send_no_wait(req):
    """Sends a request and leaves: the daemon is killed before it answers."""
    s = e2elib.connect(5)
    s.sendall((json.dumps(req) + "\n").encode())
    return s


def kills(q, rounds):
    d = Daemon(q, LOG)
    d.start()
    files, size = 6, 4 << 20
    for rnd in range(rounds):
        undo_round = rnd % 2 == 1
        names = [f"r{rnd}-{i}.bin" for i in range(files)]
        make_files(names, size)
        run = daemon_request({"type": "RunRuleNow", "id": "move"})
        if run.get("type") != "RunStarted" and "run_id" not in json.dumps(run):
            fail(f"RunRuleNow: {run}")
        if undo_round:
            # Every file moved and recorded, then undone and killed mid-way.
            wait_for(60, lambda: sum(1 for r in history() if r["file"].startswith(IN + f"/r{rnd}-")
                                     and r["records"]) == files, "the run to be recorded")
            batch = [r for r in history() if r["file"].startswith(IN + f"/r{rnd}-")][0]["batch_id"]
            conn = send_no_wait({"type": "UndoBatch", "batch_id": batch})
            time.sleep(random.uniform(0.0, 0.25))
        else:
            time.sleep(random.uniform(0.0, 0.35))
            conn = None
        d.kill()
        if conn:
            conn.close()
        d.start()
        check(names, f"round {rnd} ({'undo' if undo_round else 'move'})")
        if undo_round:
            # What the kill cut short can be undone again, to the end.
            r = daemon_request({"type": "UndoBatch", "batch_id": batch}, timeout=60)
            left = [n for n in names if os.path.exists(os.path.join(OUT, n))]
            if left:
                fail(f"round {rnd}: after the retried undo ({r}) still moved: {left}")
            check(names, f"round {rnd} after the retried undo")
        for n in names:
            for p in (os.path.join(IN, n), os.path.join(OUT, n)):
                if os.path.exists(p):
                    os.unlink(p)
    d.kill()
    log = open(LOG, errors="replace").read()
    settled = {what: log.count(what) for what in (
        "left half-done: finished", "left half-done: not done", "process left unrecorded", "process cut short", "cut short; it can be",
        "cut short after its files were back")}
    print(f"PASS: {rounds} rounds; settled at start: {settled}")


def term(q):
    d = Daemon(q, LOG)
    d.start()
    name = "big.bin"
    make_files([name], 384 << 20)
    daemon_request({"type": "RunRuleNow", "id": "move"})
    # Signalled while the copy is under way (its temporary is there).
    wait_for(60, lambda: temporaries(), "the copy to begin", step=0.002)
    d.proc.send_signal(signal.SIGTERM)
    try:
        d.proc.wait(timeout=20)
    except subprocess.TimeoutExpired:
        fail("the daemon did not end within 20 s of SIGTERM")
    tmp = temporaries()
    if tmp:
        fail(f"temporaries left after SIGTERM: {tmp}")
    here, there = os.path.exists(os.path.join(IN, name)), os.path.exists(os.path.join(OUT, name))
    if here == there:
        fail(f"after SIGTERM the file is in {'both places' if here else 'neither place'}")
    log = open(LOG, errors="replace").read()
    if "termination signal" not in log:
        fail("the daemon did not say it was ending on the signal")
    d.start()
    check([name], "after SIGTERM")
    d.kill()
    for line in log.splitlines():
        if "signal" in line or name in line or "shutting down" in line:
            print(line)
    print(f"PASS: SIGTERM ({'moved' if there else 'left in place'})")


def bulk(q, rounds, files=10000):
    """Rows wait in the history writer and are committed many at a time:
    a kill while many wait loses none of them."""
    src_dir, dst_dir = os.path.join(T, "bulk"), os.path.join(T, "bulk-out")
    d = Daemon(q, LOG)
    d.start()
    for rnd in range(rounds):
        names = [f"b{rnd}-{i}.txt" for i in range(files)]
        for n in names:
            with open(os.path.join(src_dir, n), "w") as f:
                f.write(n)
        daemon_request({"type": "RunRuleNow", "id": "bulk"})
        # Killed once some files have moved, while the run goes on.
        at = random.randint(200, files // 2)
        wait_for(120, lambda: len(os.listdir(dst_dir)) >= at, "files to move", step=0.01)
        d.kill()
        d.start()
        # Straight from the database: the answer to GetHistory would be
        # larger than a frame.
        db = sqlite3.connect(os.path.join(T, "data", "quarrin", "history.sqlite"))
        live = {}
        for records, undone in db.execute("SELECT records, undone FROM runs"):
            if undone:
                continue
            for rec in json.loads(records or "[]"):
                for f, _ in moves_back(rec.get("undo", {})):
                    live[f] = live.get(f, 0) + 1
        db.close()
        moved = 0
        for n in names:
            here = os.path.exists(os.path.join(src_dir, n))
            there = os.path.exists(os.path.join(dst_dir, n))
            if here == there:
                fail(f"bulk round {rnd}: {n} is in {'both places' if here else 'neither place'}")
            rows = live.get(os.path.join(dst_dir, n), 0)
            if there and rows != 1:
                fail(f"bulk round {rnd}: {n} moved, with {rows} history rows that move it back")
            moved += there
        print(f"bulk round {rnd}: killed after {moved} of {files} files moved; each has its row")
        for n in names:
            for p in (os.path.join(src_dir, n), os.path.join(dst_dir, n)):
                if os.path.exists(p):
                    os.unlink(p)
    d.kill()
    print(f"PASS: {rounds} bulk rounds")


def burst(q, rounds, files=5000):
    """Files that arrived while the killed process ran and that it had not
    handled yet are handled after the restart, each once; files that were
    in the folder before that process started are left alone."""
    src_dir, dst_dir = os.path.join(T, "burst"), os.path.join(T, "burst-out")
    db_path = os.path.join(T, "data", "quarrin", "history.sqlite")
    # There before any process watched: no event ever brings them in.
    old = [f"old-{i}.txt" for i in range(5)]
    for n in old:
        with open(os.path.join(src_dir, n), "w") as f:
            f.write(n)
    time.sleep(0.1)  # their change times lie well before the start
    d = Daemon(q, LOG)
    d.start()
    waited_any = False
    for rnd in range(rounds):
        names = [f"n{rnd}-{i}.txt" for i in range(files)]
        for n in names:
            with open(os.path.join(src_dir, n), "w") as f:
                f.write(n)
        wait_for(120, lambda: sum(os.path.exists(os.path.join(dst_dir, n)) for n in names[:200]) >= 20,
                 "the burst to be handled", step=0.005)
        d.kill()
        waiting = sum(os.path.exists(os.path.join(src_dir, n)) for n in names)
        waited_any = waited_any or waiting > 0
        d.start()
        wait_for(120, lambda: not any(os.path.exists(os.path.join(src_dir, n)) for n in names),
                 "the files the kill left waiting to be handled")
        # Rows are committed in groups a moment after their moves.
        def rows_per_file():
            db = sqlite3.connect(db_path)
            live = {}
            for (records,) in db.execute("SELECT records FROM runs"):
                for rec in json.loads(records or "[]"):
                    for f, _ in moves_back(rec.get("undo", {})):
                        live[f] = live.get(f, 0) + 1
            db.close()
            return live
        def all_have_rows():
            live = rows_per_file()
            return all(live.get(os.path.join(dst_dir, n)) for n in names)
        wait_for(60, all_have_rows, "every handled file's history row")
        live = rows_per_file()
        for n in names:
            rows = live.get(os.path.join(dst_dir, n), 0)
            if not os.path.exists(os.path.join(dst_dir, n)) or rows != 1:
                fail(f"burst round {rnd}: {n} handled with {rows} history rows")
        for n in old:
            if not os.path.exists(os.path.join(src_dir, n)) or live.get(os.path.join(dst_dir, n)):
                fail(f"burst round {rnd}: {n}, there before the start, was handled")
        # A file handled twice would have left a renamed second copy.
        name_set = set(names)
        extra = [n for n in os.listdir(dst_dir) if n not in name_set]
        if extra:
            fail(f"burst round {rnd}: unexpected files in the destination: {extra[:5]}")
        print(f"burst round {rnd}: killed with {waiting} of {files} files waiting; after the restart each was "
              "handled once")
        for n in names:
            os.unlink(os.path.join(dst_dir, n))
    d.kill()
    if not waited_any:
        fail("no kill left a file waiting: the burst was handled before it")
    print(f"PASS: {rounds} burst rounds")


def rows_by_file(db_path):
    """History rows per file the run was on (straight from the database)."""
    db = sqlite3.connect(db_path)
    rows = {}
    for file, status in db.execute("SELECT file, status FROM runs WHERE simulated = 0"):
        rows.setdefault(file, []).append(status)
    db.close()
    return rows


def twice(q):
    """Files that arrived while a killed process ran stay owed their turn
    across any number of ends before they get it. Here they cannot have it
    (their writers keep them open) until after a kill and a SIGTERM."""
    src, dst = os.path.join(T, "owed"), os.path.join(T, "owed-out")
    late, late_out = os.path.join(T, "late"), os.path.join(T, "late-out")
    db_path = os.path.join(T, "data", "quarrin", "history.sqlite")
    old = [f"old-{i}.txt" for i in range(3)]
    for n in old:
        with open(os.path.join(src, n), "w") as f:
            f.write(n)
    time.sleep(0.1)
    d = Daemon(q, LOG)
    d.start()
    names = [f"w{i}.txt" for i in range(200)]
    writers = []
    for n in names:
        f = open(os.path.join(src, n), "w")
        f.write(n)
        f.flush()
        writers.append(f)
    # Files that came before a rule made in this session, and one after.
    before = [f"before-{i}.txt" for i in range(5)]
    for n in before:
        with open(os.path.join(late, n), "w") as f:
            f.write(n)
    time.sleep(0.05)
    rule = {"id": "late", "name": "Late", "enabled": True,
            "watch": {"folders": [late], "recursive": False},
            "triggers": ["Created"], "condition": {"type": "Always"},
            "actions": [{"type": "Place", "folder": late_out}]}
    r = daemon_request({"type": "CreateRule", "rule": rule})
    if r.get("type") != "Ok":
        fail(f"CreateRule: {r}")
    after = open(os.path.join(late, "after.txt"), "w")
    after.write("after")
    after.flush()
    writers.append(after)
    time.sleep(1.0)
    d.kill()
    for end in ("kill", "SIGTERM"):
        d.start()
        time.sleep(1.0)
        if end == "kill":
            d.kill()
        else:
            d.proc.send_signal(signal.SIGTERM)
            try:
                d.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                fail("the daemon did not end within 20 s of SIGTERM")
        left = sum(os.path.exists(os.path.join(src, n)) for n in names)
        print(f"ended by {end} with {left} of {len(names)} owed files still waiting")
    for f in writers:
        f.close()
    d.start()
    wait_for(60, lambda: not any(os.path.exists(os.path.join(src, n)) for n in names)
             and os.path.exists(os.path.join(late_out, "after.txt")),
             "the files owed since the first kill to be handled")
    wait_for(60, lambda: all(rows_by_file(db_path).get(os.path.join(src, n)) for n in names),
             "their history rows")
    rows = rows_by_file(db_path)
    for n in names:
        if not os.path.exists(os.path.join(dst, n)) or rows.get(os.path.join(src, n)) != ["ok"]:
            fail(f"{n}: handled with rows {rows.get(os.path.join(src, n))}")
    for n in old:
        if not os.path.exists(os.path.join(src, n)) or rows.get(os.path.join(src, n)):
            fail(f"{n}, there before the first start, was handled")
    for n in before:
        if not os.path.exists(os.path.join(late, n)) or rows.get(os.path.join(late, n)):
            fail(f"{n}, there before its rule was made, was handled by it")
    extra = [n for n in os.listdir(dst) if n not in set(names)]
    if extra:
        fail(f"unexpected files in the destination: {extra[:5]}")
    d.kill()
    print("PASS: owed files handled once after two more ends; a new rule took only what came after it")


def copies(q, rounds, files=1000):
    """A copy rule killed while it copies a burst: after the restart each
    file has one copy and one row, never a second copy ("x (1).dat")."""
    src, dst = os.path.join(T, "copy"), os.path.join(T, "copy-out")
    db_path = os.path.join(T, "data", "quarrin", "history.sqlite")
    d = Daemon(q, LOG)
    d.start()
    block = os.urandom(16 << 10)
    for rnd in range(rounds):
        names = [f"c{rnd}-{i}.dat" for i in range(files)]
        for n in names:
            with open(os.path.join(src, n), "wb") as f:
                f.write(block)
        at = random.randint(50, files // 2)
        wait_for(120, lambda: len(os.listdir(dst)) >= at, "copies to be made", step=0.005)
        d.kill()
        d.start()
        wait_for(120, lambda: all(os.path.exists(os.path.join(dst, n)) for n in names), "every file's copy")
        wait_for(60, lambda: all(rows_by_file(db_path).get(os.path.join(src, n)) for n in names),
                 "every copy's history row")
        time.sleep(0.5)  # a second copy, were one coming, would be under way
        rows = rows_by_file(db_path)
        for n in names:
            if rows.get(os.path.join(src, n)) != ["ok"]:
                fail(f"copies round {rnd}: {n} copied with rows {rows.get(os.path.join(src, n))}")
        name_set = set(names)
        extra = [n for n in os.listdir(dst) if n not in name_set]
        if extra:
            fail(f"copies round {rnd}: files copied twice: {extra[:5]}")
        print(f"copies round {rnd}: killed after {at}+ copies; after the restart each file has one copy and one row")
        for n in names:
            os.unlink(os.path.join(src, n))
            os.unlink(os.path.join(dst, n))
    d.kill()
    print(f"PASS: {rounds} copy rounds")


def main():
    q, what = sys.argv[1], sys.argv[2]
    if what == "kills":
        kills(q, int(sys.argv[3]))
    elif what == "bulk":
        bulk(q, int(sys.argv[3]))
    elif what == "burst":
        burst(q, int(sys.argv[3]))
    elif what == "twice":
        twice(q)
    elif what == "copies":
        copies(q, int(sys.argv[3]))
    else:
        term(q)


if __name__ == "__main__":
    main()
