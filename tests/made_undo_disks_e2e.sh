#!/bin/sh
# End-to-end: undo through the real daemon takes back what a run made on
# any disk, tells it from the user's changes to the nanosecond, and answers
# whatever the depth of a folder in it:
#   - a rule copied report.pdf and extracted proj.zip onto a second disk
#     (a tmpfs), nothing changed since: each undo goes through, and both
#     are in the trash, once
#   - the user overwrote a rule's copy a moment after the run, within the
#     run's recorded second: the copy is the user's and stays, said
#   - the user made a chain of 20,000 folders in an extracted folder: the
#     undo answers, leaving the folder, said, and the daemon lives on in
#     little memory
# Runs in its own user, mount and network namespace, where the tmpfs is
# mounted.
# Usage: made_undo_disks_e2e.sh QUARRIND
set -u
Q=$(readlink -f "$1")
. "$(dirname "$0")/lib.sh"
skip_unless_unshare -rmn
if ! command -v python3 >/dev/null; then
    echo "SKIP: python3 is needed (scripts/setup installs it)"
    exit 77
fi
scratch quarrin-made-undo-disks-e2e
mkdir -p "$T/home/Disk2" "$T/data/quarrin" "$T/in" "$T/quick" "$T/deep" "$T/staging"
mkdir -m 700 "$T/run"
H="$T/home"
cat > "$T/data/quarrin/settings.json" <<JSON
{"schema_version":10,"rules":[
 {"id":"copy2","name":"Copy to the second disk","enabled":true,
  "watch":{"folders":["$T/in"],"recursive":false},"triggers":["Created"],
  "condition":{"type":"Text","target":"Name","op":"EndsWith","value":".pdf"},
  "actions":[{"type":"Place","folder":"$H/Disk2/Backup","keep_original":true}]},
 {"id":"unpack2","name":"Unpack on the second disk","enabled":true,
  "watch":{"folders":["$T/in"],"recursive":false},"triggers":["Created"],
  "condition":{"type":"Text","target":"Name","op":"EndsWith","value":".zip"},
  "actions":[{"type":"Extract","to":"$H/Disk2/Unpacked/proj"}]},
 {"id":"quick","name":"Copy notes","enabled":true,
  "watch":{"folders":["$T/quick"],"recursive":false},"triggers":["Created"],
  "condition":{"type":"Text","target":"Name","op":"EndsWith","value":".txt"},
  "actions":[{"type":"Place","folder":"$H/Quick","keep_original":true}]},
 {"id":"deep","name":"Unpack here","enabled":true,
  "watch":{"folders":["$T/deep"],"recursive":false},"triggers":["Created"],
  "condition":{"type":"Text","target":"Name","op":"EndsWith","value":".zip"},
  "actions":[{"type":"Extract","to":"$H/Unpacked/deep"}]}],
 "paused":false,"ignore_globs":[],"trash":null}
JSON
python3 - "$T/staging/proj.zip" "$T/staging/deep.zip" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr("main.c", "int main;")
    z.writestr("src/util.c", "util")
with zipfile.ZipFile(sys.argv[2], "w") as z:
    z.writestr("readme.txt", "deep")
PY
echo "the rule's report" > "$T/staging/report.pdf"
echo "the rule's note" > "$T/staging/note.txt"

export T Q H
unshare -rmn sh -eu <<'INNER'
. "$QUARRIN_TEST_LIB"
private_env
mount -t tmpfs quarrin-disk2 "$H/Disk2"
field() { daemon_field "$1" "$2"; }
ok_runs() { [ "$(field '{"type":"GetHistory","limit":20}' '*.status' | grep -c '^ok$')" = "$1" ]; }
run_of() {
    field '{"type":"GetHistory","limit":20}' '*.rule_id' > "$T/rules.txt"
    field '{"type":"GetHistory","limit":20}' '*.run_id' > "$T/ids.txt"
    paste -d ' ' "$T/rules.txt" "$T/ids.txt" | awk -v r="$1" '$1 == r { print $2; exit }'
}
trash_names() { ls -A "$T/data/quarrin/trash" 2>/dev/null | sort | tr '\n' ' '; }

