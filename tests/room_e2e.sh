#!/bin/sh
# End-to-end: files whose destination's disk is full (a disk of its own,
# while the data folder's has room), with a real quarrind in its own user,
# mount and network namespace (a small tmpfs stands in for the full disk).
#   - the status says how many files wait for room, and in which folder,
#     also through `quarrind status`
#   - while the disk stays full, the tries write next to nothing, however
#     busy other files keep the engine (MODE busy)
#   - once room comes, every waiting file is filed with no other file
#     arriving: in the running engine (MODE running), or after a kill and
#     a start that found the disk still full (MODE restart)
#   - the status then says no more of it
#   - with 200 files waiting, rule edits that leave them going to the full
#     disk, or send them to another folder of it, write next to nothing; an
#     edit that sends them elsewhere has them filed there (MODE edit)
# Usage: room_e2e.sh QUARRIND MODE
set -u
Q=$(readlink -f "$1")
MODE=$2
. "$(dirname "$0")/lib.sh"
skip_unless_unshare -rnm
if ! command -v python3 >/dev/null; then
    echo "SKIP: python3 is needed to talk to the socket"
    exit 77
fi
scratch quarrin-room-e2e
mkdir -p "$T/home" "$T/data/quarrin" "$T/in" "$T/full" "$T/busy" "$T/out" "$T/stage"
cat > "$T/data/quarrin/settings.json" <<JSON
{"schema_version":10,"rules":[
 {"id":"full","name":"Onto a full disk","enabled":true,"watch":{"folders":["$T/in"],"recursive":false},
  "triggers":["Created","Modified","Renamed"],"condition":{"type":"Always"},
  "actions":[{"type":"Place","folder":"$T/full/pdf"}]},
 {"id":"busy","name":"Something else","enabled":true,"watch":{"folders":["$T/busy"],"recursive":false},
  "triggers":["Created","Modified","Renamed"],"condition":{"type":"Always"},
  "actions":[{"type":"Place","folder":"$T/out"}]}],
 "paused":false,"ignore_globs":[],"trash":null}
JSON

# The bytes the process has written (every write call, whatever the disk).
cat > "$T/io.py" <<'PY'
import sys
for line in open(f"/proc/{sys.argv[1]}/io"):
    if line.startswith("wchar:"):
        print(line.split()[1])
PY

export T Q MODE
unshare -rnm sh -eu <<'INNER'
. "$QUARRIN_TEST_LIB"
mkdir -p "$T/run" && chmod 700 "$T/run"
private_env
FILES=20
[ "$MODE" = edit ] && FILES=200
# 24 MiB, all but about 600 KiB of it taken: no 1 MiB file fits.
mount -t tmpfs -o size=24m quarrin-full "$T/full"
mkdir "$T/full/pdf"
head -c $((24 * 1024 * 1024 - 600 * 1024)) /dev/zero > "$T/full/filler" 2>/dev/null || true
# Through the command line, which prints the status as it is (and is quick
# to ask, where a loaded machine starts an interpreter slowly).
waits_for_room() { "$Q" status | grep -q "\"files\": $1\$"; }
none_waits() { "$Q" status | grep -q '"version"' && ! "$Q" status | grep -q waiting_for_room; }
filed() { [ "$(ls "$T/full/pdf" | wc -l)" = "$1" ]; }
written() { "$QUARRIN_PYTHON" "$T/io.py" "$DAEMON"; }
daemon_start

i=0
while [ "$i" -lt "$FILES" ]; do
    head -c 1048576 /dev/urandom > "$T/stage/doc$i.pdf"
    mv "$T/stage/doc$i.pdf" "$T/in/doc$i.pdf"
    i=$((i + 1))
done
wait_for 180 waits_for_room "$FILES" ||
    fail "the status never said that $FILES files wait for room: $("$Q" status)"
[ "$(daemon_field '{"type":"Status"}' waiting_for_room.0.folder)" = "$T/full/pdf" ] ||
    fail "the status does not name the folder that wants room: $(daemon_send '{"type":"Status"}')"
"$Q" status | grep -qF "\"folder\": \"$T/full/pdf\"" || fail "quarrind status does not name the folder that wants room"

if [ "$MODE" = restart ]; then
    kill -9 "$DAEMON"
    wait "$DAEMON" 2>/dev/null || true
    daemon_start
    wait_for 180 waits_for_room "$FILES" ||
        fail "after the restart the status never said that $FILES files wait for room"
fi

