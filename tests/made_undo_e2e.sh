#!/bin/sh
# End-to-end: undo through the real daemon's undo command takes what a run
# made only while it is still what the run made, reached without a link:
#   - a rule extracted proj.zip into ~/Unpacked/proj and the user saved
#     notes.txt there since: proj/ stays with notes.txt and the archive's
#     files, nothing goes into the trash, and the answer says what was left
#     and why
#   - a rule copied report.pdf into ~/Backup, which later became a link to
#     ~/Documents holding the user's own report.pdf: that file stays, and
#     the answer says why
#   - nothing of either run came back, so neither is undone, and each row
#     keeps what was left and why
# Usage: made_undo_e2e.sh QUARRIND
set -u
Q=$(readlink -f "$1")
. "$(dirname "$0")/lib.sh"
skip_unless_unshare -rn
if ! command -v python3 >/dev/null; then
    echo "SKIP: python3 is needed (scripts/setup installs it)"
    exit 77
fi
scratch quarrin-made-undo-e2e
mkdir -p "$T/home" "$T/data/quarrin" "$T/in" "$T/staging"
mkdir -m 700 "$T/run"
H="$T/home"
cat > "$T/data/quarrin/settings.json" <<JSON
{"schema_version":10,"rules":[
 {"id":"unpack","name":"Unpack","enabled":true,
  "watch":{"folders":["$T/in"],"recursive":false},"triggers":["Created"],
  "condition":{"type":"Text","target":"Name","op":"EndsWith","value":".zip"},
  "actions":[{"type":"Extract","to":"$H/Unpacked/proj"}]},
 {"id":"backup","name":"Back up","enabled":true,
  "watch":{"folders":["$T/in"],"recursive":false},"triggers":["Created"],
  "condition":{"type":"Text","target":"Name","op":"EndsWith","value":".pdf"},
  "actions":[{"type":"Place","folder":"$H/Backup","keep_original":true}]}],
 "paused":false,"ignore_globs":[],"trash":null}
JSON
python3 - "$T/staging/proj.zip" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr("main.c", "int main;")
    z.writestr("src/util.c", "util")
PY
echo "the rule's report" > "$T/staging/report.pdf"

export T Q H
unshare -rn sh -eu <<'INNER'
. "$QUARRIN_TEST_LIB"
private_env
field() { daemon_field "$1" "$2"; }
ok_runs() { [ "$(field '{"type":"GetHistory","limit":10}' '*.status' | grep -c '^ok$')" = "$1" ]; }
# The run of a rule, and its recorded time.
run_of() {
    field '{"type":"GetHistory","limit":10}' '*.rule_id' > "$T/rules.txt"
    field '{"type":"GetHistory","limit":10}' "*.$2" > "$T/values.txt"
    paste -d ' ' "$T/rules.txt" "$T/values.txt" | awk -v r="$1" '$1 == r { print $2; exit }'
}
# True once the clock is past the run's recorded second and the second
# and a half the undo allows for the file system's clock.
later_than() { python3 -c 'import sys, time; sys.exit(0 if time.time() > int(sys.argv[1]) + 2 else 1)' "$1"; }
trash_empty() { [ -z "$(ls -A "$T/data/quarrin/trash" 2>/dev/null)" ]; }

daemon_start
mv "$T/staging/proj.zip" "$T/staging/report.pdf" "$T/in/"
wait_for 30 ok_runs 2 || fail "two runs expected: $(field '{"type":"GetHistory","limit":10}' '*.status')"
[ "$(cat "$H/Unpacked/proj/src/util.c")" = util ] || fail "the archive was not unpacked"
[ "$(cat "$H/Backup/report.pdf")" = "the rule's report" ] || fail "the report was not copied"
UNPACK=$(run_of unpack run_id)
BACKUP=$(run_of backup run_id)
AT=$(run_of unpack at_unix)
[ -n "$UNPACK" ] && [ -n "$BACKUP" ] && [ -n "$AT" ] || fail "the runs are not in the history"

# The user saves notes.txt into the unpacked folder after the run.
wait_for 10 later_than "$AT" || fail "the clock did not move on"
echo "my notes" > "$H/Unpacked/proj/notes.txt"
"$Q" undo "$UNPACK" > "$T/undo1.txt" 2>&1 || true
grep -qF "$H/Unpacked/proj was left where it is: it holds notes.txt, which was changed or added after the rule ran" \
    "$T/undo1.txt" || fail "the undo does not say what was left: $(cat "$T/undo1.txt")"
[ "$(cat "$H/Unpacked/proj/notes.txt")" = "my notes" ] || fail "the undo took the user's notes.txt"
[ "$(cat "$H/Unpacked/proj/main.c")" = "int main;" ] || fail "the undo emptied the folder it left"
trash_empty || fail "the undo put something into the trash: $(ls -A "$T/data/quarrin/trash")"

# ~/Backup becomes a link to ~/Documents, which holds the user's own
# report.pdf.
mv "$H/Backup" "$H/Backup-old"
mkdir "$H/Documents"
echo "the user's report" > "$H/Documents/report.pdf"
ln -s "$H/Documents" "$H/Backup"
"$Q" undo "$BACKUP" > "$T/undo2.txt" 2>&1 || true
grep -qF "$H/Backup/report.pdf was left where it is: a folder on its way is a link now" "$T/undo2.txt" ||
    fail "the undo does not say why the copy was left: $(cat "$T/undo2.txt")"
[ "$(cat "$H/Documents/report.pdf")" = "the user's report" ] || fail "the undo took the user's report.pdf"
trash_empty || fail "the undo put something into the trash: $(ls -A "$T/data/quarrin/trash")"

# Nothing of either run came back: neither is undone, and each row keeps
# what was left and why.
grep -qF "undo of run $UNPACK put nothing back" "$T/undo1.txt" || fail "the first undo claims to have put something back"
grep -qF "undo of run $BACKUP put nothing back" "$T/undo2.txt" || fail "the second undo claims to have put something back"
[ "$(field '{"type":"GetHistory","limit":10}' '*.undone' | grep -c '^True$')" = 0 ] ||
    fail "a run that put nothing back is marked undone"
daemon_send '{"type":"GetHistory","limit":10,"undo_details":true}' > "$T/left.txt"
grep -qF '"reason":"changed"' "$T/left.txt" || fail "the unpacked folder is not remembered: $(cat "$T/left.txt")"
grep -qF '"reason":"link"' "$T/left.txt" || fail "the copy behind a link is not remembered: $(cat "$T/left.txt")"
daemon_stop
INNER
