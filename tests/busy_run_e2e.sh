#!/bin/sh
# End-to-end: during a run by hand over many files the engine answers every
# request at once, and Stop or the rule's switch ends the run within the
# files in hand (busy_run_e2e.py says how):
#   stop    Ping, Status, ListRules and another rule's switch answered while
#           few files move; CancelRun: few files move after its answer
#   switch  the same, the run's rule switched off instead of CancelRun
# Usage: busy_run_e2e.sh QUARRIND stop|switch
set -u
Q=$(readlink -f "$1")
MODE=$2
. "$(dirname "$0")/lib.sh"
skip_unless_unshare -rn
if [ -z "${QUARRIN_PYTHON:-}" ]; then
    echo "SKIP: python3 is needed to talk to the socket"
    exit 77
fi
scratch quarrin-busy-run-e2e
mkdir -p "$T/home" "$T/data/quarrin" "$T/in" "$T/out" "$T/other"
cat > "$T/data/quarrin/settings.json" <<JSON
{"schema_version":10,"rules":[
 {"id":"bulk","name":"Bulk","enabled":true,
  "watch":{"folders":["$T/in"],"recursive":false},
  "triggers":["Created","Modified","Renamed"],"condition":{"type":"Always"},
  "actions":[{"type":"Place","folder":"$T/out"}]},
 {"id":"other","name":"Other","enabled":true,
  "watch":{"folders":["$T/other"],"recursive":false},
  "triggers":["Created"],"condition":{"type":"Always"},
  "actions":[{"type":"Place","folder":"$T/out"}]}],
 "paused":false,"ignore_globs":[],"trash":null}
JSON
export T Q MODE
unshare -rn sh -eu <<'INNER'
. "$QUARRIN_TEST_LIB"
mkdir -p "$T/run" && chmod 700 "$T/run"
private_env
"$QUARRIN_PYTHON" "$(dirname "$QUARRIN_TEST_LIB")/busy_run_e2e.py" "$Q" "$MODE"
INNER
