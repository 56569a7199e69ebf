# Shared by the end-to-end scripts: sourced at their start, and again inside
# the namespace they run the daemon in (through $QUARRIN_TEST_LIB, which
# sourcing it exports).

QUARRIN_TEST_LIB=$(readlink -f "${QUARRIN_TEST_LIB:-$(dirname "$0")/lib.sh}")
export QUARRIN_TEST_LIB

# skip_unless_unshare FLAGS: skipped (exit 77) where unshare FLAGS is not
# permitted.
skip_unless_unshare() {
    if ! unshare "$1" true 2>/dev/null; then
        echo "SKIP: unshare $1 is not permitted here"
        exit 77
    fi
}

# scratch NAME: a fresh folder T under /tmp, removed when the script ends.
scratch() {
    T=$(mktemp -d "/tmp/$1.XXXXXX")
    trap 'rm -rf "$T"' EXIT
}

# private_env: HOME, data and runtime folders inside T; the connectivity
# probe meets a closed loopback port, never the outside.
private_env() {
    export HOME="$T/home" XDG_DATA_HOME="$T/data" XDG_RUNTIME_DIR="$T/run" NO_COLOR=1
    export QUARRIN_ONLINE_PROBE=127.0.0.1:9
}

# fail TEXT: says what failed, shows the daemon's log (its last LOG_TAIL
# lines when that is set), runs FAIL_HOOK when set, and ends the test.
fail() {
    echo "FAIL: $*"
    if [ -n "${LOG_TAIL:-}" ]; then
        echo "--- daemon log (last $LOG_TAIL lines)"
        tail -n "$LOG_TAIL" "$T/daemon.log"
    else
        echo "--- daemon log"
        cat "$T/daemon.log"
    fi
    if [ -n "${FAIL_HOOK:-}" ]; then eval "$FAIL_HOOK"; fi
    exit 1
}

# wait_for SECONDS COMMAND...: true once the command succeeds.
wait_for() {
    n=$(( $1 * 10 )); shift
    while [ "$n" -gt 0 ]; do
        if "$@" >/dev/null 2>&1; then return 0; fi
        sleep 0.1; n=$((n - 1))
    done
    return 1
}

# The private daemon's socket, as the scripts reach it (python3 does the
# talking: one request line out, one answer line back).
QUARRIN_ASK_PY='
import json, os, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(os.environ["XDG_RUNTIME_DIR"] + "/quarrin/quarrin.daemon.sock")
s.sendall(sys.argv[1].encode() + b"\n")
buf = b""
while not buf.endswith(b"\n"):
    chunk = s.recv(65536)
    if not chunk:
        break
    buf += chunk
if len(sys.argv) < 3:
    sys.stdout.write(buf.decode())
    sys.exit(0)
v = json.loads(buf)["data"]
for k in filter(None, sys.argv[2].split(".")):
    v = v[int(k)] if isinstance(v, list) else v[k]
print(json.dumps(v) if isinstance(v, (list, dict)) else v)
'

# daemon_ask REQUEST: sends the JSON request to the daemon of private_env
# and prints its answer line.
daemon_ask() {
    python3 -c "$QUARRIN_ASK_PY" "$1"
}

# daemon_field REQUEST PATH: one field of the answer's data (PATH: keys
# joined by dots, numbers index lists; empty for the whole data), objects
# and lists as JSON.
daemon_field() {
    python3 -c "$QUARRIN_ASK_PY" "$1" "$2"
}
