"""End-to-end: looking at a rule and running it by hand never change what
the user saved. Run by hold_e2e.sh inside a private network namespace.

  hold_e2e.py QUARRIND look    a connection holds the rule; a PDF saved
                               meanwhile stays; released, it is filed within
                               seconds; held again and the connection closed,
                               the next one is too; the settings file never
                               changes
  hold_e2e.py QUARRIND kill    the rule held, saved as the user has it and run
                               by hand over a few thousand files; kill -9 at a
                               fifth of the run; after a start the rule is on
                               (list and settings file) and a new PDF is filed
  hold_e2e.py QUARRIND switch  a run by hand asked to switch the rule on after
                               it; the user switches the rule off at a fifth
                               of the run: the run stops, and after it the
                               rule is off (list and settings file) and a new
                               PDF stays where it was saved
  hold_e2e.py QUARRIND crowd   the window (not the engine's parent) holds the
                               rule and hears events; 32 other processes open
                               a stream each, 32 more hold the rule: the
                               window's hold line and stream stay open
  hold_e2e.py QUARRIND delete  a held rule deleted and made again with the
                               same id: a new PDF is filed
  hold_e2e.py QUARRIND seen    a held rule is shown in `quarrind status` with
                               since when, and the log says when the hold
                               begins and ends
  hold_e2e.py QUARRIND arrive-kill  the rule held by a connection while more
  hold_e2e.py QUARRIND arrive-stop  files arrive than the engine names in its
                               journal; once its journal's note of what it
                               owes names as many as it names (or has left
                               one out), it is killed with -9 (or stopped with
                               SIGTERM) during the hold: after a start every
                               file is filed, each once
"""
import json
import os
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2elib  # noqa: E402
from e2elib import Daemon, Events, fail, wait_for, request  # noqa: E402

T = os.environ["T"]
IN, OUT = os.path.join(T, "in"), os.path.join(T, "out")
SETTINGS = os.path.join(T, "data", "quarrin", "settings.json")
LOG = os.path.join(T, "daemon.log")
JOURNAL = os.path.join(T, "data", "quarrin", "operations.journal")
e2elib.logs = [LOG]
BULK = 10000
# More files than the engine names as owed (4,096), each heard twice.
ARRIVING = 5000


class Window:
    """A connection that lasts, as the window's is: the holds it asks for
    end with it."""

    def __init__(self):
        self.sock = e2elib.connect(30)
        self.buf = b""

    def ask(self, req):
        self.sock.sendall(json.dumps(req).encode() + b"\n")
        while b"\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                fail(f"{req['type']}: the connection closed")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        answer = json.loads(line)
        if answer.get("type") == "Error":
            fail(f"{req['type']}: {answer}")
        return answer

    def close(self):
        self.sock.shutdown(socket.SHUT_RDWR)
        self.sock.close()


def write(path, text="x"):
    with open(path, "w") as f:
        f.write(text)


def saved_rule():
    with open(SETTINGS) as f:
        return json.load(f)["rules"][0]


def listed_rule():
    return request({"type": "ListRules"})["data"][0]


def on_everywhere(want, label):
    if listed_rule()["enabled"] != want or saved_rule()["enabled"] != want:
        fail(f"{label}: the rule is {'off' if want else 'on'} (list {listed_rule()['enabled']}, "
             f"settings file {saved_rule()['enabled']}), the user had it {'on' if want else 'off'}")


def filed_soon(name, label, seconds=30):
    wait_for(seconds, lambda: os.path.exists(os.path.join(OUT, name)), f"{label}: {name} to be filed")


def stays(name, label, seconds=2.0):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if not os.path.exists(os.path.join(IN, name)):
            fail(f"{label}: {name} was taken while the rule was held or off")
        time.sleep(0.1)


def bulk_files():
    for i in range(BULK):
        write(os.path.join(IN, f"bulk-{i:05}.pdf"))


def progress_at(events, start, done):
    """Waits until the run started at event START has done DONE files."""
    def reached():
        for e in events.since(start):
            if e.get("type") == "RunProgress" and e["data"]["done"] >= done:
                return True
            if e.get("type") == "RunFinished":
                fail(f"the run ended before {done} files: {e}")
        return False
    wait_for(120, reached, f"the run to reach {done} files", step=0.005)