daemon_start

# Made on the second disk, unchanged: taken back, into the trash, once.
mv "$T/staging/report.pdf" "$T/staging/proj.zip" "$T/in/"
wait_for 30 ok_runs 2 || fail "two runs expected: $(field '{"type":"GetHistory","limit":20}' '*.status')"
[ "$(cat "$H/Disk2/Backup/report.pdf")" = "the rule's report" ] || fail "the report was not copied"
[ "$(cat "$H/Disk2/Unpacked/proj/src/util.c")" = util ] || fail "the archive was not unpacked"
COPY=$(run_of copy2)
UNPACK=$(run_of unpack2)
"$Q" undo "$COPY" > "$T/undo-copy.txt" 2>&1 || fail "the undo of the copy on the second disk: $(cat "$T/undo-copy.txt")"
"$Q" undo "$UNPACK" > "$T/undo-unpack.txt" 2>&1 ||
    fail "the undo of the folder unpacked on the second disk: $(cat "$T/undo-unpack.txt")"
[ ! -e "$H/Disk2/Backup/report.pdf" ] || fail "the copy on the second disk is still there"
[ ! -e "$H/Disk2/Unpacked/proj" ] || fail "the unpacked folder on the second disk is still there"
[ "$(trash_names)" = "proj report.pdf " ] || fail "the trash holds: $(trash_names)"
[ "$(cat "$T/data/quarrin/trash/report.pdf")" = "the rule's report" ] || fail "the trash does not hold the copy"
[ "$(cat "$T/data/quarrin/trash/proj/src/util.c")" = util ] || fail "the trash does not hold the unpacked folder"
[ "$(field '{"type":"GetHistory","limit":20}' '*.undone' | grep -c '^True$')" = 2 ] || fail "the runs are not undone"

# The user overwrites the rule's copy as soon as it is there.
mv "$T/staging/note.txt" "$T/quick/"
wait_for 30 ok_runs 3 || fail "the note was not copied"
echo "the user's note" > "$H/Quick/note.txt"
QUICK=$(run_of quick)
"$Q" undo "$QUICK" > "$T/undo-quick.txt" 2>&1 || true
[ "$(cat "$H/Quick/note.txt")" = "the user's note" ] || fail "the undo took the user's note"
grep -qF "$H/Quick/note.txt was left where it is: it was changed or replaced after the rule ran" "$T/undo-quick.txt" ||
    fail "the undo does not say why the note was left: $(cat "$T/undo-quick.txt")"

# A chain of 20,000 folders the user made in an extracted folder.
mv "$T/staging/deep.zip" "$T/deep/"
wait_for 30 ok_runs 4 || fail "the deep archive was not unpacked"
DEEP=$(run_of deep)
python3 - "$H/Unpacked/deep" <<'PY'
import os, sys
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY)
for _ in range(20000):
    os.mkdir("d", dir_fd=fd)
    nxt = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
    os.close(fd)
    fd = nxt
os.close(fd)
PY
"$Q" undo "$DEEP" > "$T/undo-deep.txt" 2>&1 || true
grep -qF "$H/Unpacked/deep was left where it is: it holds d, which was changed or added after the rule ran" \
    "$T/undo-deep.txt" || fail "the undo of the deep folder: $(cat "$T/undo-deep.txt")"
"$Q" ping > /dev/null || fail "the daemon died in the undo of the deep folder"
[ "$(cat "$H/Unpacked/deep/readme.txt")" = deep ] || fail "the undo emptied the deep folder"
PEAK=$(awk '/^VmHWM:/ { print $2 }' "/proc/$DAEMON/status")
[ "$PEAK" -lt 262144 ] || fail "the daemon's memory peaked at $PEAK KiB"
daemon_stop
INNER
