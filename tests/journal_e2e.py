"""End-to-end: the operation journal across kills. Run by journal_e2e.sh
inside a private network namespace.

  journal_e2e.py QUARRIND putback  kill -9 while a burst is moved; the
                                   journal moved aside and a folder put in
                                   its place; a start held, a restart still
                                   held; the folder and the journal swapped
                                   back in one rename: every moved file then
                                   has one row, and an undo of everything
                                   puts every file back
  journal_e2e.py QUARRIND owed     a file its writer holds open (it never
                                   settles) and a thousand others, all
                                   handled; once the journal names only the
                                   held file as owed, kill -9: the next start
                                   takes in again that one file alone
  journal_e2e.py QUARRIND trickle  files arriving steadily, one every 50 ms:
                                   the journal's note of what is owed keeps
                                   up with them (never a moment with nothing
                                   unfinished); kill -9 while they still
                                   come, once the note owes only from after
                                   the first hundred: the next start takes
                                   in again no more than the note owes,
                                   each once
  journal_e2e.py QUARRIND pause    kill -9 while a burst is moved; the
                                   journal moved aside and a folder put in
                                   its place; a start held; the folder
                                   removed: rules act on a fresh journal
                                   while files keep arriving, and a few
                                   seconds later the old journal is moved
                                   back over it (a person's pace): every
                                   file then has one row, every moved file
                                   a row, and rules act again afterwards
  journal_e2e.py QUARRIND quiet    as pause, but the arrivals end and are
                                   all filed before the journal is moved
                                   back: the idle engine notices it by
                                   itself, and every row comes without a
                                   restart
"""
import ctypes
import json
import os
import random
import signal
import sqlite3
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2elib  # noqa: E402
from e2elib import Daemon, fail, wait_for, daemon_request, send_line  # noqa: E402

T = os.environ["T"]
IN, OUT, STAGE = os.path.join(T, "in"), os.path.join(T, "out"), os.path.join(T, "stage")
OWED, OWED_OUT = os.path.join(T, "owed"), os.path.join(T, "owed-out")
DATA = os.path.join(T, "data", "quarrin")
JOURNAL = os.path.join(DATA, "operations.journal")
DB = os.path.join(DATA, "history.sqlite")
LOG = os.path.join(T, "daemon.log")
e2elib.logs = [LOG]
RENAME_EXCHANGE = 2


