#!/bin/sh
# End-to-end: a file an undo put back stays put across starts, also when
# its own name was taken meanwhile and it came back as "f (restored).txt".
# A Move rule with a launch sweep filed f.txt and g.txt; the user saved a
# small f.txt of their own (the rule takes only large files); both runs
# were undone: g.txt came back as it was, f.txt beside the user's. After a
# stop and a start, and after a kill -9 and a start, the rule's sweep
# leaves both where the undo put them, with no new run.
# Usage: restored_undo_e2e.sh QUARRIND
set -u
Q=$(readlink -f "$1")
. "$(dirname "$0")/lib.sh"
skip_unless_unshare -rn
if ! command -v python3 >/dev/null; then
    echo "SKIP: python3 is needed (scripts/setup installs it)"
    exit 77
fi
scratch quarrin-restored-undo-e2e
H="$T/home"
mkdir -p "$H/Inbox" "$T/data/quarrin" "$T/staging"
mkdir -m 700 "$T/run"
cat > "$T/data/quarrin/settings.json" <<JSON
{"schema_version":10,"rules":[
 {"id":"file","name":"File large texts","enabled":true,
  "watch":{"folders":["$H/Inbox"],"recursive":false},"triggers":["Created"],"system_triggers":["OnAppLaunch"],
  "condition":{"type":"Size","min_bytes":100},
  "actions":[{"type":"Place","folder":"$H/Filed"}]}],
 "paused":false,"ignore_globs":[],"trash":null}
JSON
for n in f g; do
    { echo "the rule's $n"; head -c 200 /dev/zero | tr '\0' x; echo; } > "$T/staging/$n.txt"
    # Written long ago: the launch sweep takes it before the first answer.
    touch -d '1 hour ago' "$T/staging/$n.txt"
done

export T Q H
unshare -rn sh -eu <<'INNER'
. "$QUARRIN_TEST_LIB"
private_env
field() { daemon_field "$1" "$2"; }
runs() { field '{"type":"GetHistory","limit":20}' '*.status' | wc -l; }
ok_runs() { [ "$(field '{"type":"GetHistory","limit":20}' '*.status' | grep -c '^ok$')" = "$1" ]; }
run_of() {
    field '{"type":"GetHistory","limit":20}' '*.file' > "$T/files.txt"
    field '{"type":"GetHistory","limit":20}' '*.run_id' > "$T/ids.txt"
    paste -d ' ' "$T/files.txt" "$T/ids.txt" | awk -v f="$1" '$1 == f { print $2; exit }'
}
# Both files where the undo put them, the user's beside them, and no run
# since the two undone ones.
stayed() {
    grep -q "^the rule's f" "$H/Inbox/f (restored).txt" || fail "f (restored).txt did not stay $1: $(ls -A "$H/Inbox")"
    grep -q "^the rule's g" "$H/Inbox/g.txt" || fail "g.txt did not stay $1: $(ls -A "$H/Inbox")"
    [ "$(cat "$H/Inbox/f.txt")" = "mine" ] || fail "the user's f.txt changed $1"
    [ -z "$(ls -A "$H/Filed")" ] || fail "the rule filed again $1: $(ls -A "$H/Filed")"
    [ "$(runs)" = 2 ] || fail "a new run $1: $(field '{"type":"GetHistory","limit":20}' '*.file')"
}

daemon_start
mv "$T/staging/f.txt" "$T/staging/g.txt" "$H/Inbox/"
wait_for 30 ok_runs 2 || fail "two runs expected: $(field '{"type":"GetHistory","limit":20}' '*.status')"
[ -f "$H/Filed/f.txt" ] && [ -f "$H/Filed/g.txt" ] || fail "the files were not filed"
F=$(run_of "$H/Inbox/f.txt")
G=$(run_of "$H/Inbox/g.txt")
[ -n "$F" ] && [ -n "$G" ] || fail "the runs are not in the history"

# The user saves a small f.txt of their own, which the rule does not take.
echo mine > "$H/Inbox/f.txt"
"$Q" undo "$F" > "$T/undo-f.txt" 2>&1 || fail "the undo of f.txt failed: $(cat "$T/undo-f.txt")"
"$Q" undo "$G" > "$T/undo-g.txt" 2>&1 || fail "the undo of g.txt failed: $(cat "$T/undo-g.txt")"
stayed "after the undo"

# The launch sweep is over before the first answer.
daemon_stop
daemon_start
stayed "across a stop and a start"

kill -KILL "$DAEMON"
wait "$DAEMON" 2>/dev/null || true
daemon_start
stayed "across a kill and a start"
daemon_stop
INNER
