#!/bin/sh
# End-to-end run of a real quarrind around its history and its saves: the
# statistics while sqlite3 changes the history, before and after a restart;
# every setting change against a read-only data folder; a damaged runs
# table; log lines of hostile file names; and the command line's checks.
# Runs in its own user, network and mount namespace.
# Usage: history_e2e.sh QUARRIND
set -u
Q=$(readlink -f "$1")
. "$(dirname "$0")/lib.sh"
skip_unless_unshare -rnm
for tool in python3 sqlite3; do
    if ! command -v "$tool" >/dev/null; then
        echo "SKIP: $tool is needed (scripts/setup installs it)"
        exit 77
    fi
done
scratch quarrin-history-e2e
mkdir -p "$T/home" "$T/data/quarrin" "$T/in" "$T/out"
cat > "$T/data/quarrin/settings.json" <<JSON
{"schema_version":10,"rules":[{"id":"m1","name":"Move texts","enabled":true,
 "watch":{"folders":["$T/in"],"recursive":false},"triggers":["Created","Modified"],
 "condition":{"type":"Text","target":"Name","op":"EndsWith","value":".txt"},
 "actions":[{"type":"Place","folder":"$T/out"}]}],
 "paused":false,"ignore_globs":["*.part"],"trash":null}
JSON

export T Q
unshare -rnm sh -eu <<'INNER'
. "$QUARRIN_TEST_LIB"
mkdir -p "$T/run" && chmod 700 "$T/run"
private_env
D="$T/data/quarrin"
DB="$D/history.sqlite"
ask() { daemon_send "$1"; }
field() { daemon_field "$1" "$2"; }
sql() { sqlite3 -cmd ".timeout 5000" "$DB" "$1"; }
runs() { field '{"type":"GetStats"}' total_runs; }
errors() { field '{"type":"GetStats"}' errors; }

daemon_start
daemon_subscribe "$T/events.txt" &
SUB=$!
sleep 0.5

# A file name carrying a line break and a terminal escape cannot forge a
# log line.
EVIL=$(printf 'evil\n2020-01-01T00:00:00.000000Z  INFO engine: forged\033[2J.txt')
echo x > "$T/in/$EVIL"
echo y > "$T/in/plain.txt"
wait_for 30 test -f "$T/out/plain.txt" || fail "plain.txt was not moved"
wait_for 30 test ! -e "$T/in/$EVIL" || fail "the hostile name was not moved"
wait_for 10 grep -q 'evil\\n2020-01-01' "$T/daemon.log" || fail "the line break was not escaped"
! grep -q '^2020-01-01' "$T/daemon.log" || fail "a file name forged a log line"
! grep -q "$(printf '\033')\[2J" "$T/daemon.log" || fail "a raw escape reached the log"
grep -q 'forged\\x1b\[2J' "$T/daemon.log" || fail "the escape was not written as \\x1b"

# Statistics follow what sqlite3 does to the history, live and after a restart.
wait_for 10 sh -c '. "$QUARRIN_TEST_LIB"; [ "$(daemon_field "{\"type\":\"GetStats\"}" total_runs)" = 2 ]' \
    || fail "two runs expected, got $(runs)"
sql "DELETE FROM runs WHERE file LIKE '%plain.txt'"
[ "$(runs)" = 1 ] || fail "a deleted run is still counted: $(runs)"
sql "INSERT INTO runs (run_id, rule_id, rule_name, file, at_unix, status, error, records)
     VALUES ('ext-1', 'm1', 'Move texts', '/x/old.txt', 1700000000, 'error', 'disk full', '[]')"
[ "$(runs)" = 2 ] && [ "$(errors)" = 1 ] || fail "an inserted failed run is not counted: $(runs) $(errors)"
field '{"type":"GetStats"}' recent_failures.0.error | grep -q 'disk full' || fail "the failure is not listed"
field '{"type":"GetHistory","limit":1000}' '*.run_id' | sort > "$T/rows-before-stop"
[ "$(wc -l < "$T/rows-before-stop")" = 2 ] || fail "the history before the stop: $(cat "$T/rows-before-stop")"
daemon_stop
# After a stop the history file alone holds every row: a copy of it without
# its write-ahead log is the whole history.
mkdir "$T/copy"
cp "$DB" "$T/copy/history.sqlite"
sqlite3 "$T/copy/history.sqlite" "SELECT run_id FROM runs ORDER BY run_id" | sort > "$T/rows-in-copy" ||
    fail "the copy of history.sqlite cannot be read"
