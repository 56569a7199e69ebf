#!/bin/sh
# End-to-end: every walk of a rule's folders sees the tree the live watch
# sees.
#   links     ~/Downloads holds a link to ~/Documents and one to a big tree
#             elsewhere: the dry run, Run now, a scheduled scan and the live
#             watch take only what lies in ~/Downloads itself; the files
#             behind the links stay, and the big tree costs one entry
#   relative  a rule watching "Downloads" (no leading "/"), the daemon
#             started in a folder that holds its own Downloads: arrivals in
#             ~/Downloads are handled live, Run now and the dry run take only
#             home's files, rows name full paths, the other folder is left
#             alone
# Usage: rule_walks_e2e.sh QUARRIND links|relative
set -u
Q=$(readlink -f "$1")
CASE=$2
. "$(dirname "$0")/lib.sh"
skip_unless_unshare -rn
if ! command -v python3 >/dev/null; then
    echo "SKIP: python3 is needed (scripts/setup installs it)"
    exit 77
fi
scratch quarrin-rule-walks-e2e
mkdir -p "$T/home/Downloads/sub" "$T/home/Documents/tax" "$T/home/marker" "$T/data/quarrin" "$T/elsewhere/Downloads"
mkdir -m 700 "$T/run"
H="$T/home"

# A rule in the settings file's form.
rule_json() { # id name folder recursive enabled suffix dest schedule triggers
    printf '{"id":"%s","name":"%s","enabled":%s,"watch":{"folders":["%s"],"recursive":%s},' "$1" "$2" "$5" "$3" "$4"
    printf '"triggers":%s,"schedule_secs":%s,' "$9" "$8"
    printf '"condition":{"type":"Text","target":"Name","op":"EndsWith","value":"%s"},' "$6"
    printf '"actions":[{"type":"Place","folder":"%s"}]}' "$7"
}

case "$CASE" in
links)
    echo mine > "$H/Downloads/a.pdf"
    echo mine > "$H/Downloads/sub/b.pdf"
    echo thesis > "$H/Documents/thesis.pdf"
    echo tax > "$H/Documents/tax/2025.pdf"
    # A big tree of files the rule would take, were it entered.
    python3 - "$T/big" <<'PY'
import os, sys
for d in range(100):
    os.makedirs(f"{sys.argv[1]}/d{d}")
    for f in range(30):
        open(f"{sys.argv[1]}/d{d}/f{f}.pdf", "w").close()
PY
    ln -s ../Documents "$H/Downloads/docs"
    ln -s "$T/big" "$H/Downloads/usr"
    SORT=$(rule_json sort "Sort PDFs" "$H/Downloads" true false .pdf "$H/Docs/PDF" 10 '["Created"]')
    ;;
relative)
    echo mine > "$H/Downloads/mine.txt"
    echo theirs > "$T/elsewhere/Downloads/not-mine.txt"
    SORT=$(rule_json sort "Sort texts" Downloads false false .txt Sorted null '["Created"]')
    ;;
*)
    echo "unknown case $CASE"
    exit 2
    ;;
esac
# Scanned after the rule above in every tick, and only then: its row says
# that tick's scan of the rule above has ended.
MARKER=$(rule_json marker Marker "$H/marker" false true .tick "$H/ticks" 10 '[]')
cat > "$T/data/quarrin/settings.json" <<JSON
{"schema_version":10,"rules":[$SORT,$MARKER],"paused":false,"ignore_globs":[],"trash":null}
JSON

export T Q H SORT CASE
unshare -rn sh -eu <<'INNER'
. "$QUARRIN_TEST_LIB"
private_env
field() { daemon_field "$1" "$2"; }
files_of_sort() {
    field '{"type":"GetHistory","limit":1000}' '*.rule_id' > "$T/ids.txt"
    field '{"type":"GetHistory","limit":1000}' '*.file' > "$T/files.txt"
    paste -d '|' "$T/ids.txt" "$T/files.txt" | awk -F'|' '$1 == "sort" { print $2 }' | sort
}
statuses_ok() { ! field '{"type":"GetHistory","limit":1000}' '*.status' | grep -vqx ok; }
plan_files() { field '{"type":"DryRun","id":"sort"}' 'steps.*.file' | sort -u; }
# One whole tick after now: a marker dropped after the last one's row is
# handled in a tick that began after it, so every rule due then was scanned.
marks=0
a_whole_tick() {
    for _ in 1 2; do
        marks=$((marks + 1))
        echo x > "$H/marker/m$marks.tick"
        wait_for 60 test -e "$H/ticks/m$marks.tick" || fail "the scheduler did not tick"
    done
}
# Run now, to its end: COUNT is what its RunFinished event counts.
run_now() {
    id=$(field '{"type":"RunRuleNow","id":"sort"}' run_id)
    [ -n "$id" ] || fail "Run now was refused"
    wait_for 120 grep -q "\"RunFinished\".*\"$id\"" "$T/events.txt" || fail "Run now did not finish"
    COUNT=$(grep "\"RunFinished\".*\"$id\"" "$T/events.txt" | grep -o '"count": *[0-9]*' | tr -dc 0-9)
}
enable_sort() {
    daemon_send '{"type":"SetRuleEnabled","id":"sort","enabled":true}' | grep -q '"type":"Ok"' || fail "enabling the rule"
}

