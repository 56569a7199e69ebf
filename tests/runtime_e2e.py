"""End-to-end: the road of a file event under a pause and with one folder
under two names. Run by runtime_e2e.sh inside a private network namespace.

  runtime_e2e.py QUARRIND pause    rounds of: pause (announced), a file
                                   arrives in a rule's folder, Run now
                                   while paused ends with 0, resume; in
                                   every other round the file's writer
                                   holds it open over the resume and lets
                                   go after it. A file written after it, and
                                   let go after it, is filed: the paused
                                   one never is
  runtime_e2e.py QUARRIND fill     the data folder and the rules' folders on
                                   one small disk, filled while files arrive
                                   to be moved and to be copied; then room
                                   again: every file is filed with one ok
                                   row, every copy made once
  runtime_e2e.py QUARRIND aliases  a link ~/alias to the home; one rule
                                   watches ~/Inbox (texts), another
                                   ~/alias/Inbox (PDFs): live, both kinds
                                   are filed; after a kill -9 with files
                                   of both kinds arrived meanwhile, the
                                   catch-up files them too, with no error row
  runtime_e2e.py QUARRIND nested   a recursive rule on ~/Inbox, another on
                                   ~/alias/Inbox/sub: after a kill -9 with
                                   files arrived in both meanwhile, the
                                   catch-up files each once, no error row
"""
import json
import os
import sqlite3
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2elib  # noqa: E402
from e2elib import Daemon, Events, fail, wait_for, request  # noqa: E402

T = os.environ["T"]
IN, OUT = os.path.join(T, "in"), os.path.join(T, "out")
HOME = os.path.join(T, "home")
INBOX, ALIAS_INBOX = os.path.join(HOME, "Inbox"), os.path.join(HOME, "alias", "Inbox")
TEXTS, PDFS = os.path.join(T, "texts"), os.path.join(T, "pdfs")
DB = os.path.join(T, "data", "quarrin", "history.sqlite")
LOG = os.path.join(T, "daemon.log")
e2elib.logs = [LOG]


def set_paused(events, paused):
    """Pauses or resumes, and waits for the change to be announced."""
    before = len(events.lines)
    request({"type": "SetPaused", "paused": paused})
    wait_for(30, lambda: any(e.get("type") == "StatusChanged" for e in events.lines[before:]),
             "the change to be announced")
    if request({"type": "Status"})["data"]["paused"] != paused:
        fail(f"the status does not say paused={paused}")


def write_in_place(path, text):
    with open(path, "w") as f:
        f.write(text)


def pause(d, rounds=6):
    d.start()
    events = Events()
    # The stream is live before the first round counts on it: the pause
    # nudged until the subscriber hears of it.

    def live():
        request({"type": "SetPaused", "paused": True})
        request({"type": "SetPaused", "paused": False})
        time.sleep(0.2)
        return events.lines
    wait_for(30, live, "the event stream")
    for rnd in range(rounds):
        held_over = rnd % 2 == 1
        name = f"paused-{rnd}.txt"
        set_paused(events, True)
        # Changed surely after the pause began, not within the kernel's
        # coarse tick of it.
        time.sleep(0.05)
        writer = open(os.path.join(IN, name), "w")
        writer.write("arrived while paused")
        writer.flush()
        if not held_over:
            writer.close()
        run_id = request({"type": "RunRuleNow", "id": "move"})["data"]["run_id"]
        finished = wait_for(30, lambda: events.find(
            lambda e: e.get("type") == "RunFinished" and e["data"]["run_id"] == run_id), "the run now to finish")
        if finished["data"]["count"] != 0:
            fail(f"round {rnd}: a run now while paused counted {finished['data']['count']}")
        set_paused(events, False)
        if held_over:
            # Its writer lets go only now: it settles after the resume.
            writer.close()
        # A file written after the resume, the same way, is filed; by then
        # the paused one had its chance to be taken.
        marker = f"after-{rnd}.txt"
        write_in_place(os.path.join(IN, marker), "arrived after the resume")
        wait_for(60, lambda: os.path.exists(os.path.join(OUT, marker)), f"round {rnd}: the later file to be filed")
        # And a moment more for a late mistake to show.
        deadline = time.monotonic() + 1.5
        while time.monotonic() < deadline:
            if not os.path.exists(os.path.join(IN, name)) or os.path.exists(os.path.join(OUT, name)):
                fail(f"round {rnd}: the file that arrived while paused was taken after the resume"
                     f" ({'held over the resume' if held_over else 'let go while paused'})")
            time.sleep(0.1)
        print(f"round {rnd}: the file that arrived while paused stayed"
              f" ({'held over the resume' if held_over else 'let go while paused'})")
    d.kill()
    print(f"PASS: {rounds} files that arrived while paused were dropped; files after each resume were filed")


def error_rows():
    db = sqlite3.connect(DB)
    try:
        return db.execute("SELECT file, error FROM runs WHERE status = 'error'").fetchall()
    finally:
        db.close()


def aliases(d, files=5):
    d.start()

    def drop(tag):
        names = []
        for i in range(files):
            for ext in ("txt", "pdf"):
                n = f"{tag}-{i}.{ext}"
                write_in_place(os.path.join(INBOX, n), n)
                names.append(n)
        return names

    def all_filed(names):
        return all(os.path.exists(os.path.join(TEXTS if n.endswith(".txt") else PDFS, n)) for n in names)

    live = drop("live")
    wait_for(60, lambda: all_filed(live), "both rules to file their files live")
    if error_rows():
        fail(f"error rows live: {error_rows()}")
    print(f"live: {len(live)} files filed by both rules")
    d.kill()
    later = drop("later")
    offset = d.log_size()
    d.start()
    wait_for(60, lambda: all_filed(later), "the catch-up to file what arrived while the daemon was down")
    left = sorted(os.listdir(INBOX))
    if left:
        fail(f"left in the inbox: {left}")
    if error_rows():
        fail(f"error rows after the kill: {error_rows()}")
    if "no longer the folder" in d.log_since(offset):
        fail("the catch-up refused a file for its folder's name")
    d.kill()
    print("PASS: one folder under two names: both rules file their files, live and after a kill")