def exchange(a, b):
    """Swaps two paths in one rename: nothing ever stands at either empty."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.renameat2.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint]
    at_fdcwd = -100
    if libc.renameat2(at_fdcwd, a.encode(), at_fdcwd, b.encode(), RENAME_EXCHANGE) != 0:
        err = ctypes.get_errno()
        fail(f"renameat2 {a} <-> {b}: {os.strerror(err)}")


def rows_by_file():
    """History rows per file, straight from the database (one read per look)."""
    db = sqlite3.connect(DB)
    try:
        rows = {}
        for file, status, undone in db.execute("SELECT file, status, undone FROM runs WHERE simulated = 0"):
            rows.setdefault(file, []).append((status, undone))
        return rows
    finally:
        db.close()


def status():
    r = json.loads(send_line(json.dumps({"type": "Status"}), timeout=10))
    if r.get("type") != "Status":
        fail(f"Status: {r}")
    return r["data"]


def held_for_journal():
    held = status().get("held")
    return held and "operation journal" in held


def burst(names):
    for n in names:
        with open(os.path.join(STAGE, n), "w") as f:
            f.write(n)
    for n in names:
        os.rename(os.path.join(STAGE, n), os.path.join(IN, n))


def killed_mid_burst(d, names, rnd):
    """Starts the daemon, brings `names` in at once and kills it while it
    moves them: whether a move was left without its row."""
    d.start()
    burst(names)
    wait_for(120, lambda: sum(1 for n in names[:300] if os.path.exists(os.path.join(OUT, n))) >= 20,
             "the burst to be under way", step=0.005)
    d.kill()
    moved = [n for n in names if os.path.exists(os.path.join(OUT, n))]
    rows = rows_by_file()
    unrecorded = [n for n in moved if os.path.join(IN, n) not in rows]
    print(f"round {rnd}: killed with {len(moved)} moved, {len(unrecorded)} of them without a row yet")
    return bool(unrecorded)


def putback(d, rounds=3, files=2000):
    bit = 0
    for rnd in range(rounds):
        names = [f"p{rnd}-{i:05}.dat" for i in range(files)]
        bit += 1 if killed_mid_burst(d, names, rnd) else 0

        aside = JOURNAL + ".aside"
        os.rename(JOURNAL, aside)
        os.mkdir(JOURNAL)
        d.start()
        wait_for(30, held_for_journal, "the start to hold for the journal")
        d.kill()
        d.start()
        wait_for(30, held_for_journal, "the restart to hold for the journal")
        # Put back: the journal where the folder was, the folder where the
        # journal was, at once.
        exchange(aside, JOURNAL)
        os.rmdir(aside)
        wait_for(60, lambda: not status().get("held"), "rules to act again once the journal is back")
        wait_for(180, lambda: not any(os.path.exists(os.path.join(IN, n)) for n in names),
                 "every file of the burst to be moved")
        wait_for(120, lambda: all(os.path.join(IN, n) in r for r in [rows_by_file()] for n in names),
                 "every moved file's row")
        rows = rows_by_file()
        for n in names:
            if len(rows.get(os.path.join(IN, n), [])) != 1:
                fail(f"round {rnd}: {n} has the rows {rows.get(os.path.join(IN, n))}")
            if not os.path.exists(os.path.join(OUT, n)):
                fail(f"round {rnd}: {n} is not where it was moved")
        answer = daemon_request({"type": "UndoSince", "since_unix": 0}, timeout=300)
        if answer.get("type") != "Undone":
            fail(f"round {rnd}: UndoSince: {answer}")
        back = [n for n in names if os.path.exists(os.path.join(IN, n))]
        if len(back) != len(names):
            left = [n for n in names if n not in set(back)]
            fail(f"round {rnd}: {len(left)} files were not put back: {left[:5]}")
        d.kill()
        # The next round starts from an empty folder.
        for n in names:
            os.unlink(os.path.join(IN, n))
    if not bit:
        fail(f"no kill in {rounds} rounds left a moved file without its row: the test saw nothing")
    print(f"PASS: {rounds} journals put back while held; every move got its row once and was undone "
          f"({bit} rounds with rows only the journal held)")


def last_owed_note():
    """The last note of what is owed in the journal: (since, [paths]), or
    None. Read as the engine writes it: a head of 12 bytes, then records
    each a 4-byte length and a body whose first byte is its kind."""
    import struct
    try:
        with open(JOURNAL, "rb") as f:
            data = f.read()
    except OSError:
        return None
    at, note = 12, None
    while at + 4 <= len(data):
        (n,) = struct.unpack_from("<I", data, at)
        body = data[at + 4:at + 4 + n]
        at += 4 + n
        if len(body) != n:
            break
        if body[:1] == b"\x0c":
            since, count = struct.unpack_from("<QQ", body, 1)
            paths, pos = [], 17
            for _ in range(count):
                (k,) = struct.unpack_from("<I", body, pos)
                paths.append(body[pos + 4:pos + 4 + k].decode(errors="replace"))
                pos += 4 + k + 8
            note = (since, paths)
    return note


def owed(d, files=1000):
    others = [f"other-{i:04}.dat" for i in range(files)]
    d.start()
    held = open(os.path.join(OWED, "held.txt"), "w")
    try:
        held.write("never done")
        held.flush()
        for n in others:
            with open(os.path.join(OWED, n), "w") as f:
                f.write(n)
        wait_for(180, lambda: all(os.path.exists(os.path.join(OWED_OUT, n)) for n in others),
                 "the copies of the others")
        wait_for(120, lambda: all(r.get(os.path.join(OWED, n)) for r in [rows_by_file()] for n in others),
                 "their history rows")

        # The journal keeps what is owed while the engine runs: it comes to
        # name the held file alone, owing besides only what changed after
        # every other file last did.
        last_change = max(os.lstat(os.path.join(OWED, n)).st_ctime_ns for n in others)

        def owes_only_the_held():
            note = last_owed_note()
            return note and note[1] == [os.path.join(OWED, "held.txt")] and note[0] > last_change
        wait_for(120, owes_only_the_held, "the journal to name only the held file as owed")
        d.kill()
        offset = d.log_size()
        d.start()
        again = d.taken_again(offset, "the start after the kill to take in again what is owed")
        print(f"after the kill: {again} files taken in again")
        if again != 1:
            fail(f"the start after the kill took in {again} files again; only the held one is still owed")
    finally:
        held.close()
    wait_for(120, lambda: os.path.exists(os.path.join(OWED_OUT, "held.txt")), "the held file once its writer let go")
    # Its row is committed after the copy lands: looked for until it is.
    wait_for(60, lambda: rows_by_file().get(os.path.join(OWED, "held.txt")), "the held file's row")
    rows = rows_by_file()
    for n in others + ["held.txt"]:
        if [s for s, _ in rows.get(os.path.join(OWED, n), [])] != ["ok"]:
            fail(f"{n} has the rows {rows.get(os.path.join(OWED, n))}")
    d.kill()
    print("PASS: a start after a kill took in only the file still owed")


def trickle(d, every=0.05, lead=100):
    d.start()
    names, stop = [], threading.Event()

    def arrive():
        i = 0
        while not stop.is_set():
            n = f"t-{i:05}.dat"
            with open(os.path.join(STAGE, n), "w") as f:
                f.write(n)
            os.rename(os.path.join(STAGE, n), os.path.join(OWED, n))
            names.append(n)
            i += 1
            time.sleep(every)
    writer = threading.Thread(target=arrive)
    writer.start()
    try:
        # The note follows the trickle: it comes to owe only from a moment
        # after the first `lead` files arrived, however slowly a loaded
        # machine lets the daemon and the trickle go.
        def kept_up():
            note = last_owed_note()
            if not note or len(names) < lead:
                return False
            return note[0] > os.lstat(os.path.join(OWED, names[lead - 1])).st_ctime_ns
        wait_for(600, kept_up, f"a note of what is owed from after the first {lead} files arrived")
        d.kill()
    finally:
        stop.set()
        writer.join()
    total = len(names)
    # What the journal owes at the kill, as the next start reads it: the
    # files changed after the note's moment, and those it names.
    since, named = last_owed_note()
    owed_now = {n for n in names if os.lstat(os.path.join(OWED, n)).st_ctime_ns > since}
    owed_now |= {os.path.basename(p) for p in named if os.path.dirname(p) == OWED}
    offset = d.log_size()
    d.start()
    again = d.taken_again(offset, "the start after the kill to take in again what is owed")
    print(f"after the kill: {again} of {total} files taken in again; the journal owed {len(owed_now)}")
    if again > len(owed_now) or again >= total:
        fail(f"the start after the kill took in {again} of {total} files again; the journal owed {len(owed_now)}")
    wait_for(600, lambda: all(os.path.exists(os.path.join(OWED_OUT, n)) for n in names), "a copy of every file")
    wait_for(300, lambda: all(rows_by_file().get(os.path.join(OWED, n)) for n in names), "every file's row")
    rows = rows_by_file()
    for n in names:
        if [st for st, _ in rows.get(os.path.join(OWED, n), [])] != ["ok"]:
            fail(f"{n} has the rows {rows.get(os.path.join(OWED, n))}")
    d.kill()
    print(f"PASS: under a steady trickle the note kept up; a kill left {again} of {total} files to take in again")


def history():
    r = daemon_request({"type": "GetHistory", "limit": 1000000}, timeout=60)
    if r.get("type") != "History":
        fail(f"GetHistory: {r}")
    return r["data"]


def history_by_file():
    rows = {}
    for r in history():
        if not r.get("simulated"):
            rows.setdefault(r["file"], []).append(r)
    return rows


def pause(d, rounds=2, files=2000, every=0.02, quiet=False):
    """The journal put back at a person's pace, over a fresh one that rules
    wrote in meanwhile. QUIET: the arrivals end and the engine has filed
    them all before the journal comes back, so nothing it does afterwards
    leads it to the journal: it must notice the put-back by itself."""
    bit = 0
    for rnd in range(rounds):
        names = [f"s{rnd}-{i:05}.dat" for i in range(files)]
        bit += 1 if killed_mid_burst(d, names, rnd) else 0

        # As in a file manager: the journal moved aside, a folder made in
        # its place; the start holds.
        aside = JOURNAL + ".aside"
        os.rename(JOURNAL, aside)
        os.mkdir(JOURNAL)
        d.start()
        wait_for(30, held_for_journal, "the start to hold for the journal")
        # The folder removed: the retry opens a fresh journal and rules act.
        os.rmdir(JOURNAL)
        wait_for(60, lambda: not status().get("held") and os.path.isfile(JOURNAL),
                 "rules to act on a fresh journal once the folder is gone")
        # Files keep arriving through the put-back, so that rules act in the
        # gap before it and right after it.
        arrived, stop = [], threading.Event()

        def arrive():
            i = 0
            while not stop.is_set():
                n = f"g{rnd}-{i:05}.dat"
                with open(os.path.join(STAGE, n), "w") as f:
                    f.write(n)
                os.rename(os.path.join(STAGE, n), os.path.join(IN, n))
                arrived.append(n)
                i += 1
                time.sleep(every)
        writer = threading.Thread(target=arrive)
        writer.start()
        try:
            wait_for(60, lambda: any(os.path.exists(os.path.join(OUT, n)) for n in list(arrived)),
                     "rules to act on the fresh journal")
            if quiet:
                time.sleep(random.uniform(1, 3))
                stop.set()
                writer.join()
                wait_for(120, lambda: all(os.path.join(IN, n) in r for r in [history_by_file()] for n in list(arrived)),
                         "every file that arrived on the fresh journal filed with its row")
            # A person's pace: a few seconds, then the journal moved back
            # over the fresh one.
            time.sleep(random.uniform(3, 8))
            os.rename(aside, JOURNAL)
            time.sleep(3)
        finally:
            stop.set()
            writer.join()
        everything = names + arrived
        print(f"round {rnd}: the journal put back after {len(arrived)} files arrived on the fresh one")
        wait_for(60, lambda: not status().get("held"), "rules to act again once the journal put back is settled")
        wait_for(240, lambda: not any(os.path.exists(os.path.join(IN, n)) for n in everything),
                 "every file to be moved")
        # Settled by this process: no restart brings the rows.
        wait_for(120, lambda: all(os.path.join(IN, n) in r for r in [history_by_file()] for n in everything),
                 "every moved file's row")
        rows = history_by_file()
        for n in everything:
            mine = rows.get(os.path.join(IN, n), [])
            if len(mine) != 1:
                fail(f"round {rnd}: {n} has {len(mine)} rows: {mine}")
            if mine[0].get("error"):
                fail(f"round {rnd}: {n} has a failed row: {mine[0]}")
            if not os.path.exists(os.path.join(OUT, n)):
                fail(f"round {rnd}: {n} is not where it was moved")
        # Nothing handled twice: the destination holds each file once, under
        # its own name, and no row names a file that was never brought.
        ours = (f"s{rnd}-", f"g{rnd}-")
        brought = set(everything)
        extra = [n for n in os.listdir(OUT) if n.startswith(ours) and n not in brought]
        if extra:
            fail(f"round {rnd}: handled twice, the destination holds {extra[:5]}")
        strays = [f for f in rows if os.path.basename(f).startswith(ours) and os.path.basename(f) not in brought]
        if strays:
            fail(f"round {rnd}: rows for files never brought: {strays[:5]}")
        # Rules act afterwards.
        late = f"late-{rnd}.dat"
        with open(os.path.join(STAGE, late), "w") as f:
            f.write(late)
        os.rename(os.path.join(STAGE, late), os.path.join(IN, late))
        wait_for(60, lambda: os.path.exists(os.path.join(OUT, late)) and
                 os.path.join(IN, late) in history_by_file(), "rules to act after the journal was settled")
        d.kill()
    if not bit:
        fail(f"no kill in {rounds} rounds left a moved file without its row: the test saw nothing")
    print(f"PASS: {rounds} journals put back at a person's pace over a fresh one; every file has one row "
          f"({bit} rounds with rows only the put-back journal held)")


def main():
    q, what = sys.argv[1], sys.argv[2]
    d = Daemon(q, LOG)
    try:
        {"putback": putback, "owed": owed, "trickle": trickle, "pause": pause,
         "quiet": lambda d: pause(d, quiet=True)}[what](d)
    finally:
        # Stopped on failure too.
        if d.proc and d.proc.poll() is None:
            d.proc.send_signal(signal.SIGKILL)
            d.proc.wait()


if __name__ == "__main__":
    main()