if [ "$CASE" = relative ]; then cd "$T/elsewhere"; else cd "$T"; fi
daemon_start
daemon_subscribe "$T/events.txt" &
SUB=$!
# A failure stops the subscriber and the daemon too.
FAIL_HOOK='kill $SUB $DAEMON 2>/dev/null || true'
n=0
while [ ! -s "$T/events.txt" ] && [ "$n" -lt 50 ]; do
    "$Q" pause >/dev/null 2>&1 || true; "$Q" resume >/dev/null 2>&1 || true
    sleep 0.2; n=$((n + 1))
done
[ -s "$T/events.txt" ] || fail "the subscriber heard nothing"

if [ "$CASE" = links ]; then
    D="$H/Downloads"
    outside_untouched() {
        [ "$(cat "$H/Documents/thesis.pdf")" = thesis ] && [ "$(cat "$H/Documents/tax/2025.pdf")" = tax ] \
            || fail "$1 took files of ~/Documents through the link"
        [ "$(find "$T/big" -type f | wc -l)" = 3000 ] || fail "$1 took files of the big tree through the link"
    }
    # The dry run lists the tree's own files, all of them, and stops at none
    # of the 3,000 behind the link.
    printf '%s\n' "$D/a.pdf" "$D/sub/b.pdf" > "$T/want.txt"
    plan_files > "$T/plan.txt"
    cmp -s "$T/plan.txt" "$T/want.txt" || fail "the dry run plans: $(cat "$T/plan.txt")"
    [ "$(field '{"type":"DryRun","id":"sort"}' capped)" = False ] || fail "the dry run was cut short"
    # Run now does what the dry run planned.
    run_now
    [ "$COUNT" = 2 ] || fail "Run now took $COUNT files, not the two"
    files_of_sort > "$T/rows.txt"
    cmp -s "$T/rows.txt" "$T/want.txt" || fail "Run now took: $(cat "$T/rows.txt")"
    ! grep -q RunProgress "$T/events.txt" || fail "Run now walked enough entries to report progress"
    outside_untouched "Run now"
    [ -f "$H/Docs/PDF/a.pdf" ] && [ -f "$H/Docs/PDF/b.pdf" ] || fail "Run now did not sort the tree's own files"
    # A scheduled scan, with the rule switched on.
    echo mine > "$D/c.pdf"
    echo mine > "$D/sub/d.pdf"
    enable_sort
    a_whole_tick
    # A file changed a moment ago waits for its writer to be done first.
    wait_for 60 sh -c '[ ! -e "$1/c.pdf" ] && [ ! -e "$1/sub/d.pdf" ]' - "$D" \
        || fail "the scheduled scan did not take the tree's own files"
    outside_untouched "a scheduled scan"
    # The live watch: an arrival in the tree is taken; one in ~/Documents,
    # reached only through the link, is not, nor by the scans that follow.
    echo mine > "$D/live.pdf"
    echo theirs > "$H/Documents/arrived.pdf"
    wait_for 60 test -f "$H/Docs/PDF/live.pdf" || fail "the live watch did not take an arrival"
    a_whole_tick
    [ -f "$H/Documents/arrived.pdf" ] || fail "an arrival in ~/Documents was taken through the link"
    outside_untouched "the live watch"
    printf '%s\n' "$D/a.pdf" "$D/c.pdf" "$D/live.pdf" "$D/sub/b.pdf" "$D/sub/d.pdf" | sort > "$T/want.txt"
    files_of_sort > "$T/rows.txt"
    cmp -s "$T/rows.txt" "$T/want.txt" || fail "the rule's rows: $(cat "$T/rows.txt")"
    statuses_ok || fail "a row is not ok"
else
    # Run now and the dry run, the rule switched off: home's file only.
    echo "$H/Downloads/mine.txt" > "$T/want.txt"
    plan_files > "$T/plan.txt"
    cmp -s "$T/plan.txt" "$T/want.txt" || fail "the dry run plans: $(cat "$T/plan.txt")"
    run_now
    [ "$COUNT" = 1 ] || fail "Run now took $COUNT files, not home's one"
    [ -f "$H/Sorted/mine.txt" ] || fail "Run now did not move home's file below home"
    files_of_sort > "$T/rows.txt"
    cmp -s "$T/rows.txt" "$T/want.txt" || fail "the row names: $(cat "$T/rows.txt")"
    # Switched on (no schedule): an arrival in ~/Downloads is handled live.
    enable_sort
    wait_for 30 sh -c '. "$QUARRIN_TEST_LIB"; [ "$(daemon_field "{\"type\":\"Status\"}" watchers_active)" = 2 ]' \
        || fail "the rule's folder is not watched"
    echo live > "$H/Downloads/live.txt"
    wait_for 60 test -f "$H/Sorted/live.txt" || fail "an arrival in ~/Downloads was not handled"
    printf '%s\n' "$H/Downloads/live.txt" "$H/Downloads/mine.txt" | sort > "$T/want.txt"
    files_of_sort > "$T/rows.txt"
    cmp -s "$T/rows.txt" "$T/want.txt" || fail "the rows name: $(cat "$T/rows.txt")"
    statuses_ok || fail "a row is not ok"
    [ "$(cat "$T/elsewhere/Downloads/not-mine.txt")" = theirs ] || fail "the working folder's Downloads was touched"
    [ ! -e "$T/elsewhere/Sorted" ] || fail "a folder was made in the working folder"
fi
daemon_stop
kill "$SUB" 2>/dev/null || true
wait "$SUB" 2>/dev/null || true
INNER
