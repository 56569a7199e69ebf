#!/bin/sh
# End-to-end: folders that actions name relatively lie below the home folder,
# whatever folder the daemon was started in, and so does their undo.
#   - MakeDir, RemoveEmptyDirs and Extract with relative folders act below
#     HOME, not in the working folder; the dry run shows those folders
#   - started again in another working folder that holds folders of the same
#     names, undo takes away what the runs made and leaves that folder's own
#   - a history row an older version stored with a relative path is left
#     with the reason, and nothing is resolved against any folder; one that
#     mixes it with an absolute folder has the absolute part undone, and is
#     settled so a later try finds it undone
#   - undo takes away the folder MakeDir made, not those made on its way
#   - rules with no folder or blank folders are taken through the socket,
#     created and updated, as the rule model reads them
# Usage: relative_e2e.sh QUARRIND
set -u
Q=$(readlink -f "$1")
. "$(dirname "$0")/lib.sh"
skip_unless_unshare -rn
for tool in python3 sqlite3; do
    if ! command -v "$tool" >/dev/null; then
        echo "SKIP: $tool is needed (scripts/setup installs it)"
        exit 77
    fi
done
scratch quarrin-relative-e2e
mkdir -p "$T/home/Tidy/empty" "$T/data/quarrin" "$T/in" "$T/first/Tidy/empty" "$T/second" "$T/staging"
mkdir -m 700 "$T/run"
cat > "$T/data/quarrin/settings.json" <<JSON
{"schema_version":10,"rules":[
 {"id":"make","name":"Make folders","enabled":true,
  "watch":{"folders":["$T/in"],"recursive":false},"triggers":["Created"],
  "condition":{"type":"Text","target":"Name","op":"EndsWith","value":".txt"},
  "actions":[{"type":"MakeDir","path":"Projects/alpha"},{"type":"RemoveEmptyDirs","path":"Tidy"}]},
 {"id":"unpack","name":"Unpack","enabled":true,
  "watch":{"folders":["$T/in"],"recursive":false},"triggers":["Created"],
  "condition":{"type":"Text","target":"Name","op":"EndsWith","value":".zip"},
  "actions":[{"type":"Extract","to":"Unpacked"}]}],
 "paused":false,"ignore_globs":[],"trash":null}
JSON
python3 - "$T/staging/photos.zip" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr("inner.txt", "from the archive")
PY

export T Q
unshare -rn sh -eu <<'INNER'
. "$QUARRIN_TEST_LIB"
private_env
H="$T/home"
field() { daemon_field "$1" "$2"; }
ok_runs() { [ "$(field '{"type":"GetHistory","limit":10}' '*.status' | grep -c '^ok$')" = "$1" ]; }
run_of() {
    field '{"type":"GetHistory","limit":10}' '*.rule_id' > "$T/rules.txt"
    field '{"type":"GetHistory","limit":10}' '*.run_id' > "$T/runs.txt"
    paste -d ' ' "$T/rules.txt" "$T/runs.txt" | awk -v r="$1" '$1 == r { print $2; exit }'
}

# Started in one folder: the runs act below HOME.
cd "$T/first"
daemon_start
echo a > "$T/staging/a.txt"
mv "$T/staging/a.txt" "$T/staging/photos.zip" "$T/in/"
wait_for 30 ok_runs 2 || fail "two runs expected: $(field '{"type":"GetHistory","limit":10}' '*.status')"
[ -d "$H/Projects/alpha" ] || fail "MakeDir did not make its folder below HOME"
[ "$(cat "$H/Unpacked/inner.txt")" = "from the archive" ] || fail "Extract did not unpack below HOME"
[ ! -e "$H/Tidy/empty" ] || fail "RemoveEmptyDirs left the empty folder below HOME"
[ ! -e "$T/first/Projects" ] && [ ! -e "$T/first/Unpacked" ] || fail "a run made folders in the working folder"
[ -d "$T/first/Tidy/empty" ] || fail "RemoveEmptyDirs cleaned the working folder"
field '{"type":"DryRun","id":"make"}' 'steps.*.to' > "$T/plan.txt"
grep -qx "$H/Projects/alpha" "$T/plan.txt" || fail "the dry run does not show the folder below HOME: $(cat "$T/plan.txt")"
grep -qx "$H/Tidy" "$T/plan.txt" || fail "the dry run does not show the cleaned folder below HOME: $(cat "$T/plan.txt")"
MAKE=$(run_of make)
UNPACK=$(run_of unpack)
[ -n "$MAKE" ] && [ -n "$UNPACK" ] || fail "the runs are not in the history"
daemon_stop

# Started again in a folder that holds the user's own folders of those names:
# undo takes away what the runs made, and only that.
mkdir -p "$T/second/Projects/alpha" "$T/second/Unpacked"
echo mine > "$T/second/Projects/alpha/mine.txt"
echo mine > "$T/second/Unpacked/mine.txt"
cd "$T/second"
daemon_start
for run in "$MAKE" "$UNPACK"; do
    daemon_send '{"type":"Undo","run_id":"'"$run"'"}' | grep -q '"type":"Ok"' || fail "undo of $run"