def nested(d, files=10):
    """A recursive rule on ~/Inbox, another on ~/alias/Inbox/sub: one
    folder under two names, one of them reached by the recursive walk."""
    sub = os.path.join(INBOX, "sub")
    d.start()

    def drop(tag):
        names = []
        for i in range(files):
            for where, ext in ((sub, "txt"), (sub, "pdf"), (INBOX, "txt")):
                n = f"{tag}-{'sub' if where == sub else 'top'}-{i}.{ext}"
                write_in_place(os.path.join(where, n), n)
                names.append(n)
        return names

    def all_filed(names):
        return all(os.path.exists(os.path.join(TEXTS if n.endswith(".txt") else PDFS, n)) for n in names)

    live = drop("live")
    wait_for(60, lambda: all_filed(live), "both rules to file their files live")
    d.kill()
    later = drop("later")
    d.start()
    wait_for(60, lambda: all_filed(later), "the catch-up to file what arrived while the daemon was down")
    # A moment more for a second turn of a file under its other name.
    time.sleep(2)
    if error_rows():
        fail(f"error rows after the kill: {error_rows()[:4]} ({len(error_rows())} in all)")
    db = sqlite3.connect(DB)
    try:
        rows = db.execute("SELECT file, COUNT(*) FROM runs WHERE simulated = 0 GROUP BY file").fetchall()
    finally:
        db.close()
    twice = [r for r in rows if r[1] != 1]
    if twice:
        fail(f"files with more than one row: {twice[:4]}")
    left = sorted(os.listdir(sub)) + sorted(n for n in os.listdir(INBOX) if n != "sub")
    if left:
        fail(f"left in the inbox: {left}")
    d.kill()
    print(f"PASS: one folder under two names inside a recursive rule: {len(later)} files taken in after a kill, "
          "each filed once, no error row")


def fill(d, files=80, size=48 << 10):
    box = os.path.join(T, "data", "box")
    stage = os.path.join(box, "stage")
    d.start()
    moves = [f"m{i:03}.bin" for i in range(files)]
    copies = [f"c{i:03}.bin" for i in range(files)]
    for n in moves + copies:
        with open(os.path.join(stage, n), "wb") as f:
            f.write(os.urandom(size))
    # A first few with room to spare.
    for n in moves[:5]:
        os.rename(os.path.join(stage, n), os.path.join(box, "in", n))
    for n in copies[:5]:
        os.rename(os.path.join(stage, n), os.path.join(box, "cin", n))
    wait_for(60, lambda: all(os.path.exists(os.path.join(box, "out", n)) for n in moves[:5])
             and all(os.path.exists(os.path.join(box, "cout", n)) for n in copies[:5]), "the first files")
    # The disk fills; the rest arrive by renames, which need no room.
    filler = os.path.join(box, "filler")
    with open(filler, "wb") as f:
        try:
            while True:
                f.write(b"\0" * (64 << 10))
                f.flush()
        except OSError:
            pass
    for m, c in zip(moves[5:], copies[5:]):
        os.rename(os.path.join(stage, m), os.path.join(box, "in", m))
        os.rename(os.path.join(stage, c), os.path.join(box, "cin", c))
        time.sleep(0.01)
    # Tried on the full disk: the copies cannot be made (and rows not
    # written) until there is room.
    wait_for(60, lambda: "no room" in open(LOG, errors="replace").read() or
             "disk is full" in open(LOG, errors="replace").read() or
             request({"type": "Status"})["data"].get("held"), "the full disk to be met")
    os.truncate(filler, 0)

    def where_all():
        left_in = sorted(os.listdir(os.path.join(box, "in")))
        copied = sorted(os.listdir(os.path.join(box, "cout")))
        return left_in, copied

    def all_filed():
        left_in, copied = where_all()
        return not left_in and copied == sorted(copies) and \
            all(os.path.exists(os.path.join(box, "out", n)) for n in moves)
    end = time.monotonic() + 300
    while time.monotonic() < end and not all_filed():
        time.sleep(0.5)
    if not all_filed():
        left_in, copied = where_all()
        extra = sorted(set(copied) - set(copies))
        fail(f"once there was room: {len(left_in)} files still unfiled ({left_in[:4]}), "
             f"{len(set(copies) - set(copied))} not copied, extra copies {extra[:4]}")

    def rows():
        db = sqlite3.connect(DB)
        try:
            out = {}
            for file, status in db.execute("SELECT file, status FROM runs WHERE simulated = 0"):
                out.setdefault(os.path.basename(file), []).append(status)
            return out
        finally:
            db.close()
    wait_for(60, lambda: all(rows().get(n) for n in moves + copies), "every file's row")
    got = rows()
    wrong = {n: got.get(n) for n in moves + copies if got.get(n) != ["ok"]}
    if wrong:
        fail(f"files without their one ok row: {dict(list(wrong.items())[:6])}")
    d.kill()
    print(f"PASS: a disk that filled while {2 * files} files arrived: once it had room again, every one was "
          "filed with one row, every copy made once")


def main():
    q, what = sys.argv[1], sys.argv[2]
    d = Daemon(q, LOG)
    {"pause": pause, "aliases": aliases, "fill": fill, "nested": nested}[what](d)


if __name__ == "__main__":
    main()
