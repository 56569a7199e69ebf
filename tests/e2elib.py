"""What the end-to-end scripts share: the daemon's socket, waiting for a
condition, and a WebKitWebDriver session. Imported by the Python scripts
(tests/ui/scenarios.py, tests/package/package_e2e.py, tests/ui/engine_entry.sh)
and run as a program by the shell scripts through lib.sh:

  e2elib.py send LINE          sends one request line, prints the response line
  e2elib.py field LINE PATH    prints the response's "data" at PATH: keys and
                               list indexes joined by dots; "*" takes every
                               element of a list, one printed per line
  e2elib.py subscribe FILE     writes every event line to FILE until the
                               daemon closes the stream
"""
import atexit
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time

# Log files `fail` shows, set by the script that uses this module.
logs = []
# What a start logs of the files it takes in again.
TAKEN_AGAIN = re.compile(r"(\d+) files that arrived and (\d+) that changed while it ran are taken in again")


def fail(msg):
    print("FAIL:", msg)
    for path in logs:
        if os.path.exists(path):
            print(f"--- {os.path.basename(path)}")
            print(open(path, errors="replace").read()[-4000:])
    sys.exit(1)


# How many times its bound a wait may take. The window tests set it: on a
# loaded two-core machine a window, its web page or its engine starts many
# times slower than on a quiet one. Every wait ends at its event, so a
# generous bound costs a passing run nothing; it only delays the report of
# a real failure.
slack = 1


def wait_for(seconds, fn, what, step=0.1):
    """fn's first true value within SECONDS (times the slack); fails the test
    otherwise."""
    end = time.monotonic() + seconds * slack
    while time.monotonic() < end:
        r = fn()
        if r:
            return r
        time.sleep(step)
    fail(f"timed out waiting for {what}")


def socket_address():
    """Where the daemon listens: in the runtime folder when there is one,
    else in the user's own folder below /tmp, or in a private folder in the
    home when that one was taken first (as the programs decide)."""
    run = os.environ.get("XDG_RUNTIME_DIR", "")
    if run.startswith("/"):
        return run.rstrip("/") + "/quarrin/quarrin.daemon.sock"
    shared = "/tmp/quarrin-%d" % os.geteuid()
    home = os.environ.get("HOME", "")
    if not home.startswith("/"):
        return shared + "/quarrin.daemon.sock"
    home = home.rstrip("/") or "/"
    own = os.path.join(home, ".cache/quarrin-run/quarrin.daemon.sock")
    if len(own) > 107 and len(os.path.join(home, ".qr/d.sock")) <= 107:
        own = os.path.join(home, ".qr/d.sock")

    def state(folder):
        try:
            st = os.lstat(folder)
        except FileNotFoundError:
            return "absent"
        except OSError:
            return "taken"
        import stat
        ours = stat.S_ISDIR(st.st_mode) and st.st_uid == os.geteuid() and st.st_mode & 0o77 == 0
        return "ours" if ours else "taken"

    if state(os.path.dirname(own)) == "ours":
        return own
    if state(shared) != "taken":
        return shared + "/quarrin.daemon.sock"
    return own


def connect(timeout=None):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.connect(socket_address())
    return s


def send_line(line, timeout=None):
    """One request line out, the one response line back (as text)."""
    with connect(timeout) as s:
        s.sendall(line.encode() + b"\n")
        buf = b""
        while not buf.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            buf += chunk
    return buf.decode()


def daemon_request(req, timeout=5):
    return json.loads(send_line(json.dumps(req), timeout))


def daemon_up():
    try:
        return daemon_request({"type": "Ping"}).get("type") == "Pong"
    except (OSError, ValueError):
        return False


class Events:
    """The daemon's event stream, gathered on a thread of its own."""

    def __init__(self):
        self.lines = []
        self.lock = threading.Lock()
        self.sock = connect()
        self.sock.sendall(b'{"type":"Subscribe"}\n')
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        buf = b""
        while True:
            try:
                chunk = self.sock.recv(65536)
            except OSError:
                return
            if not chunk:
                return
            buf += chunk
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                with self.lock:
                    self.lines.append(json.loads(line))

    def find(self, pred):
        with self.lock:
            return next((e for e in self.lines if pred(e)), None)

    def count(self):
        with self.lock:
            return len(self.lines)

    def since(self, n):
        with self.lock:
            return self.lines[n:]


