#!/bin/sh
# End-to-end: undo through the real daemon's undo command puts back only
# the file a Move rule moved, and follows back the link it came through:
#   - ~/Downloads is a link to a folder on a second disk, made before the
#     run (a common layout); a rule filed ~/Downloads/sub/a.pdf into
#     ~/Documents/Filed; nothing changed since: the undo answers Ok, a.pdf
#     is back in the folder behind the link, and the run is undone
#   - the same rule filed ~/Inbox/b.pdf and ~/Inbox/c.pdf (a plain folder)
#   - the user moved the filed b.pdf away and saved a new b.pdf of their
#     own there: the undo leaves the user's file, says so, and moves
#     nothing into ~/Inbox
#   - ~/Documents/Filed became a link to ~/Private, which holds the user's
#     own c.pdf: nothing behind the link moves, and the undo says so
#   - neither of the last two put anything back: neither run is undone,
#     and each row keeps what stayed and why
# Usage: moved_undo_e2e.sh QUARRIND
set -u
Q=$(readlink -f "$1")
. "$(dirname "$0")/lib.sh"
skip_unless_unshare -rn
if ! command -v python3 >/dev/null; then
    echo "SKIP: python3 is needed (scripts/setup installs it)"
    exit 77
fi
scratch quarrin-moved-undo-e2e
mkdir -p "$T/home/Inbox" "$T/data/quarrin" "$T/disk/Downloads/sub" "$T/staging"
mkdir -m 700 "$T/run"
H="$T/home"
# The watched folder is reached through a link, made long before any run.
ln -s "$T/disk/Downloads" "$H/Downloads"
cat > "$T/data/quarrin/settings.json" <<JSON
{"schema_version":10,"rules":[
 {"id":"file","name":"File reports","enabled":true,
  "watch":{"folders":["$H/Downloads/sub","$H/Inbox"],"recursive":false},"triggers":["Created"],
  "condition":{"type":"Text","target":"Name","op":"EndsWith","value":".pdf"},
  "actions":[{"type":"Place","folder":"$H/Documents/Filed"}]}],
 "paused":false,"ignore_globs":[],"trash":null}
JSON
for n in a b c; do echo "the rule's $n" > "$T/staging/$n.pdf"; done

export T Q H
unshare -rn sh -eu <<'INNER'
. "$QUARRIN_TEST_LIB"
private_env
field() { daemon_field "$1" "$2"; }
ok_runs() { [ "$(field '{"type":"GetHistory","limit":10}' '*.status' | grep -c '^ok$')" = "$1" ]; }
# The run of a file, and its recorded time.
run_of() {
    field '{"type":"GetHistory","limit":10}' '*.file' > "$T/files.txt"
    field '{"type":"GetHistory","limit":10}' "*.$2" > "$T/values.txt"
    paste -d ' ' "$T/files.txt" "$T/values.txt" | awk -v f="$1" '$1 == f { print $2; exit }'
}
# True once the clock is past the run's recorded second and the second
# and a half the undo allows for the file system's clock.
later_than() { python3 -c 'import sys, time; sys.exit(0 if time.time() > int(sys.argv[1]) + 2 else 1)' "$1"; }

daemon_start
mv "$T/staging/a.pdf" "$H/Downloads/sub/"
mv "$T/staging/b.pdf" "$T/staging/c.pdf" "$H/Inbox/"
wait_for 30 ok_runs 3 || fail "three runs expected: $(field '{"type":"GetHistory","limit":10}' '*.status')"
for n in a b c; do
    [ "$(cat "$H/Documents/Filed/$n.pdf")" = "the rule's $n" ] || fail "$n.pdf was not filed"
done
A=$(run_of "$H/Downloads/sub/a.pdf" run_id)
B=$(run_of "$H/Inbox/b.pdf" run_id)
C=$(run_of "$H/Inbox/c.pdf" run_id)
AT=$(run_of "$H/Inbox/c.pdf" at_unix)
[ -n "$A" ] && [ -n "$B" ] && [ -n "$C" ] && [ -n "$AT" ] || fail "the runs are not in the history"

# Nothing changed: the file goes back through the link it came by.
"$Q" undo "$A" > "$T/undo-a.txt" 2>&1 || fail "the undo of a.pdf failed: $(cat "$T/undo-a.txt")"
[ "$(cat "$T/disk/Downloads/sub/a.pdf")" = "the rule's a" ] || fail "a.pdf is not back behind the link"
[ ! -e "$H/Documents/Filed/a.pdf" ] || fail "a.pdf stayed filed"

wait_for 10 later_than "$AT" || fail "the clock did not move on"
# The user moved the filed b.pdf away and saved a new one of their own.
mv "$H/Documents/Filed/b.pdf" "$H/b-away.pdf"
echo "the user's b" > "$H/Documents/Filed/b.pdf"
"$Q" undo "$B" > "$T/undo-b.txt" 2>&1 || true
grep -qF "$H/Inbox/b.pdf was not put back: the file at $H/Documents/Filed/b.pdf is no longer the one the rule moved" \
    "$T/undo-b.txt" || fail "the undo does not say why b.pdf stayed: $(cat "$T/undo-b.txt")"
[ "$(cat "$H/Documents/Filed/b.pdf")" = "the user's b" ] || fail "the undo took the user's b.pdf"
[ ! -e "$H/Inbox/b.pdf" ] || fail "the undo put something back as b.pdf"

# ~/Documents/Filed becomes a link to ~/Private, with the user's own c.pdf.
mv "$H/Documents/Filed" "$H/Documents/Filed-old"
mkdir "$H/Private"
echo "the user's c" > "$H/Private/c.pdf"
ln -s "$H/Private" "$H/Documents/Filed"
"$Q" undo "$C" > "$T/undo-c.txt" 2>&1 || true
grep -qF "$H/Inbox/c.pdf was not put back: the file at $H/Documents/Filed/c.pdf is no longer the one the rule moved (a folder on its way is a link now)" \
    "$T/undo-c.txt" || fail "the undo does not say why c.pdf stayed: $(cat "$T/undo-c.txt")"
[ "$(cat "$H/Private/c.pdf")" = "the user's c" ] || fail "the undo took the user's c.pdf"
[ "$(cat "$H/Documents/Filed-old/c.pdf")" = "the rule's c" ] || fail "the run's c.pdf moved"
[ ! -e "$H/Inbox/c.pdf" ] || fail "the undo put something back as c.pdf"

# Only the first run is undone; the others keep what stayed and why.
[ "$(field '{"type":"GetHistory","limit":10}' '*.undone' | grep -c '^True$')" = 1 ] ||
    fail "only the undo of a.pdf put something back"
daemon_send '{"type":"GetHistory","limit":10,"undo_details":true}' > "$T/left.txt"
grep -qF '"reason":"changed"' "$T/left.txt" || fail "the user's b.pdf is not remembered: $(cat "$T/left.txt")"
grep -qF '"reason":"link"' "$T/left.txt" || fail "the link before c.pdf is not remembered: $(cat "$T/left.txt")"
daemon_stop
INNER
