#!/bin/sh
# End-to-end: a daemon ended in the middle of a burst, and the next start.
#   term   SIGTERM while a burst of whole PNG files renamed into a watched
#          folder is being moved: the restart moves every file left, each
#          exactly once, with one history row
#   stop   the same, ended by `quarrind stop`
#   owed   a file that never settles stays owed across ends, and each start
#          takes in again only what is still owed, not every file that
#          arrived after it
# (stop_burst_e2e.py says how.)
# Usage: stop_burst_e2e.sh QUARRIND term|stop|owed [ROUNDS]
set -u
Q=$(readlink -f "$1")
MODE=$2
ROUNDS=${3:-2}
. "$(dirname "$0")/lib.sh"
skip_unless_unshare -rn
if [ -z "${QUARRIN_PYTHON:-}" ]; then
    echo "SKIP: python3 is needed to talk to the socket"
    exit 77
fi
scratch quarrin-stop-burst-e2e
mkdir -p "$T/home" "$T/data/quarrin" "$T/in" "$T/out" "$T/stage" "$T/owed" "$T/owed-out"
cat > "$T/data/quarrin/settings.json" <<JSON
{"schema_version":10,"rules":[
 {"id":"png","name":"Pictures","enabled":true,
  "watch":{"folders":["$T/in"],"recursive":false},
  "triggers":["Created","Modified","Renamed"],
  "condition":{"type":"Text","target":"Name","op":"EndsWith","value":".png"},
  "actions":[{"type":"Place","folder":"$T/out"}]},
 {"id":"owed","name":"Owed","enabled":true,
  "watch":{"folders":["$T/owed"],"recursive":false},
  "triggers":["Created","Modified"],"condition":{"type":"Always"},
  "actions":[{"type":"Place","folder":"$T/owed-out","keep_original":true}]}],
 "paused":false,"ignore_globs":[],"trash":null}
JSON

export T Q MODE ROUNDS
unshare -rn sh -eu <<'INNER'
. "$QUARRIN_TEST_LIB"
mkdir -p "$T/run" && chmod 700 "$T/run"
private_env
"$QUARRIN_PYTHON" "$(dirname "$QUARRIN_TEST_LIB")/stop_burst_e2e.py" "$Q" "$MODE" "$ROUNDS"
INNER
