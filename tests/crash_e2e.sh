#!/bin/sh
# End-to-end: quarrind killed with -9 at random moments of moves and undos
# from one file system to another, and ended by SIGTERM during a large move.
# After each restart every file is in exactly one place, no temporary copy
# is left, and the history matches the disk (crash_e2e.py says how).
# Usage: crash_e2e.sh QUARRIND kills|bulk|burst|copies ROUNDS | crash_e2e.sh QUARRIND term|twice
set -u
Q=$(readlink -f "$1")
MODE=$2
ROUNDS=${3:-30}
. "$(dirname "$0")/lib.sh"
skip_unless_unshare -rnm
if [ -z "${QUARRIN_PYTHON:-}" ]; then
    echo "SKIP: python3 is needed to talk to the socket"
    exit 77
fi
scratch quarrin-crash-e2e
mkdir -p "$T/home" "$T/data/quarrin" "$T/in" "$T/disk" "$T/bulk" "$T/bulk-out" "$T/burst" "$T/burst-out" \
    "$T/owed" "$T/owed-out" "$T/late" "$T/late-out" "$T/copy" "$T/copy-out"
# Rules with no trigger of their own run only when asked to; "burst" runs
# on each file that arrives.
cat > "$T/data/quarrin/settings.json" <<JSON
{"schema_version":10,"rules":[
 {"id":"move","name":"Move","enabled":true,
  "watch":{"folders":["$T/in"],"recursive":false},
  "triggers":[],"condition":{"type":"Always"},
  "actions":[{"type":"Place","folder":"$T/disk/out"}]},
 {"id":"bulk","name":"Bulk","enabled":true,
  "watch":{"folders":["$T/bulk"],"recursive":false},
  "triggers":[],"condition":{"type":"Always"},
  "actions":[{"type":"Place","folder":"$T/bulk-out"}]},
 {"id":"burst","name":"Burst","enabled":true,
  "watch":{"folders":["$T/burst"],"recursive":false},
  "triggers":["Created"],"condition":{"type":"Always"},
  "actions":[{"type":"Place","folder":"$T/burst-out"}]},
 {"id":"owed","name":"Owed","enabled":true,
  "watch":{"folders":["$T/owed"],"recursive":false},
  "triggers":["Created"],"condition":{"type":"Always"},
  "actions":[{"type":"Place","folder":"$T/owed-out"}]},
 {"id":"copy","name":"Copy","enabled":true,
  "watch":{"folders":["$T/copy"],"recursive":false},
  "triggers":["Created"],"condition":{"type":"Always"},
  "actions":[{"type":"Place","folder":"$T/copy-out","keep_original":true}]}],
 "paused":false,"ignore_globs":[],"trash":null}
JSON

export T Q MODE ROUNDS
unshare -rnm sh -eu <<'INNER'
. "$QUARRIN_TEST_LIB"
mkdir -p "$T/run" && chmod 700 "$T/run"
private_env
mount -t tmpfs quarrin-crash "$T/disk"
mkdir -p "$T/disk/out"
"$QUARRIN_PYTHON" "$(dirname "$QUARRIN_TEST_LIB")/crash_e2e.py" "$Q" "$MODE" "$ROUNDS"
INNER
