"""End-to-end: a daemon ended in the middle of a burst, and the next start.
Run by stop_burst_e2e.sh inside a private network namespace.

  stop_burst_e2e.py QUARRIND term ROUNDS   SIGTERM while a burst of 4,000
                                           whole PNG files renamed into a
                                           watched folder is being moved;
                                           the restart moves every file
                                           left, each once, with one row
  stop_burst_e2e.py QUARRIND stop ROUNDS   the same, ended by `quarrind stop`
  stop_burst_e2e.py QUARRIND owed          a file a writer never lets go
                                           stays owed across ends (SIGTERM,
                                           kill -9); each start takes in
                                           again that file, not the
                                           thousand handled after it
"""
import os
import signal
import sqlite3
import struct
import subprocess
import sys
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2elib  # noqa: E402
from e2elib import Daemon, fail, wait_for  # noqa: E402

T = os.environ["T"]
IN, OUT, STAGE = os.path.join(T, "in"), os.path.join(T, "out"), os.path.join(T, "stage")
OWED, OWED_OUT = os.path.join(T, "owed"), os.path.join(T, "owed-out")
DB = os.path.join(T, "data", "quarrin", "history.sqlite")
LOG = os.path.join(T, "daemon.log")
e2elib.logs = [LOG]
BURST = 4000


def png_bytes(seed):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    raw = b"".join(b"\0" + bytes((seed + x + y) % 256 for x in range(3 * 16)) for y in range(16))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 16, 16, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def rows_by_file():
    """History rows per file a run was on, straight from the database."""
    db = sqlite3.connect(DB)
    rows = {}
    for file, status in db.execute("SELECT file, status FROM runs WHERE simulated = 0"):
        rows.setdefault(file, []).append(status)
    db.close()
    return rows


def every_file_has_a_row(folder, names):
    """Whether each of the files has a row: one look at the history."""
    rows = rows_by_file()
    return all(rows.get(os.path.join(folder, n)) for n in names)


def end_daemon(d, how):
    """Ends the daemon by SIGTERM or by a shutdown request, and waits."""
    if how == "term":
        d.proc.send_signal(signal.SIGTERM)
    else:
        r = subprocess.run([d.q, "stop"], capture_output=True, text=True, timeout=30)
        if r.returncode != 0:
            fail(f"quarrind stop: status {r.returncode}: {r.stdout} {r.stderr}")
    try:
        d.proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        fail(f"the daemon did not end within 30 s of {how}")


def burst(q, how, rounds):
    """Ended (SIGTERM or `quarrind stop`) while the rule moves a burst: every
    file the end left in the folder is moved by the next start, each once.

    How far a burst gets before the end lands is up to the machine: a round
    whose burst was all done first still has every file checked, and the
    next round's burst is twice as big, until `rounds` ends have cut one."""
    pngs = [png_bytes(i) for i in range(256)]
    d = Daemon(q, LOG)
    d.start()
    cut, size = 0, BURST
    for rnd in range(rounds + 4):
        if cut == rounds:
            break
        names = [f"r{rnd}-{i:06}.png" for i in range(size)]
        for i, n in enumerate(names):
            with open(os.path.join(STAGE, n), "wb") as f:
                f.write(pngs[i % len(pngs)])
        # Renamed into place: each is whole the moment it arrives.
        for n in names:
            os.rename(os.path.join(STAGE, n), os.path.join(IN, n))
        wait_for(120, lambda: next(os.scandir(OUT), None) is not None,
                 "the burst to be under way", step=0.002)
        end_daemon(d, how)
        left = sum(os.path.exists(os.path.join(IN, n)) for n in names)
        print(f"round {rnd}: ended by {how} with {left} of {size} files still in the folder")
        offset = d.log_size()
        d.start()
        wait_for(180, lambda: not any(os.path.exists(os.path.join(IN, n)) for n in names),
                 f"the restart to move the {left} files the end left")
        if left > 0 and not e2elib.TAKEN_AGAIN.search(d.log_since(offset)):
            fail("the restart moved what the end left without saying it took files in again")
        wait_for(60, lambda: every_file_has_a_row(IN, names), "every file's history row")
        rows = rows_by_file()
        for n in names:
            if not os.path.exists(os.path.join(OUT, n)):
                fail(f"round {rnd}: {n} is in neither folder")
            if rows.get(os.path.join(IN, n)) != ["ok"]:
                fail(f"round {rnd}: {n} has the rows {rows.get(os.path.join(IN, n))}")
        # A file moved twice would have left a renamed second copy.
        extra = sorted(set(os.listdir(OUT)) - set(names))
        if extra:
            fail(f"round {rnd}: files moved twice: {extra[:5]}")
        for n in names:
            os.unlink(os.path.join(OUT, n))
        if left > 0:
            cut += 1
        else:
            size *= 2
    end_daemon(d, "stop")
    if cut < rounds:
        fail(f"{cut} of {rounds} ends by {how} left a file in the folder: each burst was done before the end")
    print(f"PASS: {rounds} bursts ended by {how}; the next start moved every file left, each once")


