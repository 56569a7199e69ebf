#!/bin/sh
# Runs a command on an X server of its own.
# Usage: private_x.sh DIR FIRST_DISPLAY COMMAND [ARG...]
#
# - The display is the first number from FIRST_DISPLAY that Xvfb can lock.
#   Xvfb takes the lock itself and ends when the number is in use, so two
#   runs side by side never share one. It counts as up once its lock names
#   it and it answers a client: no signal that can come too early or not
#   at all.
# - -noreset: the server is never rebuilt when its last client goes. A
#   rebuild while the test's next program connects (a window poll ending
#   just as the program starts) made that program fail with "cannot open
#   display".
# - DIR keeps the cookie, the display number and the server's log; the log
#   is printed when the server does not come up or ends under the command.
set -u
DIR=$1
N=$2
shift 2
AUTH=$DIR/xauth
LOG=$DIR/xvfb.log
XPID=
trap '[ -n "$XPID" ] && { kill $XPID 2>/dev/null; wait $XPID 2>/dev/null; }' EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

cookie=$(mcookie)
# Ours once the lock names our server and a client is answered on it.
ready() {
    [ "$(tr -d ' ' 2>/dev/null <"/tmp/.X$N-lock")" = "$XPID" ] &&
        DISPLAY=:$N XAUTHORITY=$AUTH timeout 10 xwininfo -root >/dev/null 2>&1
}
tries=0
while :; do
    while [ -e "/tmp/.X$N-lock" ]; do N=$((N + 1)); done
    : >"$AUTH"
    echo "add :$N MIT-MAGIC-COOKIE-1 $cookie" | xauth -q -f "$AUTH" source - ||
        { echo "FAIL: xauth could not write $AUTH"; exit 1; }
    Xvfb ":$N" -noreset -screen 0 "${PRIVATE_X_SCREEN:-1280x800x24}" -nolisten tcp -auth "$AUTH" >"$LOG" 2>&1 &
    XPID=$!
    waited=0
    until ready; do
        kill -0 $XPID 2>/dev/null || break
        if [ $waited -ge 300 ]; then
            echo "FAIL: Xvfb :$N did not come up in 30 s"
            cat "$LOG"
            exit 1
        fi
        waited=$((waited + 1))
        sleep 0.1
    done
    kill -0 $XPID 2>/dev/null && break
    # Ended without taking the display: most often another server took the
    # number between our look at its lock and our start.
    wait $XPID 2>/dev/null
    XPID=
    tries=$((tries + 1))
    if [ $tries -ge 20 ]; then
        echo "FAIL: no X display could be started, the last at :$N"
        cat "$LOG"
        exit 1
    fi
    N=$((N + 1))
done
echo "$N" >"$DIR/xvfb.display"

DISPLAY=:$N XAUTHORITY=$AUTH "$@"
status=$?
if ! kill -0 $XPID 2>/dev/null; then
    echo "--- the X server ended under the command; its log:"
    cat "$LOG"
fi
exit $status
