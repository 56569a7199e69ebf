#!/bin/sh
# End-to-end: the operation journal across kills.
#   putback  kill -9 in a burst; the journal moved aside and a folder put in
#            its place; two starts held; the journal put back: every move
#            gets its row, once, and every file can be put back
#   owed     a file that never settles held open and many others handled
#            before a kill -9: the next start takes in again only the held
#            one, the journal having kept what is owed while it ran
#   trickle  files arriving steadily up to a kill -9, once the journal's note
#            has kept up past the first hundred: the next start takes in again
#            no more than the note owes
#   pause    kill -9 in a burst; the journal moved aside and a folder put in
#            its place; a start held; the folder removed, rules act on a
#            fresh journal, and seconds later the old journal is moved back
#            over it: every file has one row, every move its row
#   quiet    as pause, but the arrivals end and are filed before the journal
#            comes back: the idle engine notices it by itself and settles it
# (journal_e2e.py says how.)
# Usage: journal_e2e.sh QUARRIND putback|owed|trickle|pause|quiet
set -u
Q=$(readlink -f "$1")
MODE=$2
. "$(dirname "$0")/lib.sh"
skip_unless_unshare -rn
if [ -z "${QUARRIN_PYTHON:-}" ]; then
    echo "SKIP: python3 is needed to talk to the socket"
    exit 77
fi
scratch quarrin-journal-e2e
mkdir -p "$T/home" "$T/data/quarrin" "$T/in" "$T/out" "$T/stage" "$T/owed" "$T/owed-out"
cat > "$T/data/quarrin/settings.json" <<JSON
{"schema_version":10,"rules":[
 {"id":"move","name":"Move","enabled":true,
  "watch":{"folders":["$T/in"],"recursive":false},
  "triggers":["Created","Renamed"],"condition":{"type":"Always"},
  "actions":[{"type":"Place","folder":"$T/out"}]},
 {"id":"owed","name":"Owed","enabled":true,
  "watch":{"folders":["$T/owed"],"recursive":false},
  "triggers":["Created","Modified"],"condition":{"type":"Always"},
  "actions":[{"type":"Place","folder":"$T/owed-out","keep_original":true}]}],
 "paused":false,"ignore_globs":[],"trash":null}
JSON
export T Q MODE
unshare -rn sh -eu <<'INNER'
. "$QUARRIN_TEST_LIB"
mkdir -p "$T/run" && chmod 700 "$T/run"
private_env
"$QUARRIN_PYTHON" "$(dirname "$QUARRIN_TEST_LIB")/journal_e2e.py" "$Q" "$MODE"
INNER