def look(d):
    d.start()
    saved = open(SETTINGS).read()
    for end in ("release", "close"):
        window = Window()
        window.ask({"type": "HoldRule", "id": "pdfs", "held": True})
        name = f"while-looking-{end}.pdf"
        write(os.path.join(IN, name))
        stays(name, f"held ({end})")
        before = time.monotonic()
        if end == "release":
            window.ask({"type": "HoldRule", "id": "pdfs", "held": False})
            window.close()
        else:
            window.close()
        filed_soon(name, f"the hold ended ({end})", seconds=30)
        print(f"filed {time.monotonic() - before:.2f} s after the hold ended ({end})")
        on_everywhere(True, f"after the hold ({end})")
    if open(SETTINGS).read() != saved:
        fail("the settings file changed while the rule was held")
    write(os.path.join(IN, "after.pdf"))
    filed_soon("after.pdf", "a PDF after the holds")


def kill(d):
    d.start()
    events = Events()
    window = Window()
    # As the page's Run now and Run: held, saved as the user has it, run.
    window.ask({"type": "HoldRule", "id": "pdfs", "held": True})
    bulk_files()
    window.ask({"type": "UpdateRule", "rule": listed_rule()})
    start = events.count()
    window.ask({"type": "RunRuleNow", "id": "pdfs"})
    window.ask({"type": "HoldRule", "id": "pdfs", "held": False})
    progress_at(events, start, BULK // 5)
    d.kill()
    left = len([n for n in os.listdir(IN) if n.startswith("bulk-")])
    print(f"killed with {left} of {BULK} files left")
    if left == 0:
        fail("the run ended before the kill")
    d.start()
    on_everywhere(True, "after kill -9 during the run and a start")
    write(os.path.join(IN, "next.pdf"))
    filed_soon("next.pdf", "after the start", seconds=60)


def switch(d):
    d.start()
    events = Events()
    window = Window()
    bulk_files()
    # As an older window did: the rule saved off, the run asked to switch it on.
    rule = listed_rule()
    rule["enabled"] = False
    window.ask({"type": "UpdateRule", "rule": rule})
    start = events.count()
    window.ask({"type": "RunRuleNow", "id": "pdfs", "enable_after": True})
    progress_at(events, start, BULK // 5)
    request({"type": "SetRuleEnabled", "id": "pdfs", "enabled": False})
    end = wait_for(120, lambda: next((e for e in events.since(start) if e.get("type") == "RunFinished"), None),
                   "the run to end")
    left = len([n for n in os.listdir(IN) if n.startswith("bulk-")])
    print(f"the run ended with {end['data']}; {left} of {BULK} files left")
    if not end["data"]["cancelled"] or left == 0:
        fail(f"switched off, the rule's run went on to its end: {end}")
    on_everywhere(False, "switched off during its run")
    window.close()
    write(os.path.join(IN, "next.pdf"))
    stays("next.pdf", "switched off", seconds=3)
    on_everywhere(False, "switched off, a while after its run")


def other_client(first_line):
    """A process of the user's own that opens one lasting connection (an
    event stream or a hold) and keeps it until told to go; (pid, go)."""
    ready_r, ready_w = os.pipe()
    go_r, go_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(ready_r)
            os.close(go_w)
            s = e2elib.connect(30)
            s.sendall(first_line)
            if b"HoldRule" in first_line:
                s.recv(65536)
            os.write(ready_w, b"x")
            os.read(go_r, 1)
        finally:
            os._exit(0)
    os.close(ready_w)
    os.close(go_r)
    os.read(ready_r, 1)
    os.close(ready_r)
    return pid, go_w


def crowd(d):
    # Not started by the window here (as when the login entry started it):
    # the window is one client among others.
    with open(LOG, "a") as log:
        proc = subprocess.Popen(["sh", "-c", f'"{d.q}" & wait'], stdout=log, stderr=subprocess.STDOUT)
    e2elib._started.append(proc)
    wait_for(30, e2elib.daemon_up, "the daemon to answer")
    window = Window()
    window.ask({"type": "HoldRule", "id": "pdfs", "held": True})
    events = Events()
    others = [other_client(b'{"type":"Subscribe"}\n') for _ in range(32)]
    others += [other_client(b'{"type":"HoldRule","id":"pdfs","held":true}\n') for _ in range(32)]
    print(f"{len(others)} other processes hold a stream or the rule")
    if window.ask({"type": "Ping"}).get("type") != "Pong":
        fail("the window's hold line does not answer")
    # The others' holds end with them; the window's still holds the rule.
    # Every "go" first: each child holds copies of the ends made before it.
    for _, go in others:
        os.close(go)
    for pid, _ in others:
        os.waitpid(pid, 0)
    write(os.path.join(IN, "held.pdf"))
    stays("held.pdf", "the window's hold")
    start = events.count()
    window.ask({"type": "HoldRule", "id": "pdfs", "held": False})
    filed_soon("held.pdf", "the window's hold given back")
    wait_for(30, lambda: events.count() > start, "the window's event stream to hear of it")
    request({"type": "Shutdown"})


def delete(d):
    d.start()
    window = Window()
    rule = listed_rule()
    window.ask({"type": "HoldRule", "id": "pdfs", "held": True})
    request({"type": "DeleteRule", "id": "pdfs"})
    # Made again with the same id, as an import or another client does.
    request({"type": "CreateRule", "rule": rule})
    write(os.path.join(IN, "made-again.pdf"))
    filed_soon("made-again.pdf", "the rule deleted while held and made again")
    window.close()


def seen(d):
    d.start()
    window = Window()
    log_at = d.log_size()
    before = int(time.time())
    window.ask({"type": "HoldRule", "id": "pdfs", "held": True})
    after = int(time.time())
    shown = subprocess.run([d.q, "status"], capture_output=True, text=True, timeout=60)
    if shown.returncode != 0:
        fail(f"quarrind status: {shown.stderr}")
    held = json.loads(shown.stdout)["data"].get("held_rules")
    if not held or held[0]["id"] != "pdfs" or not before - 1 <= held[0]["since_unix"] <= after + 1:
        fail(f"quarrind status does not say the rule is held since {before}: {shown.stdout}")
    if "held by connection" not in d.log_since(log_at):
        fail(f"the log does not say the hold began: {d.log_since(log_at)}")
    window.close()
    wait_for(30, lambda: "held_rules" not in request({"type": "Status"})["data"], "the hold to end in the status")
    wait_for(30, lambda: "the rules it held are free (pdfs)" in d.log_since(log_at), "the log to say the hold ended")


def owed_note():
    """What the journal's latest note of what is owed says: since when
    files are owed, and the files it names; none before the first."""
    try:
        with open(JOURNAL, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return None
    if data[:8] != b"QRNOPJ\n\0":
        return None
    num = lambda b, at, n: int.from_bytes(b[at:at + n], "little", signed=n == 8)
    at, note = 12, None
    while at + 4 <= len(data):
        size = num(data, at, 4)
        body = data[at + 4:at + 4 + size]
        if len(body) < size:
            break
        at += 4 + size
        if body[0] == 8:  # a process began: nothing owed said yet
            note = None
        elif body[0] == 10:  # owed since, nothing named
            note = (num(body, 1, 8), set())
        elif body[0] == 12:  # owed since, and these named
            since, count, i, names = num(body, 1, 8), num(body, 9, 8), 17, set()
            for _ in range(count):
                n = num(body, i, 4)
                names.add(os.fsdecode(body[i + 4:i + 4 + n]))
                i += 4 + n + 8
            note = (since, names)
    return note


def arrive(d, end):
    d.start()
    window = Window()
    window.ask({"type": "HoldRule", "id": "pdfs", "held": True})
    names = [f"arrived-{i:05}.pdf" for i in range(ARRIVING)]
    for n in names:
        write(os.path.join(IN, n))

    def settled_note():
        # The engine named as many as it names, or its note already owes
        # from after a file it leaves out.
        note = owed_note()
        if not note:
            return False
        since, named = note
        paths = [os.path.join(IN, n) for n in names]
        if sum(p in named for p in paths) >= 4096:
            return True
        for p in paths:
            try:
                if p not in named and os.stat(p).st_ctime_ns < since:
                    return True
            except FileNotFoundError:
                pass
        return False
    wait_for(120, settled_note, "the engine to note what the held rule owes", step=0.05)
    stays(names[-1], "held", seconds=0.5)
    if end == "kill":
        d.kill()
    else:
        d.proc.send_signal(signal.SIGTERM)
        d.proc.wait()
    offset = d.log_size()
    d.start()
    wait_for(120, lambda: "has had its turn" in d.log_since(offset), "the start to give every owed file its turn")
    wait_for(60, lambda: all(os.path.exists(os.path.join(OUT, n)) for n in names),
             f"every file that arrived during the hold to be filed after {end} "
             f"({sum(os.path.exists(os.path.join(IN, n)) for n in names)} of {ARRIVING} still in the watched folder)")
    extra = sorted(set(os.listdir(OUT)) - set(names))
    if extra:
        fail(f"after {end}: filed twice or unknown: {extra[:5]}")
    print(f"after {end} during the hold: all {ARRIVING} files filed once")


def main():
    q, mode = sys.argv[1], sys.argv[2]
    d = Daemon(q, LOG)
    modes = {"look": look, "kill": kill, "switch": switch, "crowd": crowd, "delete": delete, "seen": seen,
             "arrive-kill": lambda dd: arrive(dd, "kill"), "arrive-stop": lambda dd: arrive(dd, "stop")}
    modes[mode](d)
    print(f"PASS: {mode}")


main()
