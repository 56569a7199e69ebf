#!/bin/sh
# What a real quarrind tells the user when it cannot start (a broken settings
# file, a history database it may not write) and when a rule is stored with
# kinds this version does not know. Runs in its own user, mount and network
# namespace, so a file can be made read-only by a bind mount.
# Usage: telling_e2e.sh QUARRIND
set -u
Q=$(readlink -f "$1")
. "$(dirname "$0")/lib.sh"
skip_unless_unshare -rmn
if ! command -v python3 >/dev/null; then
    echo "SKIP: python3 is needed to talk to the socket"
    exit 77
fi
scratch quarrin-telling
mkdir -p "$T/home" "$T/data/quarrin"
mkdir -m 700 "$T/run"

export T Q
unshare -rmn sh -eu <<'INNER'
. "$QUARRIN_TEST_LIB"
private_env
S="$T/data/quarrin/settings.json"

# A settings file broken on its third line: the one line left names the file,
# the place and the fix, and the file stays as it was.
printf '{\n  "schema_version": 10,\n  "rules": [,\n' > "$S"
cp "$S" "$T/broken.json"
if "$Q" > "$T/daemon.log" 2> "$T/err.txt"; then fail "a broken settings file did not stop the start"; fi
grep -q "^Error: $S is broken: .* at line 3 column [0-9]* — fix it or move it aside" "$T/err.txt" \
    || fail "broken settings: $(cat "$T/err.txt")"
cmp -s "$S" "$T/broken.json" || fail "the broken settings file was rewritten"

# A first good start makes the history database; then it is made read-only.
printf '{"schema_version":10,"rules":[],"paused":false,"ignore_globs":["*.tmp"],"trash":null}' > "$S"
daemon_start

# A rule stored with a condition and an action of kinds this version does
# not know is said in the log when it is saved.
daemon_send '{"type":"CreateRule","rule":{"id":"odd","name":"Odd one","enabled":true,"watch":{"folders":[],"recursive":false},"triggers":[],"condition":{"type":"All","nodes":[{"type":"Sparkle","glow":1},{"type":"Not","node":{"type":"Fizz"}}]},"actions":[{"type":"Teleport"},{"type":"Delete"}]}}' \
    | grep -q '"type":"Ok"' || fail "CreateRule with unknown kinds was refused"
wait_for 5 grep -q 'rule "Odd one" (odd) was saved with 2 condition(s) of a kind this version does not know; they never match' "$T/daemon.log" \
    || fail "no log line for the unknown conditions"
grep -q 'rule "Odd one" (odd) was saved with 1 action(s) of a kind this version does not know; they are skipped' "$T/daemon.log" \
    || fail "no log line for the unknown action"
daemon_stop

DB="$T/data/quarrin/history.sqlite"
[ -f "$DB" ] || fail "no history database after the first start"
mount --bind "$DB" "$DB"
mount -o remount,bind,ro "$DB"
if "$Q" > "$T/daemon.log" 2> "$T/err.txt"; then fail "a read-only history database did not stop the start"; fi
grep -q "^Error: history.sqlite is read-only: $DB cannot be written (.*) — make it writable, or move it aside to start a new history" "$T/err.txt" \
    || fail "read-only history: $(cat "$T/err.txt")"
echo "PASS"
INNER
