#!/bin/sh
# End-to-end run of a real quarrind with a private home, data folder and
# runtime folder (where its socket lives), inside its own network namespace,
# driven through its command line and its socket.
# Usage: daemon_e2e.sh QUARRIND
set -u
Q=$(readlink -f "$1")
. "$(dirname "$0")/lib.sh"
skip_unless_unshare -rn
if ! command -v python3 >/dev/null; then
    echo "SKIP: python3 is needed to talk to the socket"
    exit 77
fi
scratch quarrin-e2e
mkdir -p "$T/home" "$T/data/quarrin" "$T/in" "$T/out" "$T/boot"
mkdir -m 700 "$T/run"
# Swept by the launch rule before the socket is bound.
echo early > "$T/boot/early.txt" && touch -d '1 hour ago' "$T/boot/early.txt"
cat > "$T/data/quarrin/settings.json" <<JSON
{"schema_version":10,"rules":[{"id":"r1","name":"Move texts","enabled":true,
 "watch":{"folders":["$T/in"],"recursive":false},"triggers":["Created","Modified"],
 "condition":{"type":"Text","target":"Name","op":"EndsWith","value":".txt"},
 "actions":[{"type":"Place","folder":"$T/out"}]},
 {"id":"r2","name":"Launch sweep","enabled":true,"watch":{"folders":["$T/boot"],"recursive":false},
 "triggers":[],"system_triggers":["OnAppLaunch"],"condition":{"type":"Always"},
 "actions":[{"type":"Place","folder":"$T/out"}]}],
 "paused":false,"ignore_globs":["*.tmp"],"trash":null}
JSON

export T Q
unshare -rn sh -eu <<'INNER'
. "$QUARRIN_TEST_LIB"
private_env

daemon_start
# The launch scan is over before the first answer.
[ -f "$T/out/early.txt" ] && [ ! -e "$T/boot/early.txt" ] || fail "the launch rule had not run at the first answer"
# The socket is a file in a folder only this user may enter.
[ -S "$T/run/quarrin/quarrin.daemon.sock" ] || fail "no socket in the runtime folder"
[ "$(stat -c %a "$T/run/quarrin")" = 700 ] || fail "the socket's folder is not private"

daemon_subscribe "$T/events.txt" &
SUB=$!
# A subscription has no answer of its own: nudge the paused flag until the
# subscriber hears it, so the stream is known to be live before the drop.
n=0
while [ ! -s "$T/events.txt" ] && [ "$n" -lt 50 ]; do
    "$Q" pause >/dev/null 2>&1 || true; "$Q" resume >/dev/null 2>&1 || true
    sleep 0.2; n=$((n + 1))
done
[ -s "$T/events.txt" ] || fail "the subscriber heard nothing"

echo "hello" > "$T/in/report.txt"
wait_for 30 test -f "$T/out/report.txt" || fail "the dropped file was not moved"
[ ! -e "$T/in/report.txt" ] || fail "the source file is still there"

"$Q" history 10 > "$T/history.json" || fail "history failed"
grep -q '"rule_name": "Move texts"' "$T/history.json" || fail "history lacks the run"
grep -q '"status": "ok"' "$T/history.json" || fail "history run not ok"
grep -q "\"to\": \"$T/out/report.txt\"" "$T/history.json" || fail "history lacks the move"

wait_for 10 grep -q '"type":"Acted"' "$T/events.txt" || fail "the subscriber saw no Acted event"
grep -q '"file":"'"$T/in/report.txt"'"' "$T/events.txt" || fail "Acted names the wrong file"

# A dry run changes nothing; a manual run reports its end with its count.
echo later > "$T/boot/later.txt" && touch -d '1 hour ago' "$T/boot/later.txt"
daemon_send '{"type":"DryRun","id":"r2"}' | grep -q "\"file\":\"$T/boot/later.txt\"" \
    || fail "the dry run did not plan the file"
[ -f "$T/boot/later.txt" ] || fail "the dry run moved the file"
RUN=$(daemon_send '{"type":"RunRuleNow","id":"r2"}')
MANUAL_ID=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["data"]["run_id"])' "$RUN") \
    || fail "RunRuleNow: $RUN"
wait_for 20 grep -q '"run_id":"'"$MANUAL_ID"'","count":1' "$T/events.txt" || fail "no RunFinished with count 1"
grep -q '"type":"RunStarted","data":{"run_id":"'"$MANUAL_ID"'","rule_name":"Launch sweep"}' "$T/events.txt" \
    || fail "no RunStarted event"
[ -f "$T/out/later.txt" ] || fail "the manual run did not move the file"

