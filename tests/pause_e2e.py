"""End-to-end: a pause is kept, and what it dropped stays dropped. Run by
pause_e2e.sh inside a private network and mount namespace.

  pause_e2e.py QUARRIND full    the data folder's disk full: a pause is
                                answered "paused for now, but failed to save
                                settings"; once there is room the settings
                                file says paused, and a start after a kill
                                comes back paused; the same for a resume
  pause_e2e.py QUARRIND kill    a resume answered "resumed for now" on a full
                                disk and a kill before there is room: the
                                start comes back paused and says that the
                                user last resumed, until a resume
  pause_e2e.py QUARRIND keep    a resume (then a pause) lost to a full disk
                                and a kill; the start says so; the user keeps
                                the state it came back in (a pause, then a
                                resume, to the state the engine is in): no
                                later start says it again
  pause_e2e.py QUARRIND crash   files made while paused, a kill -9 while
                                paused, a start (paused) and a resume: none
                                is filed; files made inside a pause, a
                                resume and a kill -9 2 s later, a start:
                                none is filed; files made after each resume
                                are
  pause_e2e.py QUARRIND answer  rounds of: a pause answered and announced,
                                a file linked into the rule's folder a few
                                milliseconds later, a resume: the file is
                                never filed, a file after the resume is
"""
import json
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2elib  # noqa: E402
from e2elib import Daemon, Events, fail, wait_for, daemon_request, request  # noqa: E402

T = os.environ["T"]
IN, OUT, STAGE = os.path.join(T, "in"), os.path.join(T, "out"), os.path.join(T, "stage")
DATA = os.path.join(T, "data")
SETTINGS = os.path.join(DATA, "quarrin", "settings.json")
LOG = os.path.join(T, "daemon.log")
e2elib.logs = [LOG]


def status_paused():
    return request({"type": "Status"})["data"]["paused"]


def set_paused(events, paused):
    """Pauses or resumes; returns once the answer came and the change was
    announced."""
    before = events.count()
    request({"type": "SetPaused", "paused": paused})
    wait_for(30, lambda: any(e.get("type") == "StatusChanged" for e in events.since(before)),
             "the change to be announced")


def live_events():
    """A subscription that is known to hear: nudged until it does."""
    events = Events()

    def heard():
        request({"type": "Ping"})
        request({"type": "SetPaused", "paused": status_paused()})
        time.sleep(0.2)
        return events.count()
    wait_for(30, heard, "the event stream")
    return events


def write(path, text="x"):
    with open(path, "w") as f:
        f.write(text)


def filed(name):
    return os.path.exists(os.path.join(OUT, name))


def none_filed(names, label, seconds=2.0):
    """None of NAMES is filed, and none for a moment more."""
    end = time.monotonic() + seconds
    while True:
        taken = [n for n in names if filed(n) or not os.path.exists(os.path.join(IN, n))]
        if taken:
            fail(f"{label}: {len(taken)} of {len(names)} files made while paused were taken: {taken[:4]}")
        if time.monotonic() >= end:
            return
        time.sleep(0.1)


def file_after(tag):
    """A file made now is filed."""
    name = f"after-{tag}.txt"
    write(os.path.join(IN, name))
    wait_for(60, lambda: filed(name), f"{tag}: a file made after the resume to be filed")


# --------------------------------------------------------------------- full

def fill_disk():
    """Fills the data folder's disk to the last byte; gives the filler."""
    filler = os.path.join(DATA, "filler")
    with open(filler, "wb", buffering=0) as f:
        for chunk in (64 << 10, 4 << 10, 512, 1):
            try:
                while True:
                    f.write(b"\0" * chunk)
            except OSError:
                pass
    return filler


def saved_paused():
    try:
        with open(SETTINGS) as f:
            return json.load(f)["paused"]
    except (OSError, ValueError, KeyError):
        return None


def full(d):
    d.start()
    events = live_events()
    for paused in (True, False):
        word = "paused" if paused else "resumed"
        filler = fill_disk()
        before = events.count()
        answer = daemon_request({"type": "SetPaused", "paused": paused}, timeout=30)
        if answer.get("type") != "Error" or not answer["data"]["message"].startswith(
                f"{word} for now, but failed to save settings: "):
            fail(f"on a full disk SetPaused {paused} answered {answer}")
        wait_for(30, lambda: any(e.get("type") == "StatusChanged" for e in events.since(before)),
                 "the change to be announced")
        if status_paused() != paused or saved_paused() == paused:
            fail(f"{word} on a full disk: the status or the file says otherwise")
        # Room again, and no other change: the file takes the state soon.
        os.remove(filler)
        wait_for(30, lambda: saved_paused() == paused, f"the settings file to say paused={paused} once there is room")
        d.kill()
        d.start()
        if status_paused() != paused:
            fail(f"a start after a kill came back paused={not paused}, not as the user left it")
        events = live_events()
        if paused:
            name = "while-paused.txt"
            write(os.path.join(IN, name))
            none_filed([name], "after the start", seconds=3.0)
        else:
            file_after("restart")
        print(f"{word} on a full disk: saved once there was room, and kept through a kill and a start")
    d.kill()
    print("PASS: a pause and a resume answered on a full disk are kept")


def status():
    return request({"type": "Status"})["data"]


