"""End-to-end: what keeps a run's way back, when it cannot be kept. Run by
recording_e2e.sh inside a private mount namespace, where $T/disk is a tmpfs
and, in the full mode, the data folder is a small tmpfs of its own.

  recording_e2e.py QUARRIND cut      kill -9 during runs of a two-step rule,
                                     restart; then "undo everything since"
                                     puts every file back home under its own
                                     name, and answers a count only then
  recording_e2e.py QUARRIND journal  a folder where the operation journal
                                     goes: Status says rules are held and why,
                                     nothing moves; once the folder is gone
                                     rules act again by themselves
  recording_e2e.py QUARRIND full     kill -9, fill the data disk, restart: the
                                     daemon answers, Status says the disk is
                                     full, the log advises nothing about
                                     moving the history aside, nothing moves;
                                     once there is room rules act again and
                                     the history is the one from before
  recording_e2e.py QUARRIND restore  a backup put back after a kill: the
                                     backup's history, the killed daemon's
                                     log kept aside and said once
  recording_e2e.py QUARRIND small-blocks
                                     the same on an ext4 of 1 KiB blocks,
                                     after a kill and after a stop: no start
                                     dies, and once there is room every row
                                     is there once
  recording_e2e.py QUARRIND names    a clean stop, then a full data disk with
                                     no room for a new name: the start comes
                                     up held, and acts again once there is
                                     room
  recording_e2e.py QUARRIND small-resume
                                     a rule acting on every file that
                                     arrives; the data disk (1 KiB blocks)
                                     fills, thousands of files arrive while
                                     rules hold, a few MiB are freed: every
                                     file is handled with one row, and the
                                     history's log is a few MB after
"""
import json
import os
import random
import sqlite3
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2elib  # noqa: E402
from e2elib import Daemon, fail, wait_for, daemon_request, send_line  # noqa: E402

T = os.environ["T"]
IN = os.path.join(T, "in")
OUT = os.path.join(T, "disk", "out")
DATA = os.path.join(T, "data", "quarrin")
LOG = os.path.join(T, "daemon.log")
e2elib.logs = [LOG]
CUT_SHORT = "the run was cut short: quarrind ended before its actions were done"




def make_files(names, size):
    block = os.urandom(size)
    for name in names:
        with open(os.path.join(IN, name), "wb") as f:
            f.write(block)


def history():
    r = daemon_request({"type": "GetHistory", "limit": 100000}, timeout=30)
    if r.get("type") != "History":
        fail(f"GetHistory: {r}")
    return r["data"]


def status_line():
    return send_line(json.dumps({"type": "Status"}), timeout=10)


def status():
    r = json.loads(status_line())
    if r.get("type") != "Status":
        fail(f"Status: {r}")
    return r["data"]


def run_now():
    r = daemon_request({"type": "RunRuleNow", "id": "two"})
    if r.get("type") != "RunStarted":
        fail(f"RunRuleNow: {r}")


def where(name):
    """Every place the file of this name is in: home, or moved (renamed or not)."""
    found = []
    if os.path.exists(os.path.join(IN, name)):
        found.append("home")
    for n in (name, "done-" + name):
        if os.path.exists(os.path.join(OUT, n)):
            found.append("out/" + n)
    return found


def cut(q):
    d = Daemon(q, LOG)
    d.start()
    names = []
    for rnd in range(10):
        batch = [f"c{rnd}-{i}.bin" for i in range(40)]
        names += batch
        make_files(batch, 256 << 10)
        run_now()
        time.sleep(random.uniform(0.02, 0.3))
        d.kill()
        d.start()
        for n in batch:
            if len(where(n)) != 1:
                fail(f"round {rnd}: {n} is in {where(n) or 'no place'}")
    rows = history()
    cut_short = [r for r in rows if r.get("error") == CUT_SHORT]
    moved = [n for n in names if where(n) != ["home"]]
    answer = daemon_request({"type": "UndoSince", "since_unix": 0}, timeout=120)
    left = [n for n in names if where(n) != ["home"]]
    if left:
        # Anything not put back is said, never answered with a bare count.
        if answer.get("type") != "Error":
            fail(f"UndoSince answered {answer} while {len(left)} files stayed moved: {left[:5]}")
        fail(f"UndoSince left {len(left)} files moved ({left[:5]}): {answer}")
    if answer != {"type": "Undone", "data": {"count": answer.get("data", {}).get("count", -1)}}:
        fail(f"UndoSince: {answer}")
    leftovers = os.listdir(OUT)
    if leftovers:
        fail(f"left in the destination after the undo: {leftovers[:5]}")
    d.kill()
    print(f"PASS: {len(moved)} of {len(names)} files moved over 10 kills, {len(cut_short)} runs cut short; "
          f"all put back ({answer['data']['count']} runs undone)")


