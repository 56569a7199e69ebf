#!/bin/sh
# A real quarrind handed small archives whose many links all stay inside,
# but pass through a deep web of links (their targets stored before the web
# exists, so each looks harmless while it is made), while a file for another
# rule arrives in another folder. Each archive is judged in a moment and
# refused (following its links would cost every later look at them dearly),
# leaving nothing, and the other file is taken: one archive never holds up
# the rules of other folders for long. The web climbs in and out of a
# folder ("x/..") in one archive and stands on "." in the other: each "."
# costs the kernel a step like any other part.
# Runs in its own user and network namespace.
# Usage: link_web_e2e.sh QUARRIND
set -u
Q=$(readlink -f "$1")
. "$(dirname "$0")/lib.sh"
skip_unless_unshare -rn
if ! command -v python3 >/dev/null; then
    echo "SKIP: python3 is needed to build the archive"
    exit 77
fi
scratch quarrin-link-web
mkdir -p "$T/home" "$T/data/quarrin" "$T/in" "$T/docs" "$T/out"
mkdir -m 700 "$T/run"
cat > "$T/data/quarrin/settings.json" <<JSON
{"schema_version":10,"rules":[
 {"id":"x","name":"Extract archives","enabled":true,"watch":{"folders":["$T/in"],"recursive":false},
  "triggers":["Created","Modified"],"condition":{"type":"Text","target":"Name","op":"EndsWith","value":".zip"},
  "actions":[{"type":"Extract","to":null}]},
 {"id":"m","name":"Move texts","enabled":true,"watch":{"folders":["$T/docs"],"recursive":false},
  "triggers":["Created","Modified"],"condition":{"type":"Text","target":"Name","op":"EndsWith","value":".txt"},
  "actions":[{"type":"Place","folder":"$T/out"}]}],
 "paused":false,"ignore_globs":[],"trash":null}
JSON

# 9,000 links "lNNNN -> q/mNNNN/z", then the folder x, a link p that climbs
# in and out of x 800 times (or stands on "." 2,000 times), and q passing
# through p 38 times: each name of theirs walks 60,800 (76,000) parts when
# followed afresh.
for style in climbs dots; do
python3 - "$T/web-$style.zip" "$style" <<'PY'
import sys, zipfile
def link(z, name, target):
    info = zipfile.ZipInfo(name)
    info.create_system = 3
    info.external_attr = 0o120777 << 16
    z.writestr(info, target)
with zipfile.ZipFile(sys.argv[1], "w") as z:
    for i in range(9000):
        link(z, f"l{i:04}", f"q/m{i:04}/z")
    z.writestr("x/", "")
    if sys.argv[2] == "dots":
        link(z, "p", "/".join(["."] * 2000))
    else:
        link(z, "p", "/".join(["x/.."] * 800))
    link(z, "q", "/".join(["p"] * 38))
PY
done

export T Q
unshare -rn sh -eu <<'INNER'
. "$QUARRIN_TEST_LIB"
private_env
LOG_TAIL=40
daemon_start

for style in climbs dots; do
    mv "$T/web-$style.zip" "$T/in/web-$style.zip"
    echo "the other rule's" > "$T/docs/note-$style.txt"
    wait_for 60 test -f "$T/out/note-$style.txt" || fail "the file for the other rule waited on the $style archive"
    refused() {
        "$Q" history 50 | "$QUARRIN_PYTHON" -c '
import json, sys
def rows(v):
    if isinstance(v, dict):
        if "file" in v: yield v
        for x in v.values(): yield from rows(x)
    elif isinstance(v, list):
        for x in v: yield from rows(x)
sys.exit(0 if any(str(r["file"]).endswith(sys.argv[1]) and "it has too many links to judge" in (r.get("error") or "")
                  for r in rows(json.load(sys.stdin))) else 1)' "web-$style.zip"
    }
    wait_for 60 refused || fail "the web of links ($style) was not refused as too many to judge"
    [ ! -e "$T/in/web-$style" ] && [ -z "$(find "$T/in" -name '.*' -newer "$T/data/quarrin/settings.json")" ] ||
        fail "the refused $style archive left something behind: $(ls -A "$T/in")"
done
daemon_stop
INNER
