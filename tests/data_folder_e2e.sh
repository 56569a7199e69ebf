#!/bin/sh
# End-to-end: the data folder is the user's alone, and nothing in it is
# opened through a link or waited on. A real quarrind, with a home of mode
# 755 and the umask 022 of many sessions:
#   - its new data folder and trash are 700, its files 600; opened up, they
#     are private again after the next start;
#   - quarrind.lock as a link to the user's notes: the start fails naming
#     it, and the notes are as they were;
#   - a FIFO at the history's log or index: the start does not wait on it,
#     and fails naming it;
#   - a lock file naming a quarrind that no longer holds it: the start takes
#     the lock and the file names the new holder.
# Usage: data_folder_e2e.sh QUARRIND
set -u
Q=$(readlink -f "$1")
. "$(dirname "$0")/lib.sh"
skip_unless_unshare -rn
if ! command -v python3 >/dev/null; then
    echo "SKIP: python3 is needed to talk to the socket"
    exit 77
fi
scratch quarrin-data-folder-e2e
mkdir -p "$T/home"
chmod 755 "$T/home"
mkdir -m 700 "$T/run"

export T Q
unshare -rn sh -eu <<'INNER'
. "$QUARRIN_TEST_LIB"
private_env
umask 022
D="$T/data/quarrin"

# mode_is EXPECTED PATH...: every path has that mode.
mode_is() {
    want=$1; shift
    for p in "$@"; do
        got=$(stat -c %a "$p") || fail "$p is missing"
        [ "$got" = "$want" ] || fail "$p has mode $got, not $want"
    done
}
private() {
    mode_is 700 "$D"
    [ ! -e "$D/trash" ] || mode_is 700 "$D/trash"
    mode_is 600 "$D/settings.json" "$D/history.sqlite" "$D/history.sqlite-wal" "$D/history.sqlite-shm" \
        "$D/history.sqlite-wal.owner" "$D/quarrind.lock"
}

daemon_start
private
daemon_stop

# Opened up (a copy with the usual modes, a chmod -R): private again.
mkdir -p "$D/trash"
chmod 755 "$D" "$D/trash"
chmod 644 "$D/settings.json" "$D/history.sqlite" "$D/history.sqlite-wal.owner" "$D/quarrind.lock"
daemon_start
private
daemon_stop

# A start that must fail at once, naming NAME: status 1 within the limit.
refused() {
    name=$1
    : > "$T/start.log"
    status=0
    timeout 60 "$Q" > "$T/start.log" 2>&1 || status=$?
    [ "$status" = 1 ] || { cat "$T/start.log"; fail "a start beside $name ended with $status, not 1"; }
    grep -qF "$D/$name" "$T/start.log" || { cat "$T/start.log"; fail "the failure does not name $name"; }
}

# The lock file as a link to the user's notes.
printf 'my notes\n' > "$T/home/notes.txt"
rm "$D/quarrind.lock"
ln -s "$T/home/notes.txt" "$D/quarrind.lock"
refused quarrind.lock
[ "$(cat "$T/home/notes.txt")" = "my notes" ] || fail "the notes were changed: $(cat "$T/home/notes.txt")"
rm "$D/quarrind.lock"

# A FIFO at the history's log, then at its index.
for name in history.sqlite-wal history.sqlite-shm; do
    mkfifo "$D/$name"
    refused "$name"
    [ -p "$D/$name" ] || fail "$name is no longer the FIFO it was"
    rm "$D/$name"
done

# A lock file naming an instance that is gone.
sh -c 'echo $$ > "$T/gone.pid"'
cp "$T/gone.pid" "$D/quarrind.lock"
daemon_start
[ "$(cat "$D/quarrind.lock")" = "$DAEMON" ] || fail "the lock names $(cat "$D/quarrind.lock"), not $DAEMON"
daemon_stop
echo "PASS: private modes made and mended; a link and FIFOs refused by name; a stale lock taken over"
INNER