if [ "$MODE" = edit ]; then
    # Rule edits that leave the files going where there is no room: no try
    # is made (each would write about 600 KiB before the disk refuses it).
    sleep 2
    BEFORE=$(written)
    for n in 1 2 3; do
        daemon_send '{"type":"SetRuleEnabled","id":"busy","enabled":false}' | grep -q '"Ok"' || fail "an edit failed"
        daemon_send '{"type":"SetRuleEnabled","id":"busy","enabled":true}' | grep -q '"Ok"' || fail "an edit failed"
    done
    daemon_send '{"type":"Ping"}' >/dev/null
    sleep 8
    AFTER=$(written)
    echo "written after 6 rule edits while the disk stayed full: $((AFTER - BEFORE)) bytes"
    [ $((AFTER - BEFORE)) -lt 2000000 ] || fail "6 rule edits with $FILES files waiting wrote $((AFTER - BEFORE)) bytes"
    [ "$(ls "$T/full/pdf" | wc -l)" = 0 ] || fail "the full disk holds: $(ls -A "$T/full/pdf")"
    waits_for_room "$FILES" || fail "the files no longer wait for room: $("$Q" status)"
    # The rule edited to place its files in folder $1.
    place_in() {
        RULE="{\"id\":\"full\",\"name\":\"Elsewhere\",\"enabled\":true,\"watch\":{\"folders\":[\"$T/in\"],\"recursive\":false},"
        RULE="$RULE\"triggers\":[\"Created\",\"Modified\",\"Renamed\"],\"condition\":{\"type\":\"Always\"},"
        RULE="$RULE\"actions\":[{\"type\":\"Place\",\"folder\":\"$1\"}]}"
        ANSWER=$(daemon_send "{\"type\":\"UpdateRule\",\"rule\":$RULE}")
        echo "$ANSWER" | grep -q '"Ok"' || fail "the edit that sends the files to $1 failed: $ANSWER"
    }
    # An edit that sends them to another folder of the same full disk: no
    # try there either.
    BEFORE=$(written)
    place_in "$T/full/other"
    daemon_send '{"type":"Ping"}' >/dev/null
    sleep 8
    AFTER=$(written)
    echo "written after an edit to another folder of the full disk: $((AFTER - BEFORE)) bytes"
    [ $((AFTER - BEFORE)) -lt 2000000 ] ||
        fail "an edit to another folder of the full disk with $FILES files waiting wrote $((AFTER - BEFORE)) bytes"
    [ -z "$(ls -A "$T/full/other" 2>/dev/null)" ] || fail "the full disk's other folder holds: $(ls -A "$T/full/other")"
    waits_for_room "$FILES" || fail "the files no longer wait for room: $("$Q" status)"
    # An edit that sends them elsewhere: each has its try there.
    place_in "$T/out"
    wait_for 180 sh -c "[ \"\$(ls '$T/out' | grep -c '^doc')\" = $FILES ]" ||
        fail "$(ls "$T/out" | grep -c '^doc') of $FILES files were filed elsewhere after the edit"
    wait_for 30 none_waits || fail "the status still says files wait for room: $("$Q" status)"
    daemon_stop
    echo "PASS ($MODE)"
    exit 0
fi

if [ "$MODE" = busy ]; then
    # While the disk stays full, with another file arriving every second to
    # keep the engine busy: what the tries write stays small (each that
    # wrote until the disk refused would write about 600 KiB, $FILES of
    # them every few seconds).
    sleep 2
    BEFORE=$(written)
    i=0
    while [ "$i" -lt 12 ]; do
        echo "busy $i" > "$T/busy/note$i.txt"
        sleep 1
        i=$((i + 1))
    done
    AFTER=$(written)
    echo "written while the disk stayed full: $((AFTER - BEFORE)) bytes"
    [ $((AFTER - BEFORE)) -lt 6000000 ] || fail "the tries wrote $((AFTER - BEFORE)) bytes while the disk stayed full"
    wait_for 30 sh -c "[ -z \"\$(ls '$T/busy')\" ]" || fail "the other files were not filed"
else
    # Nothing else arrives from here on: the engine has nothing else to do.
    sleep 8
fi
[ "$(ls "$T/full/pdf" | wc -l)" = 0 ] || fail "the full disk holds: $(ls -A "$T/full/pdf")"

# Room comes.
rm "$T/full/filler"
wait_for 40 filed "$FILES" ||
    fail "$(ls "$T/full/pdf" | wc -l) of $FILES files were filed once room came"
[ "$(ls "$T/in" | wc -l)" = 0 ] || fail "files left behind: $(ls "$T/in")"
wait_for 20 none_waits ||
    fail "the status still says files wait for room: $("$Q" status)"
rows=$(daemon_field '{"type":"GetHistory","limit":1000}' '*.file' | grep -c "^$T/in/" || true)
[ "$rows" = "$FILES" ] || fail "the filed files have $rows rows, not $FILES"
daemon_stop
echo "PASS ($MODE)"
INNER