done
[ ! -e "$H/Projects/alpha" ] || fail "undo left the folder MakeDir made"
[ -d "$H/Projects" ] || fail "undo took the folder MakeDir made on the way to Projects/alpha: only its own is taken"
[ ! -e "$H/Unpacked" ] || fail "undo left the folder Extract made"
[ "$(cat "$T/second/Projects/alpha/mine.txt")" = mine ] || fail "undo took the working folder's Projects/alpha"
[ "$(cat "$T/second/Unpacked/mine.txt")" = mine ] || fail "undo took the working folder's Unpacked"

# A row an older version stored with relative paths: refused with the
# reason; neither the working folder's nor the home folder's are touched.
mkdir -p "$H/Projects/alpha" "$H/Unpacked"
sqlite3 -cmd ".timeout 5000" "$T/data/quarrin/history.sqlite" "INSERT INTO runs
    (run_id, rule_id, rule_name, file, at_unix, status, error, records)
    VALUES ('older-1', 'make', 'Make folders', '$T/in/b.txt', 1700000000, 'ok', NULL,
    '[{\"action\":\"MakeDir\",\"from\":null,\"to\":\"Projects/alpha\",\"undo\":{\"type\":\"Remove\",\"path\":\"Projects/alpha\"}},
      {\"action\":\"Extract\",\"from\":\"$T/in/b.zip\",\"to\":\"Unpacked\",\"undo\":{\"type\":\"Remove\",\"path\":\"Unpacked\"}}]')"
answer=$(daemon_send '{"type":"Undo","run_id":"older-1"}')
echo "$answer" | grep -q '"type":"Error"' || fail "the older row's undo answered: $answer"
for p in Projects/alpha Unpacked; do
    echo "$answer" | grep -qF "$p was left as it is: an older version recorded this path relative to the folder it was started in, which is not known" \
        || fail "the refusal does not name $p: $answer"
    [ -d "$T/second/$p" ] && [ -d "$H/$p" ] || fail "the older row's undo took $p"
done
[ "$(cat "$T/second/Projects/alpha/mine.txt")" = mine ] || fail "the older row's undo took the user's file"

# A row that mixes an absolute folder with a relative one: the relative
# part can never be undone and is said plainly; the rest is, and the run is
# settled, so a second try finds it undone instead of failing again.
mkdir -p "$H/Mixed"
sqlite3 -cmd ".timeout 5000" "$T/data/quarrin/history.sqlite" "INSERT INTO runs
    (run_id, rule_id, rule_name, file, at_unix, status, error, records)
    VALUES ('older-2', 'make', 'Make folders', '$T/in/c.txt', 1700000001, 'ok', NULL,
    '[{\"action\":\"MakeDir\",\"from\":null,\"to\":\"$H/Mixed\",\"undo\":{\"type\":\"Remove\",\"path\":\"$H/Mixed\"}},
      {\"action\":\"Extract\",\"from\":\"$T/in/c.zip\",\"to\":\"Unpacked\",\"undo\":{\"type\":\"Remove\",\"path\":\"Unpacked\"}}]')"
first=$(daemon_send '{"type":"Undo","run_id":"older-2"}')
echo "$first" | grep -qF '"type":"Error"' || fail "the mixed row's undo answered: $first"
echo "$first" | grep -qF "undo of run older-2 put back all it could; it is done with: Unpacked was left as it is" \
    || fail "the mixed row's answer: $first"
echo "$first" | grep -qF '"reason":"unknown_folder","settled":true' || fail "the mixed row's report: $first"
[ -d "$H/Mixed" ] && fail "the mixed row's undo left its empty absolute folder"
[ -d "$H/Unpacked" ] && [ -d "$T/second/Unpacked" ] || fail "the mixed row's undo took a folder named Unpacked"
second=$(daemon_send '{"type":"Undo","run_id":"older-2"}')
echo "$second" | grep -qF "run older-2 already undone" || fail "a second undo of the mixed row answered: $second"
[ "$(sqlite3 -cmd ".timeout 5000" "$T/data/quarrin/history.sqlite" "SELECT undone FROM runs WHERE run_id = 'older-2'")" = 1 ] \
    || fail "the mixed row was not settled"

# Rules without a folder, or with blank ones, are taken through the socket and
# can be changed there.
for folders in '[]' '[""]' '["  ", "\t"]'; do
    rule() {
        printf '{"id":"none","name":"%s","enabled":%s,"watch":{"folders":%s,"recursive":false},' "$1" "$2" "$folders"
        printf '"triggers":["Created"],"condition":{"type":"Always"},"actions":[{"type":"Delete"}]}'
    }
    answer=$(daemon_send "{\"type\":\"CreateRule\",\"rule\":$(rule 'No folder' true)}")
    echo "$answer" | grep -q '"type":"Ok"' || fail "CreateRule with folders $folders: $answer"
    answer=$(daemon_send "{\"type\":\"UpdateRule\",\"rule\":$(rule 'Switched off' false)}")
    echo "$answer" | grep -q '"type":"Ok"' || fail "UpdateRule with folders $folders: $answer"
    field '{"type":"ListRules"}' '*.name' | grep -qx 'Switched off' || fail "the update with folders $folders was not kept"
    daemon_send '{"type":"DeleteRule","id":"none"}' | grep -q '"type":"Ok"' || fail "DeleteRule"
done
daemon_stop
INNER