def held_for(what):
    s = status()
    return s.get("held") and what in s["held"]


def journal(q):
    path = os.path.join(DATA, "operations.journal")
    os.mkdir(path)
    d = Daemon(q, LOG)
    d.start()
    wait_for(10, lambda: held_for("operation journal"), "Status to say rules are held for the journal")
    print("held:", status()["held"])
    make_files(["j.bin"], 4096)
    run_now()
    time.sleep(0.5)
    if where("j.bin") != ["home"]:
        fail(f"a file moved while the journal could not be written: {where('j.bin')}")
    os.rmdir(path)
    wait_for(30, lambda: not status().get("held"), "rules to act again once the journal can be written")
    line = status_line()
    if '"held"' in line:
        fail(f"Status carries held while rules act: {line}")
    if not os.path.isfile(path):
        fail("the journal was not opened once it could be")
    run_now()
    wait_for(30, lambda: where("j.bin") == ["out/done-j.bin"], "the file to be handled")
    d.kill()
    print("PASS: held while the journal could not be opened; acted again by itself")


def fill(path):
    """Writes zeros until the disk is full."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
    try:
        for size in (64 << 10, 512):
            try:
                while True:
                    os.write(fd, b"\0" * size)
            except OSError:
                pass
    finally:
        os.close(fd)


def fill_names(folder):
    """Makes empty files until the disk has no room for another name; gives
    their paths."""
    made = []
    try:
        while True:
            path = os.path.join(folder, f"name-filler-{len(made)}")
            os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600))
            made.append(path)
    except OSError:
        pass
    return made


def stop(d):
    r = subprocess.run([d.q, "stop"], capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        fail(f"quarrind stop: status {r.returncode}: {r.stdout} {r.stderr}")
    if d.proc.wait(timeout=60) != 0:
        fail(f"the daemon ended with status {d.proc.returncode} after a stop")


def restart_full(d, label, end=None, names=False):
    """Ends the daemon (a kill unless told), fills its disk (with NAMES, up to
    the last name its folder takes too) and starts it again: it answers,
    says the disk is full, and moves nothing; once there is room it acts
    again."""
    (end or Daemon.kill)(d)
    filler = os.path.join(DATA, "filler")
    fill(filler)
    name_fillers = fill_names(DATA) if names else []
    if names:
        for left in ("history.sqlite-wal", "history.sqlite-shm"):
            if os.path.exists(os.path.join(DATA, left)):
                fail(f"{label}: {left} is left, and the start would make no new name")
        print(f"{label}: {len(name_fillers)} names took the last room for one")
    with open(LOG) as f:
        log_start = len(f.read())
    d.start()
    wait_for(10, lambda: held_for("full"), f"{label}: Status to say the disk is full")
    print(f"{label}: held: {status()['held']}")
    with open(LOG, errors="replace") as f:
        said = f.read()[log_start:]
    for line in said.splitlines():
        if "full" in line:
            print(line)
    if "move it aside" in said:
        fail(f"{label}: a full disk was taken for a damaged history: " + said[-2000:])
    late = f"late-{label}.bin"
    make_files([late], 4096)
    run_now()
    time.sleep(0.5)
    if where(late) != ["home"]:
        fail(f"{label}: a file moved while the disk was full: {where(late)}")
    os.unlink(filler)
    for path in name_fillers:
        os.unlink(path)
    wait_for(30, lambda: not status().get("held"), f"{label}: rules to act again once there is room")
    run_now()
    wait_for(30, lambda: where(late) == ["out/done-" + late], f"{label}: the late file to be handled")


def full(q):
    d = Daemon(q, LOG)
    d.start()
    first = [f"f{i}.bin" for i in range(20)]
    make_files(first, 4096)
    run_now()
    wait_for(30, lambda: all(where(n) == ["out/done-" + n] for n in first), "the first files to be handled")
    wait_for(30, lambda: sum(1 for r in history() if r["records"]) == len(first), "their rows")
    before = len(history())
    # The history as the killed process left it.
    restart_full(d, "after a kill")
    # The same with a history another program wrote to meanwhile: setting
    # it up at the start has to write too.
    d.kill()
    db = sqlite3.connect(os.path.join(DATA, "history.sqlite"))
    db.execute("INSERT INTO runs (run_id, rule_id, rule_name, file, at_unix, status, records) "
               "VALUES ('elsewhere', 'x', 'X', '/x', 1, 'ok', '[]')")
    db.commit()
    db.close()
    d.start()
    restart_full(d, "after a write elsewhere")
    after = len(history())
    if after < before + 2:
        fail(f"the history lost rows: {before} before, {after} after")
    d.kill()
    print(f"PASS: started twice on a full disk, held, acted again with its {after} rows")


def rows_per_file():
    rows = {}
    for r in history():
        rows[r["file"]] = rows.get(r["file"], 0) + 1
    return rows


def small_blocks(q):
    """On 1 KiB blocks SQLite's index of the write-ahead log, grown one byte
    per 4 KiB page, is full of holes that a full disk cannot fill: each
    start after a kill, and after a stop, must still come up held."""
    d = Daemon(q, LOG)
    d.start()
    first = [f"s{i}.bin" for i in range(20)]
    make_files(first, 4096)
    run_now()
    wait_for(60, lambda: all(where(n) == ["out/done-" + n] for n in first), "the first files to be handled")
    wait_for(60, lambda: sum(1 for r in history() if r["records"]) == len(first), "their rows")
    restart_full(d, "after a kill")
    restart_full(d, "after a stop", end=stop, names=True)
    restart_full(d, "after a second kill")
    # Every file handled has its one row, and the history holds nothing twice.
    rows = rows_per_file()
    files = first + ["late-after a kill.bin", "late-after a stop.bin", "late-after a second kill.bin"]
    for n in files:
        if rows.get(os.path.join(IN, n)) != 1:
            fail(f"{n} has {rows.get(os.path.join(IN, n), 0)} rows: {rows}")
    stop(d)
    print(f"PASS: three starts on a full disk of 1 KiB blocks came up held; the {len(files)} files "
          "have one row each")


def names(q):
    """A clean stop removes the history's log and index; a start on a full
    disk whose data folder has no room for a new name cannot make them
    again, and must come up held as on any full disk, not exit."""
    d = Daemon(q, LOG)
    d.start()
    first = [f"n{i}.bin" for i in range(5)]
    make_files(first, 4096)
    run_now()
    wait_for(30, lambda: all(where(n) == ["out/done-" + n] for n in first), "the first files to be handled")
    restart_full(d, "after a stop", end=stop, names=True)
    rows = rows_per_file()
    for n in first + ["late-after a stop.bin"]:
        if rows.get(os.path.join(IN, n)) != 1:
            fail(f"{n} has {rows.get(os.path.join(IN, n), 0)} rows: {rows}")
    stop(d)
    print("PASS: a start with no room for a new name came up held, and acted again once there was room")


def small_resume(q):
    """After a hold for want of room, rules act again in steps the freed room
    takes: not every waiting file at once, which fills the disk again and
    holds before their rows are written, over and over."""
    d = Daemon(q, LOG)
    d.start()
    first = [f"s{i}.bin" for i in range(20)]
    make_files(first, 512)
    wait_for(60, lambda: all(where(n) == ["out/done-" + n] for n in first), "the first files to be handled")
    filler = os.path.join(DATA, "filler")
    fill(filler)
    names = [f"r{i:05}.bin" for i in range(4000)]
    make_files(names, 512)
    wait_for(60, lambda: held_for("full"), "rules to hold on the full disk")
    print(f"held: {status()['held']}")
    # Some runs may have gone through on the room the log had; the rest wait.
    wait_for(120, lambda: all(len(where(n)) == 1 for n in names), "every file to be in one place")
    waiting = sum(1 for n in names if where(n) == ["home"])
    print(f"{waiting} of {len(names)} files wait")
    os.truncate(filler, max(0, os.path.getsize(filler) - (10 << 20)))
    log_wait = os.path.join(DATA, "history.sqlite-wal")

    def all_handled():
        return all(where(n) == ["out/done-" + n] for n in names)

    end = time.monotonic() + 600
    while time.monotonic() < end and not all_handled():
        time.sleep(1)
    if not all_handled():
        left = [n for n in names if where(n) != ["out/done-" + n]]
        fail(f"{len(left)} files still wait after the room was freed ({left[:3]}); "
             f"held: {status().get('held')}")
    rows = rows_per_file()
    for n in first + names:
        if rows.get(os.path.join(IN, n)) != 1:
            fail(f"{n} has {rows.get(os.path.join(IN, n), 0)} rows")
    wait_for(60, lambda: not status().get("held"), "rules to act again")
    size = os.path.getsize(log_wait) if os.path.exists(log_wait) else 0
    if size > 6 << 20:
        fail(f"the history's log is {size} bytes after the burst")
    stop(d)
    print(f"PASS: {waiting} files waited on the full disk; once 10 MiB were freed every one was handled with one "
          f"row; the log was {size} bytes after")


def restore(q):
    """A backup of the history taken after a clean stop, put back (as `cp`
    does, over the file) into a data folder whose last daemon was killed:
    the start gives the backup's history, and the log the killed daemon left
    is kept aside, said once in the log, never applied."""
    db = os.path.join(DATA, "history.sqlite")
    d = Daemon(q, LOG)
    d.start()
    first = [f"b{i}.bin" for i in range(6)]
    make_files(first, 4096)
    run_now()
    wait_for(30, lambda: len(history()) == len(first), "the first rows")
    stop(d)
    for left in ("history.sqlite-wal", "history.sqlite-shm"):
        if os.path.exists(os.path.join(DATA, left)):
            fail(f"a clean stop left {left} beside the history")
    with open(db, "rb") as f:
        backup = f.read()
    d.start()
    later = [f"l{i}.bin" for i in range(40)]
    make_files(later, 4096)
    run_now()
    wait_for(30, lambda: len(history()) == len(first) + len(later), "the later rows")
    d.kill()
    if not os.path.exists(db + "-wal"):
        fail("the killed daemon left no log to test with")
    with open(db, "r+b") as f:
        f.truncate(0)
        f.write(backup)
    with open(LOG) as f:
        log_start = len(f.read())
    d.start()
    files = sorted(os.path.basename(r["file"]) for r in history())
    if files != sorted(first):
        fail(f"the history after putting the backup back: {len(files)} rows, {files[:8]}")
    kept = [n for n in os.listdir(DATA) if n.startswith("history.sqlite-wal.orphaned-")]
    if len(kept) != 1:
        fail(f"the killed daemon's log was not kept aside: {sorted(os.listdir(DATA))}")
    with open(LOG, errors="replace") as f:
        said = [line for line in f.read()[log_start:].splitlines() if kept[0] in line]
    if len(said) != 1:
        fail(f"the log set aside is said {len(said)} times: {said}")
    print(said[0])
    d.kill()
    print(f"PASS: the backup's {len(first)} runs came back; the killed daemon's log was kept as {kept[0]}")


def main():
    q, what = sys.argv[1], sys.argv[2]
    {"cut": cut, "journal": journal, "full": full, "small-blocks": small_blocks,
     "small-resume": small_resume, "restore": restore, "names": names}[what](q)


if __name__ == "__main__":
    main()