def full_kill(d):
    """A pause saved, then a resume answered "for now" on a full disk and a
    kill before there is room: the start comes back paused, as the file
    says, and says that the user last resumed; a resume ends the notice."""
    d.start()
    events = live_events()
    set_paused(events, True)
    filler = fill_disk()
    answer = daemon_request({"type": "SetPaused", "paused": False}, timeout=30)
    if answer.get("type") != "Error" or not answer["data"]["message"].startswith("resumed for now"):
        fail(f"on a full disk the resume answered {answer}")
    d.kill()
    offset = d.log_size()
    d.start()
    now = status()
    if not now["paused"] or now.get("last_asked_paused") is not False:
        fail(f"the start after a kill does not say the last resume was lost: {now}")
    if "rules came back paused, not as last set" not in d.log_since(offset):
        fail("the start after a kill does not say in the log that it came back paused")
    print("a resume lost to a full disk and a kill: the start says it came back paused")
    # Still said by a start after another kill, with the disk still full.
    d.kill()
    d.start()
    if status().get("last_asked_paused") is not False:
        fail(f"a second start forgot that the last resume was lost: {status()}")
    os.remove(filler)
    events = live_events()
    set_paused(events, False)
    now = status()
    if now["paused"] or "last_asked_paused" in now:
        fail(f"after a resume the status still says the last resume was lost: {now}")
    d.kill()
    d.start()
    if "last_asked_paused" in status():
        fail(f"a start after the resume was saved says it came back otherwise: {status()}")
    d.kill()
    print("PASS: a start that came back otherwise than last set says so until it is set again")


def kept(d):
    """The user answers a start that came back otherwise than last set by
    keeping the state it came back in: the notice ends for good."""
    d.start()
    events = live_events()
    for lost in (False, True):
        word = "pause" if lost else "resume"
        set_paused(events, not lost)
        filler = fill_disk()
        answer = daemon_request({"type": "SetPaused", "paused": lost}, timeout=30)
        if answer.get("type") != "Error" or "for now" not in answer["data"]["message"]:
            fail(f"on a full disk the {word} answered {answer}")
        d.kill()
        d.start()
        if status().get("last_asked_paused") is not lost:
            fail(f"the start after a {word} lost to a full disk does not say so: {status()}")
        os.remove(filler)
        # Kept as it came back, through any client's SetPaused, once the
        # engine has room to keep its journal again.
        wait_for(60, lambda: "held" not in status(), "the history to be written again")
        events = live_events()
        set_paused(events, not lost)
        if "last_asked_paused" in status():
            fail(f"the user kept the state after a lost {word}; the status still says otherwise: {status()}")
        for n in range(3):
            d.kill()
            d.start()
            if "last_asked_paused" in status():
                fail(f"start {n + 1} after the user kept the state after a lost {word} says it came back "
                     f"otherwise: {status()}")
            events = live_events()
        print(f"a {word} lost, the state kept by the user: no later start says it came back otherwise")
    d.kill()
    print("PASS: the user's own pause or resume answers the notice for good")


# -------------------------------------------------------------------- crash

def crash(d, files=20):
    d.start()
    events = live_events()

    def made_while_paused(tag):
        set_paused(events, True)
        # Well inside the pause.
        time.sleep(0.1)
        names = [f"{tag}-{i}.txt" for i in range(files)]
        for n in names:
            write(os.path.join(IN, n))
        time.sleep(1.0)
        return names

    # A kill while paused, a start, a resume.
    names = made_while_paused("killed-paused")
    d.kill()
    d.start()
    if not status_paused():
        fail("the start after a kill while paused came back running")
    events = live_events()
    set_paused(events, False)
    file_after("kill-while-paused")
    none_filed(names, "a kill while paused, a start and a resume")
    print(f"a kill while paused: none of {files} files made while paused was filed after the resume")

    # A kill 2 s after a resume, a start; files keep arriving throughout,
    # as they do on a busy machine, so that the killed process owes some.
    stop = threading.Event()

    def trickle():
        n = 0
        while not stop.is_set():
            write(os.path.join(IN, f"trickle-{n}.txt"))
            n += 1
            time.sleep(0.02)
    writer = threading.Thread(target=trickle, daemon=True)
    writer.start()
    names = made_while_paused("killed-resumed")
    time.sleep(0.1)
    set_paused(events, False)
    file_after("resume")
    time.sleep(2.0)
    d.kill()
    stop.set()
    writer.join()
    offset = d.log_size()
    d.start()
    if status_paused():
        fail("the start after a kill came back paused, after a resume")
    live_events()
    file_after("start")
    # The start's catch-up is done with what it took in once it says so.
    wait_for(60, lambda: "taken in again" in d.log_since(offset) or "has had its turn" in d.log_since(offset),
             "the start to take in what the killed process left")
    none_filed(names, "a kill 2 s after a resume, and a start")
    d.kill()
    print(f"PASS: a kill 2 s after a resume: none of {files} files made while paused was filed")


# ------------------------------------------------------------------- answer

def answer(d, rounds=5):
    d.start()
    events = live_events()
    for rnd in range(rounds):
        name = f"linked-{rnd}.txt"
        write(os.path.join(STAGE, name))
        set_paused(events, True)
        time.sleep(0.001)
        os.link(os.path.join(STAGE, name), os.path.join(IN, name))
        set_paused(events, False)
        file_after(f"round-{rnd}")
        none_filed([name], f"round {rnd}: a file linked just after the pause was answered", seconds=1.0)
    d.kill()
    print(f"PASS: {rounds} files linked in just after the pause was answered were never filed")


def main():
    q, what = sys.argv[1], sys.argv[2]
    d = Daemon(q, LOG)
    {"full": full, "kill": full_kill, "keep": kept, "crash": crash, "answer": answer}[what](d)


if __name__ == "__main__":
    main()