def request(req):
    """A request that must be answered without an error."""
    r = daemon_request(req, timeout=30)
    if r.get("type") == "Error":
        fail(f"{req['type']}: {r}")
    return r


# Every process a Daemon started, ended when the script ends, however it
# ends (a failed check ends it through sys.exit).
_started = []


@atexit.register
def _stop_started():
    for proc in _started:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


class Daemon:
    """A quarrind of the test's own, its output appended to LOG."""

    def __init__(self, q, log):
        self.q = q
        self.log = log
        self.proc = None

    def start(self):
        with open(self.log, "a") as log:
            self.proc = subprocess.Popen([self.q], stdout=log, stderr=subprocess.STDOUT)
        _started.append(self.proc)
        wait_for(30, lambda: daemon_up() or self.proc.poll() is not None, "the daemon to answer")
        if self.proc.poll() is not None:
            fail(f"the daemon ended at start with status {self.proc.returncode}")

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()

    def log_size(self):
        """Where its log ends now: what `log_since` reads after."""
        return os.path.getsize(self.log) if os.path.exists(self.log) else 0

    def log_since(self, offset):
        with open(self.log, errors="replace") as f:
            f.seek(offset)
            return f.read()

    def taken_again(self, offset, what):
        """The count of files a start logged after OFFSET as taken in again."""
        m = wait_for(60, lambda: TAKEN_AGAIN.search(self.log_since(offset)), what)
        return int(m.group(1)) + int(m.group(2))


def subscribe(path):
    with connect() as s, open(path, "w") as out:
        s.sendall(b'{"type":"Subscribe"}\n')
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            out.write(chunk.decode())
            out.flush()


def pick(value, path):
    """The values at a dotted PATH ("*" for every element of a list)."""
    values = [value]
    for key in filter(None, path.split(".")):
        if key == "*":
            values = [item for v in values for item in v]
        else:
            values = [v[int(key)] if isinstance(v, list) else v[key] for v in values]
    return values


class WebDriver:
    """A WebKitWebDriver on a loopback port, and its one session."""

    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def call(self, method, path, body=None, timeout=60):
        import urllib.error
        import urllib.request

        timeout *= slack

        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read())["value"]
        except urllib.error.HTTPError as e:
            said = e.read()[:2000]
            # A script the page's own reload cut short has no answer: a
            # wait asks again, of the new page.
            if "/execute/" in path and b"before the unload event" in said:
                return None
            fail(f"WebDriver {method} {path}: {said!r}")

    def s(self, method, path, body=None):
        return self.call(method, f"/session/{self.session}{path}", body)

    def run(self, script, *args):
        return self.s("POST", "/execute/async", {"script": script, "args": list(args)})

    def up(self):
        import urllib.request

        try:
            urllib.request.urlopen(self.base + "/status", timeout=1)
            return True
        except OSError:
            return False


def start_webdriver(start, port, env):
    """Starts WebKitWebDriver through START (the script's own starter, which
    keeps the process and its log) and waits until it answers.
    Returns (process, WebDriver)."""
    proc = start(["WebKitWebDriver", "--host=127.0.0.1", f"--port={port}"], "driver.log", env=env)
    d = WebDriver(port)
    wait_for(20, d.up, "WebKitWebDriver")
    return proc, d


def main(argv):
    if len(argv) == 3 and argv[1] == "send":
        sys.stdout.write(send_line(argv[2]))
    elif len(argv) == 4 and argv[1] == "field":
        for v in pick(json.loads(send_line(argv[2]))["data"], argv[3]):
            print(json.dumps(v) if isinstance(v, (list, dict)) else v)
    elif len(argv) == 3 and argv[1] == "subscribe":
        subscribe(argv[2])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
