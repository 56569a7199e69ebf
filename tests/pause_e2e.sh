#!/bin/sh
# End-to-end: a pause is kept as the user set it, and what it dropped stays
# dropped (pause_e2e.py says how):
#   full    a pause, then a resume, each answered "for now" on a full data
#           disk, is saved once there is room, and a start after a kill
#           comes back in that state
#   kill    a resume answered "for now" on a full data disk and a kill:
#           the start says it came back paused, not as last set
#   keep    a resume (then a pause) lost to a full data disk and a kill,
#           kept by the user as it came back: no later start says it came
#           back otherwise
#   crash   files made while paused are not filed after a kill while
#           paused, a start and a resume, nor after a kill 2 s after a
#           resume; a file made after the resume is
#   answer  a file linked into a rule's folder just after the pause was
#           answered and announced is not filed after the resume
# Usage: pause_e2e.sh QUARRIND full|kill|keep|crash|answer
set -u
Q=$(readlink -f "$1")
MODE=$2
. "$(dirname "$0")/lib.sh"
skip_unless_unshare -rnm
if [ -z "${QUARRIN_PYTHON:-}" ]; then
    echo "SKIP: python3 is needed to talk to the socket"
    exit 77
fi
scratch quarrin-pause-e2e
mkdir -p "$T/home" "$T/data" "$T/in" "$T/out" "$T/stage"
cat > "$T/settings.json" <<JSON
{"schema_version":10,"rules":[
 {"id":"move","name":"Move","enabled":true,
  "watch":{"folders":["$T/in"],"recursive":false},
  "triggers":["Created","Modified","Renamed"],"condition":{"type":"Always"},
  "actions":[{"type":"Place","folder":"$T/out"}]}],
 "paused":false,"ignore_globs":[],"trash":null}
JSON
export T Q MODE
unshare -rnm sh -eu <<'INNER'
. "$QUARRIN_TEST_LIB"
mkdir -p "$T/run" && chmod 700 "$T/run"
private_env
# The data folder on a small disk of its own, which the full case fills;
# a disk that syncs at once for the answer, which comes quickly then.
case "$MODE" in
full|kill|keep) mount -t tmpfs -o size=4m quarrin-pause-data "$T/data" ;;
answer) mount -t tmpfs -o size=64m quarrin-pause-data "$T/data" ;;
esac
mkdir -p "$T/data/quarrin"
cp "$T/settings.json" "$T/data/quarrin/settings.json"
"$QUARRIN_PYTHON" "$(dirname "$QUARRIN_TEST_LIB")/pause_e2e.py" "$Q" "$MODE"
INNER
