#!/bin/sh
# End-to-end: looking at a rule and running it by hand never change what the
# user saved (hold_e2e.py says how):
#   look    a rule held by a connection lets a PDF saved meanwhile wait, and
#           files it within seconds of the hold's end: released, or the
#           connection closed
#   kill    a rule held for its preview and then run by hand, the engine
#           killed with -9 during the run: after a start the rule is on in the
#           list and in the settings file, and a new PDF is filed
#   switch  the user switches the rule off during its run by hand (asked, as
#           an older window does, to switch it on after): the run stops and
#           the rule stays off, in the list and in the settings file
#   crowd   32 other processes' streams and 32 other holds leave the
#           window's hold line and event stream open
#   delete  a held rule deleted and made again is not held
#   seen    a held rule is shown by `quarrind status` and in the log
#   arrive-kill, arrive-stop
#           more files than the engine names arrive while the rule is held;
#           killed with -9 (or stopped) during the hold: after a start each
#           is filed once
# Usage: hold_e2e.sh QUARRIND look|kill|switch|crowd|delete|seen|arrive-kill|arrive-stop
set -u
Q=$(readlink -f "$1")
MODE=$2
. "$(dirname "$0")/lib.sh"
skip_unless_unshare -rn
if [ -z "${QUARRIN_PYTHON:-}" ]; then
    echo "SKIP: python3 is needed to talk to the socket"
    exit 77
fi
scratch quarrin-hold-e2e
mkdir -p "$T/home" "$T/data/quarrin" "$T/in" "$T/out" "$T/bulk"
cat > "$T/data/quarrin/settings.json" <<JSON
{"schema_version":10,"rules":[
 {"id":"pdfs","name":"PDFs","enabled":true,
  "watch":{"folders":["$T/in"],"recursive":false},
  "triggers":["Created","Modified","Renamed"],"condition":{"type":"Always"},
  "actions":[{"type":"Place","folder":"$T/out"}]}],
 "paused":false,"ignore_globs":[],"trash":null}
JSON
export T Q MODE
unshare -rn sh -eu <<'INNER'
. "$QUARRIN_TEST_LIB"
mkdir -p "$T/run" && chmod 700 "$T/run"
private_env
"$QUARRIN_PYTHON" "$(dirname "$QUARRIN_TEST_LIB")/hold_e2e.py" "$Q" "$MODE"
INNER
