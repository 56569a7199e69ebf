#!/bin/sh
# A real quarrind and the peers of its socket: a client that opens 1,024 event
# streams and goes leaves no place taken (a request is answered at once, and
# the streams' places are free again without any event firing), and 60 peers
# that each send an unfinished 8 MiB line make the daemon hold no more memory
# than the budget of unfinished lines lets through, and give it back once
# they are gone.
# Usage: socket_e2e.sh QUARRIND
set -u
Q=$(readlink -f "$1")
. "$(dirname "$0")/lib.sh"
skip_unless_unshare -rn
if ! command -v python3 >/dev/null; then
    echo "SKIP: python3 is needed to talk to the socket"
    exit 77
fi
scratch quarrin-socket
mkdir -p "$T/home" "$T/data/quarrin"
mkdir -m 700 "$T/run"
printf '{"schema_version":10,"rules":[],"paused":false,"ignore_globs":[],"trash":null}' \
    > "$T/data/quarrin/settings.json"

export T Q
unshare -rn sh -eu <<'INNER'
. "$QUARRIN_TEST_LIB"
private_env
# Room for the peers below, in the daemon and in the clients.
ulimit -n 8192
daemon_start
export DAEMON
"$QUARRIN_PYTHON" - <<'PY'
import os, socket, subprocess, sys, time
sys.path.insert(0, os.path.dirname(os.environ["QUARRIN_TEST_LIB"]))
import e2elib as e
e.logs = [os.environ["T"] + "/daemon.log"]
pid = int(os.environ["DAEMON"])

def rss_kib():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    e.fail("no VmRSS for the daemon")

def socket_fds():
    n = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            n += os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:")
        except OSError:
            pass
    return n

def ping_once():
    # One attempt: a refusal ("too many connections") is an answer too.
    return e.daemon_request({"type": "Ping"}, timeout=10).get("type")

base_fds = socket_fds()
# 1,024 event streams from one client that then exits without a word.
child = subprocess.Popen([sys.executable, "-c", """
import os, socket, sys
sys.path.insert(0, os.path.dirname(os.environ["QUARRIN_TEST_LIB"]))
import e2elib as e
held = []
for i in range(1024):
    s = e.connect(10)
    s.sendall(b'{"type":"Subscribe"}\\n')
    held.append(s)
print("subscribed", flush=True)
sys.stdin.readline()
"""], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
if child.stdout.readline().strip() != "subscribed":
    e.fail("the subscribing client did not get its streams")
# While it lives, a request still finds a place.
answer = ping_once()
if answer != "Pong":
    e.fail(f"with 1,024 streams open a Ping got {answer}")
child.stdin.close()
child.wait()
# And once it is gone, at once: no event fires meanwhile.
answer = ping_once()
if answer != "Pong":
    e.fail(f"after the subscriber left a Ping got {answer}")
# Its streams are closed although no event came that could fail to reach it.
e.wait_for(20, lambda: socket_fds() <= base_fds, "the gone client's streams to be closed")

# 60 peers, each an unfinished 8 MiB line; the daemon's resident memory is
# watched all along.
import threading
before = rss_kib()
peak = [before]
watching = [True]
def watch():
    while watching[0]:
        peak[0] = max(peak[0], rss_kib())
        time.sleep(0.005)
watcher = threading.Thread(target=watch)
watcher.start()
chunk = b"x" * (1 << 20)
peers = []
for i in range(60):
    s = e.connect(30)
    s.sendall(b'{"type":"GetRule","id":"')
    try:
        for mib in range(8):
            s.sendall(chunk)
    except OSError:
        pass  # closed to make room: the budget at work
    peers.append(s)
# Each send above returned once the daemon had read all but what the socket
# buffers hold.
if ping_once() != "Pong":
    e.fail("no Pong after the unfinished lines")
watching[0] = False
watcher.join()
during = peak[0]
for s in peers:
    s.close()
e.wait_for(20, lambda: ping_once() == "Pong", "a Pong after the peers left")
grown = (during - before) / 1024
print(f"resident: {before/1024:.1f} MiB before, at most {during/1024:.1f} MiB with 60 unfinished 8 MiB lines")
if grown >= 30:
    e.fail(f"the unfinished lines grew the daemon by {grown:.1f} MiB (the budget is 16 MiB)")
# Given back: within a little of where it was once they are gone.
after = e.wait_for(20, lambda: (lambda r: r if (r - before) / 1024 < 8 else None)(rss_kib()),
                   "the memory of closed connections to be given back")
print(f"resident after they left: {after/1024:.1f} MiB")
PY
daemon_stop
echo "PASS"
INNER
