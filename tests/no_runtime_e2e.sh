#!/bin/sh
# A real quarrind started without XDG_RUNTIME_DIR: its socket is a file in a
# folder of its user's own below /tmp. Another user cannot take its place by
# holding the abstract name daemons once used, nor keep it from starting by
# making that folder first: when the folder is another user's, open to
# others, a link or not a folder, the daemon and its command line both use a
# private folder in the home instead (a shorter one for a long home), and
# keep to it.
# Needs root (a second user, nobody) and a mount namespace with its own /tmp.
# Usage: no_runtime_e2e.sh QUARRIND
set -u
Q=$(readlink -f "$1")
. "$(dirname "$0")/lib.sh"
if [ "$(id -u)" != 0 ] || ! unshare -mn true 2>/dev/null; then
    echo "SKIP: needs root and unshare -mn"
    exit 77
fi
if ! command -v setpriv >/dev/null || ! command -v python3 >/dev/null; then
    echo "SKIP: setpriv and python3 are needed"
    exit 77
fi
# Not below /tmp: the namespace mounts a fresh /tmp over it.
T=$(mktemp -d /var/tmp/quarrin-noruntime.XXXXXX)
trap 'stop_leftovers; rm -rf "$T"' EXIT
chmod 755 "$T"
mkdir -p "$T/home" "$T/data" "$T/elsewhere"
cat > "$T/squat.py" <<'PY'
import os, socket, sys, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
if sys.argv[1] == "abstract":
    s.bind("\0" + sys.argv[2])
else:
    os.makedirs(os.path.dirname(sys.argv[2]), mode=0o777, exist_ok=True)
    os.chmod(os.path.dirname(sys.argv[2]), 0o777)
    s.bind(sys.argv[2])
    os.chmod(sys.argv[2], 0o777)
s.listen(8)
print("ready", flush=True)
time.sleep(600)
PY

# The namespace's fresh /tmp hides whatever lies below the real one, which
# may hold this checkout: the daemon and the test library go along in $T.
mkdir -p "$T/bin" "$T/lib"
cp "$Q" "$T/bin/quarrind"
cp "$QUARRIN_TEST_LIB" "$(dirname "$QUARRIN_TEST_LIB")/e2elib.py" "$T/lib/"
Q="$T/bin/quarrind"
QUARRIN_TEST_LIB="$T/lib/lib.sh"
chmod -R a+rX "$T/bin" "$T/lib"
export T Q QUARRIN_TEST_LIB
unshare -mn sh -eu <<'INNER'
. "$QUARRIN_TEST_LIB"
mount --make-rprivate /
mount -t tmpfs -o mode=1777 tmpfs /tmp
export HOME="$T/home" XDG_DATA_HOME="$T/data" NO_COLOR=1 QUARRIN_ONLINE_PROBE=127.0.0.1:9
unset XDG_RUNTIME_DIR
# squat HOW NAME &: the other user holds a socket; only in the background,
# where it becomes the process $! names.
squat() {
    exec env -i PATH="$PATH" HOME=/nonexistent setpriv --reuid=nobody --regid=nogroup --clear-groups \
        /usr/bin/python3 "$T/squat.py" "$@"
}
SQUAT=
trap 'if [ -n "$SQUAT" ]; then kill "$SQUAT" 2>/dev/null || true; fi' EXIT
UID0=$(id -u)
FOLDER="/tmp/quarrin-$UID0"
SOCK="$FOLDER/quarrin.daemon.sock"

# The other user holds the abstract name a daemon without a runtime folder
# used to take.
squat abstract "quarrin.daemon.sock.$UID0" > "$T/squat.out" &
SQUAT=$!
wait_for 10 grep -q ready "$T/squat.out" || fail "the squatter did not start"
daemon_start
[ -S "$SOCK" ] || fail "no socket at $SOCK"
[ "$(stat -c '%a %u' "$FOLDER")" = "700 $UID0" ] || fail "the folder is not private: $(stat -c '%a %u' "$FOLDER")"
daemon_stop
kill "$SQUAT"
wait "$SQUAT" 2>/dev/null || true
rm -rf "$FOLDER"

OWN="$HOME/.cache/quarrin-run"
# private WHAT: the daemon starts in the private place and the command line
# finds it there.
private() {
    daemon_start
    [ -S "$OWN/quarrin.daemon.sock" ] || fail "$1: no socket at $OWN: $(ls -la "$OWN" 2>&1)"
    [ "$(stat -c '%a %u' "$OWN")" = "700 $UID0" ] || fail "$1: the private folder is $(stat -c '%a %u' "$OWN")"
    "$Q" ping > /dev/null || fail "$1: the command line did not find the daemon"
    daemon_stop
}

# The other user made the folder first, and listens in it: the command line
# never talks to it, and the daemon starts all the same.
squat file "$SOCK" > "$T/squat.out" &
SQUAT=$!
wait_for 10 grep -q ready "$T/squat.out" || fail "the squatter did not start"
if "$Q" ping > "$T/ping.out" 2>&1; then fail "the command line talked to another user's socket"; fi
grep -q "could not reach daemon on $OWN/quarrin.daemon.sock" "$T/ping.out" || fail "ping: $(cat "$T/ping.out")"
private "another user's folder"
kill "$SQUAT"
wait "$SQUAT" 2>/dev/null || true
SQUAT=
rm -rf "$FOLDER"
# Once used, the private place is kept to though /tmp is free again.
private "the place kept to"
[ ! -e "$FOLDER" ] || fail "the daemon went back to $FOLDER"

# taken WHAT: with the private place not made yet.
taken() { rm -rf "$OWN"; private "$1"; }
mkdir -m 755 "$FOLDER"
taken "a folder open to others"
rmdir "$FOLDER"

ln -s "$T/elsewhere" "$FOLDER"
taken "a link"
rm "$FOLDER"
[ -z "$(ls -A "$T/elsewhere")" ] || fail "something was made through the link: $(ls -A "$T/elsewhere")"

touch "$FOLDER"
taken "a file"
rm "$FOLDER"

# A home too long for the usual name: a short one of the same kind.
LONG="$T/$(printf 'h%.0s' $(seq 1 60))"
mkdir -p "$LONG"
touch "$FOLDER"
SHORT_HOME=$HOME
HOME=$LONG
daemon_start
[ -S "$LONG/.qr/d.sock" ] || fail "a long home: no socket at $LONG/.qr/d.sock"
"$Q" ping > /dev/null || fail "a long home: the command line did not find the daemon"
daemon_stop
HOME=$SHORT_HOME
rm "$FOLDER"

# And with the shared place clear and no private one, /tmp it is again.
rm -rf "$OWN"
daemon_start
[ -S "$SOCK" ] || fail "no socket at $SOCK"
daemon_stop
echo "PASS"
INNER