def owed(q):
    """A file its writer never lets go is owed its turn at every start; the
    thousand files that arrived after it and were handled are not taken in
    again."""
    others = [f"other-{i:04}.dat" for i in range(1000)]
    d = Daemon(q, LOG)
    d.start()
    held = open(os.path.join(OWED, "held.txt"), "w")
    held.write("never done")
    held.flush()
    for n in others:
        with open(os.path.join(OWED, n), "w") as f:
            f.write(n)
    time.sleep(0.5)
    d.kill()

    # Every file that arrived while the killed process ran is owed.
    offset = d.log_size()
    d.start()
    first = d.taken_again(offset, "the files the kill left owed to be taken in again")
    if first != len(others) + 1:
        fail(f"the start after the kill took in {first} files again, not {len(others) + 1}")
    # Each is copied once it has been quiet; the held one waits for its writer.
    wait_for(120, lambda: all(os.path.exists(os.path.join(OWED_OUT, n)) for n in others), "the copies of the others")
    wait_for(60, lambda: every_file_has_a_row(OWED, others), "their history rows")

    for end in ("term", "kill"):
        if end == "term":
            end_daemon(d, "term")
        else:
            d.kill()
        offset = d.log_size()
        d.start()
        again = d.taken_again(offset, f"the start after {end} to take in again what is owed")
        print(f"after {end}: {again} files taken in again")
        if again != 1:
            fail(f"the start after {end} took in {again} files again; only the held one is still owed")

    held.close()
    wait_for(120, lambda: os.path.exists(os.path.join(OWED_OUT, "held.txt")), "the held file once its writer let go")
    wait_for(60, lambda: "every file the last process left owed has had its turn" in d.log_since(offset),
             "the owed files to be caught up")
    # The held file's row is committed by the writer a moment after its copy.
    wait_for(60, lambda: rows_by_file().get(os.path.join(OWED, "held.txt")) is not None, "the held file's row")
    rows = rows_by_file()
    for n in others + ["held.txt"]:
        if rows.get(os.path.join(OWED, n)) != ["ok"]:
            fail(f"{n} has the rows {rows.get(os.path.join(OWED, n))}")
    extra = sorted(set(os.listdir(OWED_OUT)) - set(others) - {"held.txt"})
    if extra:
        fail(f"files copied twice: {extra[:5]}")
    end_daemon(d, "stop")
    print("PASS: only the file still owed is taken in again at each start")


def main():
    q, what = sys.argv[1], sys.argv[2]
    if what in ("term", "stop"):
        burst(q, what, int(sys.argv[3]) if len(sys.argv) > 3 else 2)
    elif what == "owed":
        owed(q)
    else:
        fail(f"unknown mode {what}")


if __name__ == "__main__":
    main()