cmp -s "$T/rows-before-stop" "$T/rows-in-copy" ||
    fail "a copy of history.sqlite after a stop holds $(wc -l < "$T/rows-in-copy") of the 2 rows: $(cat "$T/rows-in-copy")"
[ ! -s "$D/history.sqlite-wal" ] || fail "the write-ahead log still holds $(stat -c %s "$D/history.sqlite-wal") bytes after a stop"
daemon_start
[ "$(runs)" = 2 ] && [ "$(errors)" = 1 ] || fail "after a restart: $(runs) $(errors)"
daemon_stop
sql "DELETE FROM runs WHERE run_id = 'ext-1'"
daemon_start
[ "$(runs)" = 1 ] && [ "$(errors)" = 0 ] || fail "a run deleted while stopped: $(runs) $(errors)"
daemon_subscribe "$T/events2.txt" &
SUB2=$!
sleep 0.5

# Every setting change against a read-only data folder answers the failure
# and is taken back.
RULES_BEFORE=$(field '{"type":"ListRules"}' '0.name')
mount --bind "$D" "$D"
mount -o remount,bind,ro "$D"
NEW_RULE='{"id":"new","name":"New","enabled":true,"watch":{"folders":[],"recursive":false},"triggers":[],"condition":{"type":"Always"},"actions":[]}'
OLD_RULE='{"id":"m1","name":"Renamed","enabled":true,"watch":{"folders":[],"recursive":false},"triggers":[],"condition":{"type":"Always"},"actions":[]}'
for req in \
    '{"type":"CreateRule","rule":'"$NEW_RULE"'}' \
    '{"type":"InstallGalleryRule","gallery_id":"g1","rule":'"$NEW_RULE"'}' \
    '{"type":"UpdateRule","rule":'"$OLD_RULE"'}' \
    '{"type":"DeleteRule","id":"m1"}' \
    '{"type":"SetRuleEnabled","id":"m1","enabled":false}' \
    '{"type":"ReorderRules","ids":["m1"]}' \
    '{"type":"SetIgnoreGlobs","globs":["*.tmp"]}' \
    '{"type":"SetTrashConfig","config":{"max_age_days":1,"max_bytes":2}}'; do
    ask "$req" | grep -q '"type":"Error","data":{"message":"failed to save settings: ' \
        || fail "not refused on a read-only folder: $req -> $(ask "$req")"
done
# The brake holds all the same, and says it is not saved.
ask '{"type":"SetPaused","paused":true}' \
    | grep -q '"type":"Error","data":{"message":"paused for now, but failed to save settings: ' \
    || fail "Pause on a read-only folder: $(ask '{"type":"SetPaused","paused":true}')"
[ "$(field '{"type":"Status"}' paused)" = True ] || fail "Pause did not hold in memory"
ask '{"type":"SetPaused","paused":false}' | grep -q 'resumed for now, but failed to save settings' \
    || fail "resume on a read-only folder"
umount "$D"
[ "$(field '{"type":"ListRules"}' '0.name')" = "$RULES_BEFORE" ] || fail "the rules changed in memory"
[ "$(field '{"type":"ListRules"}' '0.enabled')" = True ] || fail "the rule was disabled in memory"
field '{"type":"ListRules"}' '' | python3 -c 'import json,sys; sys.exit(len(json.load(sys.stdin)) != 1)' \
    || fail "the rule list grew or shrank"
[ "$(field '{"type":"Status"}' paused)" = False ] || fail "paused in memory"
[ "$(field '{"type":"GetIgnoreGlobs"}' '')" = '["*.part"]' ] || fail "ignore patterns changed in memory"
! grep -q RulesChanged "$T/events2.txt" || fail "a refused edit was announced"
# Writable again: the same edit goes through.
ask '{"type":"SetPaused","paused":false}' | grep -q '"type":"Ok"' || fail "SetPaused after the folder came back"

