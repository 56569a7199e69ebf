#!/bin/sh
# quarrind's log carries colour codes on a terminal only: written to a file it
# is plain text, on a terminal (script(1) gives it one) it is coloured, and
# NO_COLOR turns colour off there too.
# Usage: log_colour_e2e.sh QUARRIND
set -u
Q=$(readlink -f "$1")
. "$(dirname "$0")/lib.sh"
skip_unless_unshare -rn
command -v script >/dev/null || { echo "SKIP: script(1) is missing"; exit 77; }
scratch quarrin-log-colour
mkdir -p "$T/home" "$T/data"
mkdir -m 700 "$T/run"

export T Q
unshare -rn sh -eu <<'INNER'
. "$QUARRIN_TEST_LIB"
private_env
ESC=$(printf '\033')

# start_and_stop LOG COMMAND...: runs the daemon through COMMAND with its
# output in LOG, asks it to stop, and waits for it.
start_and_stop() {
    log=$1; shift
    "$@" >"$log" 2>&1 &
    pid=$!
    wait_for 20 "$Q" ping || { cat "$log"; fail "the daemon never answered ping"; }
    "$Q" stop >/dev/null || fail "stop failed"
    wait "$pid" || { cat "$log"; fail "the daemon did not end with status 0"; }
}

# To a file, with NO_COLOR unset: no escape anywhere.
unset NO_COLOR
start_and_stop "$T/file.log" "$Q"
grep -q 'quarrin daemon starting' "$T/file.log" || { cat "$T/file.log"; fail "no start line in the file"; }
! grep -q "$ESC" "$T/file.log" || { cat -v "$T/file.log"; fail "colour codes in a log written to a file"; }

# On a terminal: coloured.
start_and_stop "$T/tty.log" script -qec "$Q" /dev/null
grep -q "${ESC}\[2m.*quarrin daemon starting" "$T/tty.log" || { cat -v "$T/tty.log"; fail "no colour on a terminal"; }

# On a terminal with NO_COLOR: plain.
export NO_COLOR=1
start_and_stop "$T/tty-nocolor.log" script -qec "$Q" /dev/null
grep -q 'quarrin daemon starting' "$T/tty-nocolor.log" || { cat -v "$T/tty-nocolor.log"; fail "no start line on the terminal"; }
! grep -q "$ESC\[" "$T/tty-nocolor.log" || { cat -v "$T/tty-nocolor.log"; fail "colour codes under NO_COLOR"; }
echo "PASS"
INNER
