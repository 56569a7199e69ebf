#!/bin/sh
# End-to-end: undo through the real daemon puts back what a Move rule filed
# onto a FAT stick that was unmounted and mounted again, whose driver
# numbers its files anew at each mount:
#   - report.pdf, untouched since: the undo answers Ok and it is back in
#     ~/Inbox
#   - notes.pdf, replaced by the user with a file of the same size and
#     time: the user's file stays, said, and nothing goes back
# Runs in its own user, mount and network namespace, where the image is
# mounted with fusefat.
# Usage: moved_undo_stick_e2e.sh QUARRIND
set -u
Q=$(readlink -f "$1")
. "$(dirname "$0")/lib.sh"
skip_unless_unshare -rmn
for tool in python3 mkfs.fat fusefat fusermount; do
    if ! command -v "$tool" >/dev/null && ! [ -x "/usr/sbin/$tool" ]; then
        echo "SKIP: $tool is needed (scripts/setup installs it)"
        exit 77
    fi
done
scratch quarrin-moved-undo-stick-e2e
mkdir -p "$T/home/Inbox" "$T/home/Stick" "$T/data/quarrin" "$T/staging"
mkdir -m 700 "$T/run"
H="$T/home"
truncate -s 40M "$T/stick.img"
PATH="$PATH:/usr/sbin" mkfs.fat -F 32 "$T/stick.img" > /dev/null || fail "no FAT image could be made"
cat > "$T/data/quarrin/settings.json" <<JSON
{"schema_version":10,"rules":[
 {"id":"file","name":"File onto the stick","enabled":true,
  "watch":{"folders":["$H/Inbox"],"recursive":false},"triggers":["Created"],
  "condition":{"type":"Text","target":"Name","op":"EndsWith","value":".pdf"},
  "actions":[{"type":"Place","folder":"$H/Stick/Filed"}]}],
 "paused":false,"ignore_globs":[],"trash":null}
JSON
echo "the rule's report" > "$T/staging/report.pdf"
echo "the rule's notes" > "$T/staging/notes.pdf"

export T Q H
unshare -rmn sh -eu <<'INNER'
. "$QUARRIN_TEST_LIB"
private_env
field() { daemon_field "$1" "$2"; }
ok_runs() { [ "$(field '{"type":"GetHistory","limit":10}' '*.status' | grep -c '^ok$')" = "$1" ]; }
run_of() {
    field '{"type":"GetHistory","limit":10}' '*.file' > "$T/files.txt"
    field '{"type":"GetHistory","limit":10}' '*.run_id' > "$T/ids.txt"
    paste -d ' ' "$T/files.txt" "$T/ids.txt" | awk -v f="$1" '$1 == f { print $2; exit }'
}
plug() { fusefat -o rw+ "$T/stick.img" "$H/Stick" > /dev/null 2>&1 || fail "the stick could not be mounted"; }
unplug() { fusermount -u "$H/Stick" || fusermount -uz "$H/Stick" || fail "the stick could not be unmounted"; }

plug
daemon_start
mv "$T/staging/report.pdf" "$T/staging/notes.pdf" "$H/Inbox/"
wait_for 30 ok_runs 2 || fail "two runs expected: $(field '{"type":"GetHistory","limit":10}' '*.status')"
[ "$(cat "$H/Stick/Filed/report.pdf")" = "the rule's report" ] || fail "report.pdf was not filed"
REPORT=$(run_of "$H/Inbox/report.pdf")
NOTES=$(run_of "$H/Inbox/notes.pdf")
[ -n "$REPORT" ] && [ -n "$NOTES" ] || fail "the runs are not in the history"

# Out and in again, and another file written first: the driver numbers
# files as it meets them, so the filed ones have other numbers now.
unplug
plug
echo "written meanwhile" > "$H/Stick/Filed/first.txt"
# The user replaces notes.pdf by a file of the same size and time.
touch -r "$H/Stick/Filed/notes.pdf" "$T/when"
rm "$H/Stick/Filed/notes.pdf"
echo "the user's notes" > "$H/Stick/Filed/notes.pdf"
touch -r "$T/when" "$H/Stick/Filed/notes.pdf"

"$Q" undo "$REPORT" > "$T/undo-report.txt" 2>&1 || fail "the undo of report.pdf: $(cat "$T/undo-report.txt")"
[ "$(cat "$H/Inbox/report.pdf")" = "the rule's report" ] || fail "report.pdf is not back in the inbox"
[ ! -e "$H/Stick/Filed/report.pdf" ] || fail "report.pdf stayed on the stick"

"$Q" undo "$NOTES" > "$T/undo-notes.txt" 2>&1 || true
grep -qF "$H/Inbox/notes.pdf was not put back: the file at $H/Stick/Filed/notes.pdf is no longer the one the rule moved" \
    "$T/undo-notes.txt" || fail "the undo does not say why notes.pdf stayed: $(cat "$T/undo-notes.txt")"
[ "$(cat "$H/Stick/Filed/notes.pdf")" = "the user's notes" ] || fail "the undo took the user's notes.pdf"
[ ! -e "$H/Inbox/notes.pdf" ] || fail "the undo put something back as notes.pdf"
daemon_stop
unplug
INNER