# A damaged runs table: nothing stays moved without its record, rules hold
# and the desktop is told once; once the table is mended the held files are
# moved by themselves.
sql "ALTER TABLE runs RENAME TO runs_kept; CREATE TABLE runs (run_id TEXT PRIMARY KEY);"
echo 1 > "$T/in/d1.txt"
wait_for 30 grep -q "ERROR engine: failed to record history" "$T/daemon.log" || fail "no error line for the failed write"
wait_for 10 grep -q '"title":"History cannot be written; rules are held until it can"' "$T/events2.txt" \
    || fail "no Notify for the failing history"
wait_for 10 test -f "$T/in/d1.txt" || fail "d1.txt was not put back"
echo 2 > "$T/in/d2.txt"
sleep 5
[ -f "$T/in/d1.txt" ] && [ -f "$T/in/d2.txt" ] && [ ! -e "$T/out/d1.txt" ] && [ ! -e "$T/out/d2.txt" ] \
    || fail "a file moved while history could not be written: $(ls "$T/in" "$T/out")"
[ "$(grep -o 'History cannot be written' "$T/events2.txt" | wc -l)" = 1 ] || fail "more than one Notify per streak"
sql "DROP TABLE runs; ALTER TABLE runs_kept RENAME TO runs;"
wait_for 60 test -f "$T/out/d1.txt" || fail "d1.txt not moved once history worked again"
wait_for 60 test -f "$T/out/d2.txt" || fail "d2.txt not moved once history worked again"
wait_for 10 grep -q '"title":"History can be written again; rules act again"' "$T/events2.txt" \
    || fail "no Notify for the mended history"
sql "SELECT COUNT(*) FROM runs WHERE file LIKE '%/d_.txt' AND status = 'ok';" | grep -qx 2 \
    || fail "the held files have no history rows"

# The command line.
"$Q" help undo > "$T/help.txt" || fail "help undo: status $?"
grep -q "RUN_ID" "$T/help.txt" && grep -q "Reverse a recorded run" "$T/help.txt" || fail "help undo: $(cat "$T/help.txt")"
set +e
"$Q" suggest /tmp -5 > /dev/null 2>&1; s1=$?
"$Q" suggest "$T/nowhere" > /dev/null 2>&1; s2=$?
"$Q" history abc > /dev/null 2>&1; s3=$?
set -e
[ "$s1" = 2 ] && [ "$s2" = 2 ] && [ "$s3" = 2 ] || fail "usage errors: $s1 $s2 $s3"
(cd "$T" && "$Q" demo in demo-out) > /dev/null || fail "demo with relative folders"
grep -q "\"folder\": \"$T/demo-out\"" "$D/settings.json" || fail "demo destination not made absolute"
grep -q "\"$T/in\"" "$D/settings.json" || fail "demo inbox not made absolute"

# The command line prints each entry with its own twelve fields, also of a
# run whose filed file was deleted since; only a client that asks (the
# page) is told how its undo stands.
rm "$T/out/d1.txt"
"$Q" history 100 > "$T/history.json" || fail "history: status $?"
python3 - "$T/history.json" <<'PY' || fail "history printed more than the entries' fields: $(cat "$T/history.json")"
import json, sys
text = open(sys.argv[1]).read()
answer = json.loads(text[text.index("{"):])
keys = ["run_id", "batch_id", "rule_id", "rule_name", "file", "at_unix", "status", "error", "undone",
        "simulated", "tags", "records"]
assert answer["type"] == "History", answer["type"]
assert any(e["file"].endswith("/d1.txt") for e in answer["data"]), "no run of d1.txt"
for e in answer["data"]:
    assert list(e) == keys, list(e)
PY
ask '{"type":"GetHistory","limit":100,"undo_details":true}' | grep -q '"undo_snags":\[{' \
    || fail "the page is not told of the deleted file"

daemon_stop
kill "$SUB" "$SUB2" 2>/dev/null || true
echo "PASS"
INNER
