#!/bin/sh
# End-to-end: writers that close the file between writes are not split.
# Such a file, once seen closed and written again, waits the longer quiet
# period of sliced files (30 s) after its last write.
#   - a shell `>>` loop appending 40 KB a second (open, append, close)
#   - a download client that preallocates its file, writes slices and lets
#     go of the file for 2 s while it waits for data
# Each ends as one whole file, moved once, with one history row.
# Usage: settle_e2e.sh QUARRIND
set -u
Q=$(readlink -f "$1")
. "$(dirname "$0")/lib.sh"
skip_unless_unshare -rn
if ! command -v python3 >/dev/null; then
    echo "SKIP: python3 is needed to write in slices and to talk to the socket"
    exit 77
fi
scratch quarrin-settle-e2e
mkdir -p "$T/home" "$T/data/quarrin" "$T/in" "$T/out" "$T/stage"
cat > "$T/data/quarrin/settings.json" <<JSON
{"schema_version":10,"rules":[
 {"id":"move","name":"Move","enabled":true,"watch":{"folders":["$T/in"],"recursive":false},
  "triggers":["Created","Modified","Renamed"],"condition":{"type":"Always"},
  "actions":[{"type":"Place","folder":"$T/out"}]}],
 "paused":false,"ignore_globs":[],"trash":null}
JSON

# "slices FILE EXPECTED": a 20 MiB preallocated file filled in three slices;
# the file is closed for 2 s after the preallocation and between slices. EXPECTED gets the final bytes.
cat > "$T/tool.py" <<'PY'
import os, sys, time
cmd = sys.argv[1]
if cmd == "slices":
    size = 20 << 20
    data = bytes((i * 7 + 3) % 251 for i in range(1 << 20)) * 20
    with open(sys.argv[3], "wb") as f:
        f.write(data)
    with open(sys.argv[2], "wb") as f:
        os.posix_fallocate(f.fileno(), 0, size)
    third = size // 3
    for n, (start, end) in enumerate([(0, third), (third, 2 * third), (2 * third, size)]):
        time.sleep(2.0)  # the handle cache lets go while peers are awaited
        with open(sys.argv[2], "r+b") as f:
            f.seek(start)
            for at in range(start, end, 1 << 20):
                f.write(data[at:min(end, at + (1 << 20))])
                f.flush()
                time.sleep(0.05)
PY

PY=$(python3 -c 'import sys; print(sys.executable)')
export T Q PY
unshare -rn sh -eu <<'INNER'
. "$QUARRIN_TEST_LIB"
mkdir -p "$T/run" && chmod 700 "$T/run"
private_env
"$Q" >> "$T/daemon.log" 2>&1 &
DAEMON=$!
wait_for 20 "$Q" ping || fail "the daemon never answered ping"
# The number of recorded runs on a file.
runs_on() {
    daemon_field '{"type":"GetHistory","limit":1000}' '' \
        | "$PY" -c 'import json, sys; print(sum(e["file"] == sys.argv[1] for e in json.load(sys.stdin)))' "$1"
}

# A `>>` loop: 8 appends of 40 KB, one a second, each opening and closing.
i=0
while [ "$i" -lt 8 ]; do
    head -c 40000 /dev/zero >> "$T/in/loop.log"
    i=$((i + 1))
    [ "$i" -lt 8 ] && sleep 1
done
wait_for 60 test -f "$T/out/loop.log" || fail "the finished log was not moved"
# Long enough for a fragment the loop left behind to have been moved too.
sleep 5
[ "$(stat -c %s "$T/out/loop.log")" = 320000 ] || fail "the log is not whole: $(ls -l "$T/out")"
[ -z "$(ls "$T/in")" ] || fail "left behind: $(ls "$T/in")"
[ "$(ls "$T/out" | grep -c '^loop')" = 1 ] || fail "the log was split: $(ls "$T/out")"
[ "$(runs_on "$T/in/loop.log")" = 1 ] || fail "the log ran $(runs_on "$T/in/loop.log") times"

# A preallocated download written in slices with 2 s stalls, file closed.
"$PY" "$T/tool.py" slices "$T/in/distro.iso" "$T/stage/distro.iso"
wait_for 60 test -f "$T/out/distro.iso" || fail "the finished download was not moved"
sleep 5
cmp -s "$T/stage/distro.iso" "$T/out/distro.iso" || fail "the download is not whole"
[ "$(ls "$T/out" | grep -c '^distro')" = 1 ] || fail "the download was split: $(ls "$T/out")"
[ -z "$(ls "$T/in")" ] || fail "left behind: $(ls "$T/in")"
[ "$(runs_on "$T/in/distro.iso")" = 1 ] || fail "the download ran $(runs_on "$T/in/distro.iso") times"

"$Q" stop > /dev/null 2>&1 || true
wait_for 10 sh -c "! kill -0 $DAEMON" || kill "$DAEMON"
INNER
status=$?
[ "$status" -eq 0 ] && echo "PASS"
exit "$status"
