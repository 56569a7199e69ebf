#!/bin/sh
# End-to-end: the engine's road of a file event under a pause and with one
# folder under two names.
#   pause    a file arriving while paused is never taken, also when its
#            writer lets go only after the resume (runtime_e2e.py says how)
#   aliases  one folder watched under two names by two rules: both rules
#            file their files, live and in the catch-up after a kill -9
#   fill     the data folder and the rules' folders on one small disk that
#            fills while files arrive (moved, and copied), then gets room
#            again: every file is filed, with one row, and copied once
#   nested   a recursive rule on ~/Inbox and a rule on ~/alias/Inbox/sub
#            (~/alias a link to the home): after a kill -9, the catch-up
#            files each file once, with no error row
# Usage: runtime_e2e.sh QUARRIND pause|aliases|fill|nested
set -u
Q=$(readlink -f "$1")
MODE=$2
. "$(dirname "$0")/lib.sh"
skip_unless_unshare -rnm
if [ -z "${QUARRIN_PYTHON:-}" ]; then
    echo "SKIP: python3 is needed to talk to the socket"
    exit 77
fi
scratch quarrin-runtime-e2e
mkdir -p "$T/home/Inbox" "$T/data/quarrin" "$T/in" "$T/out" "$T/texts" "$T/pdfs"
ln -s "$T/home" "$T/home/alias"
cat > "$T/data/quarrin/settings.json" <<JSON
{"schema_version":10,"rules":[
 {"id":"move","name":"Move","enabled":true,
  "watch":{"folders":["$T/in"],"recursive":false},
  "triggers":["Created","Modified","Renamed"],"condition":{"type":"Always"},
  "actions":[{"type":"Place","folder":"$T/out"}]},
 {"id":"texts","name":"Texts","enabled":true,
  "watch":{"folders":["$T/home/Inbox"],"recursive":false},
  "triggers":["Created","Modified","Renamed"],
  "condition":{"type":"Text","target":"Name","op":"EndsWith","value":".txt"},
  "actions":[{"type":"Place","folder":"$T/texts"}]},
 {"id":"pdfs","name":"Pdfs","enabled":true,
  "watch":{"folders":["$T/home/alias/Inbox"],"recursive":false},
  "triggers":["Created","Modified","Renamed"],
  "condition":{"type":"Text","target":"Name","op":"EndsWith","value":".pdf"},
  "actions":[{"type":"Place","folder":"$T/pdfs"}]}],
 "paused":false,"ignore_globs":[],"trash":null}
JSON
if [ "$MODE" = nested ]; then
    mkdir -p "$T/home/Inbox/sub"
    cat > "$T/data/quarrin/settings.json" <<JSON
{"schema_version":10,"rules":[
 {"id":"texts","name":"Texts","enabled":true,
  "watch":{"folders":["$T/home/Inbox"],"recursive":true},
  "triggers":["Created","Modified","Renamed"],
  "condition":{"type":"Text","target":"Name","op":"EndsWith","value":".txt"},
  "actions":[{"type":"Place","folder":"$T/texts"}]},
 {"id":"pdfs","name":"Pdfs","enabled":true,
  "watch":{"folders":["$T/home/alias/Inbox/sub"],"recursive":false},
  "triggers":["Created","Modified","Renamed"],
  "condition":{"type":"Text","target":"Name","op":"EndsWith","value":".pdf"},
  "actions":[{"type":"Place","folder":"$T/pdfs"}]}],
 "paused":false,"ignore_globs":[],"trash":null}
JSON
fi
export T Q MODE
unshare -rnm sh -eu <<'INNER'
. "$QUARRIN_TEST_LIB"
mkdir -p "$T/run" && chmod 700 "$T/run"
private_env
if [ "$MODE" = fill ]; then
    # One small disk for the history and the files: what fills one fills
    # the other.
    mv "$T/data/quarrin/settings.json" "$T/settings.json"
    mount -t tmpfs -o size=16m quarrin-fill "$T/data"
    mkdir -p "$T/data/quarrin" "$T/data/box/in" "$T/data/box/out" "$T/data/box/cin" "$T/data/box/cout" \
        "$T/data/box/stage"
    cat > "$T/data/quarrin/settings.json" <<JSON
{"schema_version":10,"rules":[
 {"id":"move","name":"Move","enabled":true,
  "watch":{"folders":["$T/data/box/in"],"recursive":false},
  "triggers":["Created","Renamed"],"condition":{"type":"Always"},
  "actions":[{"type":"Place","folder":"$T/data/box/out"}]},
 {"id":"copy","name":"Copy","enabled":true,
  "watch":{"folders":["$T/data/box/cin"],"recursive":false},
  "triggers":["Created","Renamed"],"condition":{"type":"Always"},
  "actions":[{"type":"Place","folder":"$T/data/box/cout","keep_original":true}]}],
 "paused":false,"ignore_globs":[],"trash":null}
JSON
fi
"$QUARRIN_PYTHON" "$(dirname "$QUARRIN_TEST_LIB")/runtime_e2e.py" "$Q" "$MODE"
INNER