# Pausing is saved; while paused, undo puts the file back and no rule
# takes it again.
daemon_send '{"type":"SetPaused","paused":true}' | grep -q '"type":"Ok"' || fail "SetPaused"
grep -q '"paused": true' "$T/data/quarrin/settings.json" || fail "the paused flag was not saved"
daemon_send '{"type":"GetHistory","limit":10}' > "$T/hist.json"
RUN_ID=$(python3 -c 'import json,sys; print([e for e in json.load(open(sys.argv[1]))["data"] if e["file"].endswith("/in/report.txt")][0]["run_id"])' "$T/hist.json") \
    || fail "no run in the history: $(cat "$T/hist.json")"
daemon_send '{"type":"Undo","run_id":"'"$RUN_ID"'"}' | grep -q '"type":"Ok"' || fail "Undo"
[ -f "$T/in/report.txt" ] && [ ! -e "$T/out/report.txt" ] || fail "undo did not put the file back"
daemon_send '{"type":"Undo","run_id":"'"$RUN_ID"'"}' | grep -q "run $RUN_ID already undone" \
    || fail "a second undo was not refused"

# A rule created over the socket is in the settings file.
NEW_RULE='{"id":"e2e-new","name":"New","enabled":false,"watch":{"folders":[],"recursive":false},'
NEW_RULE="$NEW_RULE"'"triggers":[],"condition":{"type":"Always"},"actions":[]}'
daemon_send '{"type":"CreateRule","rule":'"$NEW_RULE"'}' | grep -q '"type":"Ok"' || fail "CreateRule"
grep -q '"id": "e2e-new"' "$T/data/quarrin/settings.json" || fail "the new rule was not saved"

"$Q" > "$T/second.log" 2>&1 || fail "a second start did not exit 0"
grep -q "quarrin daemon already running; exiting" "$T/second.log" || fail "second start message"

# Started with another runtime folder it cannot find the socket; the data
# directory's lock alone must keep a second instance out.
mkdir -m 700 "$T/run3"
XDG_RUNTIME_DIR="$T/run3" "$Q" > "$T/third.log" 2>&1 || fail "a start with another runtime folder did not exit 0"
grep -q "quarrin daemon already running; exiting" "$T/third.log" || fail "lock message"
"$Q" ping >/dev/null || fail "the first daemon stopped answering"

daemon_send '{not json' > "$T/malformed.txt" || fail "malformed request: no answer"
grep -q '"type":"Error","data":{"message":"malformed request: ' "$T/malformed.txt" \
    || fail "malformed request answer: $(cat "$T/malformed.txt")"

# Every descriptor the daemon opened itself is close-on-exec (those it
# inherited from whoever started this test are the same in this shell).
python3 - "$DAEMON" "$$" <<'PY' || fail "a descriptor without close-on-exec"
import os, sys
pid, shell = sys.argv[1], sys.argv[2]
def target(p, fd):
    try:
        return os.readlink(f"/proc/{p}/fd/{fd}")
    except OSError:
        return None
bad = []
for fd in os.listdir(f"/proc/{pid}/fd"):
    if int(fd) <= 2 or target(pid, fd) == target(shell, fd):
        continue
    with open(f"/proc/{pid}/fdinfo/{fd}") as f:
        flags = next(int(l.split()[1], 8) for l in f if l.startswith("flags:"))
    if not flags & 0o2000000:
        bad.append((fd, os.readlink(f"/proc/{pid}/fd/{fd}")))
if bad:
    print(bad)
    sys.exit(1)
PY

"$Q" stop > /dev/null || fail "stop failed"
wait "$DAEMON" || fail "the daemon did not exit with status 0"
grep -q "quarrin daemon shutting down" "$T/daemon.log" || fail "no shutdown line"
kill "$SUB" 2>/dev/null || true

# A clean end takes its socket file along: the next start finds nothing
# stale to reclaim.
SOCK="$T/run/quarrin/quarrin.daemon.sock"
[ ! -e "$SOCK" ] || fail "the socket file stayed after a clean stop"
daemon_start
if grep -q "reclaiming stale socket" "$T/daemon.log"; then fail "a start after a clean stop reclaimed a stale socket"; fi
# Pausing and resuming say what they did.
"$Q" pause > "$T/pause.txt" || fail "pause failed"
grep -q '"type": "Ok"' "$T/pause.txt" || fail "pause printed no confirmation: $(cat "$T/pause.txt")"
"$Q" resume > "$T/resume.txt" || fail "resume failed"
grep -q '"type": "Ok"' "$T/resume.txt" || fail "resume printed no confirmation: $(cat "$T/resume.txt")"
# A socket file that is no longer ours (another instance's, put in its
# place) is left where it is by our end.
mv "$SOCK" "$SOCK.ours"
python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$SOCK"
kill -TERM "$DAEMON"
wait "$DAEMON" || true
[ -S "$SOCK" ] || fail "the end of the daemon removed a socket file that was not its own"
echo "PASS"
INNER
