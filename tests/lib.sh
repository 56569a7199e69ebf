# Shared by the end-to-end scripts: sourced at their start, and again inside
# the namespace they run the daemon in (through $QUARRIN_TEST_LIB, which
# sourcing it exports).
#
# What it gives (names kept stable: other scripts rely on them):
#   skip_unless_unshare FLAGS   exit 77 where unshare FLAGS is not permitted
#   scratch NAME                a fresh folder T, removed at the end with
#                               every process still using it
#   stop_leftovers              kills what still runs with its home or data
#                               folder in T (scratch does it at the end)
#   private_env                 HOME and XDG folders inside T
#   fail TEXT                   says what failed, shows the daemon's log, ends
#   wait_for SECONDS CMD...     true once CMD succeeds within SECONDS
#   daemon_start                starts $Q (log: $T/daemon.log, pid: $DAEMON),
#                               fails unless it answers ping within 20 s
#   daemon_stop                 asks $Q to stop, fails unless it exits with 0
#   daemon_send LINE            one request line to the daemon's socket;
#                               prints the response line
#   daemon_field LINE PATH      prints the response's data at PATH (dotted
#                               keys and indexes; "*": each list element)
#   daemon_subscribe FILE &     writes the event stream to FILE until the
#                               daemon ends; only in the background, where
#                               it becomes the process $! names
# The socket calls need python3 (tests/e2elib.py); $QUARRIN_PYTHON is that
# interpreter itself, found once.

QUARRIN_TEST_LIB=$(readlink -f "${QUARRIN_TEST_LIB:-$(dirname "$0")/lib.sh}")
export QUARRIN_TEST_LIB
# A wrapper script in front of python3 (as version managers put in PATH)
# takes seconds to start each time; the tests call it often.
if [ -z "${QUARRIN_PYTHON:-}" ] && command -v python3 >/dev/null; then
    QUARRIN_PYTHON=$(python3 -c 'import sys; print(sys.executable)')
    export QUARRIN_PYTHON
fi

# skip_unless_unshare FLAGS: skipped (exit 77) where unshare FLAGS is not
# permitted.
skip_unless_unshare() {
    if ! unshare "$1" true 2>/dev/null; then
        echo "SKIP: unshare $1 is not permitted here"
        exit 77
    fi
}

# scratch NAME: a fresh folder T under /tmp, removed when the script ends,
# however it ends (a failed check, a signal), after every process still
# running with its home or data folder inside T (see stop_leftovers).
scratch() {
    T=$(mktemp -d "/tmp/$1.XXXXXX")
    trap 'stop_leftovers; rm -rf "$T"' EXIT
    trap 'exit 143' TERM
    trap 'exit 130' INT
    trap 'exit 129' HUP
}

# stop_leftovers: kills every process whose environment puts its home or
# data folder inside T: a daemon a failed check left running, its helpers,
# whatever started them (this shell, the namespace's shell, a Python
# script). Repeated while any is found, so that one started by another as
# it ended is caught too.
stop_leftovers() {
    [ -n "${T:-}" ] && [ -d "$T" ] || return 0
    # Not from a shell living in T itself: it would find its own helpers.
    case "${HOME:-}" in "$T"/*) return 0 ;; esac
    for _round in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do
        _found=$(grep -lzF -e "HOME=$T/" /proc/[0-9]*/environ 2>/dev/null |
            sed -n 's|^/proc/\([0-9]*\)/environ$|\1|p' | grep -vx "$$" || true)
        [ -n "$_found" ] || return 0
        # shellcheck disable=SC2086
        kill -KILL $_found 2>/dev/null || true
        sleep 0.5
    done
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

# The socket client beside this file (see the list at the top).
daemon_send() { "$QUARRIN_PYTHON" "$(dirname "$QUARRIN_TEST_LIB")/e2elib.py" send "$1"; }
daemon_field() { "$QUARRIN_PYTHON" "$(dirname "$QUARRIN_TEST_LIB")/e2elib.py" field "$1" "$2"; }
daemon_subscribe() { exec "$QUARRIN_PYTHON" "$(dirname "$QUARRIN_TEST_LIB")/e2elib.py" subscribe "$1"; }

daemon_start() {
    "$Q" >> "$T/daemon.log" 2>&1 &
    DAEMON=$!
    wait_for 20 "$Q" ping || fail "the daemon never answered ping"
}

daemon_stop() {
    "$Q" stop > /dev/null || fail "stop failed"
    wait "$DAEMON" || fail "the daemon did not exit with status 0"
}
