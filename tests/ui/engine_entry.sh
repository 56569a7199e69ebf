#!/bin/sh
# The engine's login entry: `quarrin --engine` with no display and no session
# bus becomes quarrind from the program's own folder (same process), which
# answers on its socket; nothing of the window program starts, and the
# AppImage variables are not passed on. With VERSION, its Status must report
# that version.
# Usage: engine_entry.sh QUARRIN [VERSION]
set -u
Q=$(readlink -f "$1")
V=${2:-}
for tool in unshare python3; do
    command -v $tool >/dev/null || { echo "SKIP: $tool is missing"; exit 77; }
done
unshare -rn true 2>/dev/null || { echo "SKIP: unshare -rn is not permitted here"; exit 77; }
[ -x "$(dirname "$Q")/quarrind" ] || { echo "FAIL: no quarrind beside $Q"; exit 1; }
T=$(mktemp -d /tmp/quarrin-engine.XXXXXX)
QUARRIN_TEST_LIB="$(dirname "$0")/../lib.sh" . "$(dirname "$0")/../lib.sh"
trap 'stop_leftovers; rm -rf "$T"' EXIT
trap 'exit 143' TERM
mkdir -p "$T/home" "$T/data" "$T/config" "$T/run"
chmod 700 "$T/run"
LIB=$(cd "$(dirname "$0")/.." && pwd)
export T Q V LIB
unshare -rn sh -c '
export HOME="$T/home" XDG_DATA_HOME="$T/data" XDG_CONFIG_HOME="$T/config" XDG_RUNTIME_DIR="$T/run"
export NO_COLOR=1 QUARRIN_ONLINE_PROBE=127.0.0.1:9
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
# As if started from inside some AppImage.
export APPIMAGE=/nowhere/Other.AppImage APPDIR=/nowhere ARGV0=Other
"$Q" --engine >"$T/out.log" 2>&1 &
pid=$!
exec python3 - "$pid" "$T" "$Q" "$LIB" "$V" <<"PY"
import os, sys, time
pid, T, Q, V = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[5]
sys.path.insert(0, sys.argv[4])
from e2elib import daemon_request as request
def fail(msg):
    print("FAIL:", msg)
    print("--- output"); print(open(os.path.join(T, "out.log"), errors="replace").read()[-3000:])
    try: os.kill(pid, 15)
    except OSError: pass
    sys.exit(1)
answer = None
end = time.monotonic() + 30
while time.monotonic() < end and answer is None:
    try:
        answer = request({"type": "Ping"})
    except OSError:
        if not os.path.exists(f"/proc/{pid}"): fail("quarrin --engine ended without a daemon")
        time.sleep(0.1)
if answer is None: fail("no answer to Ping")
if V:
    status = request({"type": "Status"})
    if status.get("type") != "Status" or status["data"].get("version") != V:
        fail(f"Status answered {status}, expected version {V}")
# The process that was quarrin is quarrind now, the one in the same folder.
exe = os.readlink(f"/proc/{pid}/exe")
if os.path.realpath(exe) != os.path.realpath(os.path.join(os.path.dirname(Q), "quarrind")):
    fail(f"the answering process runs {exe}")
env = open(f"/proc/{pid}/environ", "rb").read().split(b"\0")
leaked = [e for e in env if e.split(b"=")[0] in (b"APPIMAGE", b"APPDIR", b"ARGV0")]
if leaked: fail(f"passed on to quarrind: {leaked}")
if not any(e == b"HOME=" + os.environ["HOME"].encode() for e in env): fail("quarrind lost the environment")
request({"type": "Shutdown"})
end = time.monotonic() + 20
while time.monotonic() < end and os.path.exists(f"/proc/{pid}") and open(f"/proc/{pid}/stat").read().split()[2] != "Z":
    time.sleep(0.1)
out = open(os.path.join(T, "out.log"), errors="replace").read()
for bad in ("cannot open display", "Gtk-", "GLib-", "Gdk-", "WebKit"):
    if bad in out: fail(f"the window program started: {bad!r} in its output")
print("ok: quarrin --engine became quarrind, answered Ping, no window program, no AppImage variables")
PY
'
