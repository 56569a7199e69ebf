"""End-to-end: the engine answers while it runs a rule by hand over many
files, and Stop or the rule's switch ends the run at once. Run by
busy_run_e2e.sh inside a private network namespace.

  busy_run_e2e.py QUARRIND stop    Run now over BULK files; as it moves
                                   them, Ping, Status, ListRules and the
                                   switch of another rule are each answered
                                   while few files move; then CancelRun:
                                   few files move after its answer, and the
                                   run ends cancelled with files left
  busy_run_e2e.py QUARRIND switch  the same, the run's rule switched off
                                   instead of CancelRun

Nothing here is timed: how long a request waited is told by how many files
the run moved meanwhile, counted in the destination folder.
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2elib  # noqa: E402
from e2elib import Daemon, Events, fail, wait_for, request  # noqa: E402

T = os.environ["T"]
IN, OUT = os.path.join(T, "in"), os.path.join(T, "out")
LOG = os.path.join(T, "daemon.log")
e2elib.logs = [LOG]
BULK = 30000
# Each request asked during the run, and how many rounds of them.
ASKED = ("Ping", "Status", "ListRules", "SetRuleEnabled")
ROUNDS = 3
# A request answered in its usual few milliseconds lets a few dozen files
# move, a few hundred on a loaded machine; one that waits for the run's
# threads lets thousands move.
MOVED_WHILE_ASKED = 1500
# Each of the run's threads may finish the file in its hands after the
# Stop's answer; nothing more.
MOVED_AFTER_STOP = 200


def moved():
    return len(os.listdir(OUT))


def asked(req):
    """The files the run moved while REQ waited for its answer."""
    before = moved()
    request(req)
    return moved() - before


def run_started(events, start):
    def found():
        for e in events.since(start):
            if e.get("type") == "RunStarted":
                return e
        return None
    return wait_for(60, found, "the run to start")


def run_finished(events, start):
    def found():
        for e in events.since(start):
            if e.get("type") == "RunFinished":
                return e["data"]
        return None
    # Bounded only so that a run that never ends fails the test at all.
    return wait_for(300, found, "the run to end")


def main():
    q, mode = sys.argv[1], sys.argv[2]
    for i in range(BULK):
        open(os.path.join(IN, f"bulk-{i:05}.pdf"), "w").close()
    d = Daemon(q, LOG)
    d.start()
    events = Events()
    start = events.count()
    run_id = request({"type": "RunRuleNow", "id": "bulk"})["data"]["run_id"]
    run_started(events, start)
    # Asked from the moment the run begins to move files.
    wait_for(120, lambda: moved() > 0, "the run to move files", step=0.001)
    worst = {}
    other_on = True
    for _ in range(ROUNDS):
        for kind in ASKED:
            if kind == "SetRuleEnabled":
                other_on = not other_on
                req = {"type": kind, "id": "other", "enabled": other_on}
            else:
                req = {"type": kind}
            worst[kind] = max(worst.get(kind, 0), asked(req))
    print("files moved while a request waited, at most: " + ", ".join(f"{k} {n}" for k, n in worst.items()))
    at_stop = moved()
    if mode == "stop":
        stop = {"type": "CancelRun", "run_id": run_id}
    else:
        stop = {"type": "SetRuleEnabled", "id": "bulk", "enabled": False}
    during_stop = asked(stop)
    answered = moved()
    end = run_finished(events, start)
    after = moved() - answered
    print(f"{mode} asked at {at_stop} of {BULK} files, answered {during_stop} files later;"
          f" {after} moved after its answer; the run ended with {end}")
    slow = {k: n for k, n in worst.items() if n > MOVED_WHILE_ASKED}
    if slow:
        fail(f"requests waited while the run moved more than {MOVED_WHILE_ASKED} files: {slow}")
    if during_stop > MOVED_WHILE_ASKED:
        fail(f"{mode} waited while the run moved {during_stop} files")
    if after > MOVED_AFTER_STOP:
        fail(f"{after} files were moved after {mode} was answered")
    if not end["cancelled"] or moved() >= BULK:
        fail(f"the run went on to its end after {mode}: {end}")
    if mode == "switch" and request({"type": "GetRule", "id": "bulk"})["data"]["enabled"]:
        fail("the rule is on after the user switched it off during its run")
    print(f"PASS: {mode}")


main()
