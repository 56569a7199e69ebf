#!/bin/sh
# End-to-end: files still being written, and rules that would feed on their
# own output, with a real quarrind in its own user, mount and network
# namespace (so that small tmpfs mounts stand in for other and full disks).
#   - a slow appender writing into the final name is moved only after it closes
#   - a browser-style download (empty placeholder + "X.part", then a rename)
#     is moved once, complete
#   - a file another process holds open for writing waits for it, also when
#     that process is not dumpable (its /proc entries closed to us) and
#     pauses longer than the quiet period
#   - a rename-in-place rule runs exactly once on its file
#   - a destination on a full tmpfs gives one failed run, not one per notice
#   - a daemon killed during a copy to another file system leaves no hidden
#     temporary after its restart, and the source is whole
#   - a sparse file keeps its holes when moved to another file system
# Usage: writing_e2e.sh QUARRIND
set -u
Q=$(readlink -f "$1")
. "$(dirname "$0")/lib.sh"
skip_unless_unshare -rnm
if ! command -v python3 >/dev/null; then
    echo "SKIP: python3 is needed to write slowly and to talk to the socket"
    exit 77
fi
scratch quarrin-writing-e2e
mkdir -p "$T/home" "$T/data/quarrin" "$T/in" "$T/out" "$T/dl" "$T/ren" "$T/tofull" "$T/full" \
    "$T/far" "$T/tofar" "$T/stage"
cat > "$T/data/quarrin/settings.json" <<JSON
{"schema_version":10,"rules":[
 {"id":"move","name":"Move","enabled":true,"watch":{"folders":["$T/in","$T/dl"],"recursive":false},
  "triggers":["Created","Modified","Renamed"],"condition":{"type":"Always"},
  "actions":[{"type":"Place","folder":"$T/out"}]},
 {"id":"date","name":"Date names","enabled":true,"watch":{"folders":["$T/ren"],"recursive":false},
  "triggers":["Created","Modified","Renamed"],"condition":{"type":"Always"},
  "actions":[{"type":"Place","name":"{date}_{name}.{ext}"}]},
 {"id":"full","name":"Onto a full disk","enabled":true,"watch":{"folders":["$T/tofull"],"recursive":false},
  "triggers":["Created","Modified","Renamed"],"condition":{"type":"Always"},
  "actions":[{"type":"Place","folder":"$T/full"}]},
 {"id":"far","name":"Onto another disk","enabled":true,"watch":{"folders":["$T/tofar"],"recursive":false},
  "triggers":["Created","Modified","Renamed"],"condition":{"type":"Always"},
  "actions":[{"type":"Place","folder":"$T/far"}]}],
 "paused":false,"ignore_globs":[],"trash":null}
JSON

# "append FILE CHUNKS" writes 50 KB chunks into FILE with a pause of 1 s
# between them, holding it open throughout, as curl or wget do.
# "hold FILE RELEASE MARKER" keeps FILE open for writing without writing,
# until RELEASE exists; MARKER appears once it is open.
# "watchkill DIR PID" kills PID as soon as a hidden temporary copy shows in
# DIR, and prints the temporary's name.
cat > "$T/tool.py" <<'PY'
import os, signal, sys, time
cmd = sys.argv[1]


def wait_release(path):
    # Held until the test says so, however slowly the machine runs.
    end = time.monotonic() + 300
    while not os.path.exists(path) and time.monotonic() < end:
        time.sleep(0.05)


if cmd == "append":
    with open(sys.argv[2], "ab") as f:
        for i in range(int(sys.argv[3])):
            if i:
                time.sleep(1.0)
            f.write(b"a" * 50_000)
            f.flush()
elif cmd == "hold":
    with open(sys.argv[2], "ab"):
        open(sys.argv[4], "w").close()  # the caller waits for this
        wait_release(sys.argv[3])
elif cmd == "hidden":
    # Not dumpable (prctl PR_SET_DUMPABLE 0): what a sandboxed or setuid
    # program looks like from outside. Writes, pauses, writes, closes.
    import ctypes
    ctypes.CDLL(None, use_errno=True).prctl(4, 0, 0, 0, 0)
    with open(sys.argv[2], "ab") as f:
        f.write(b"h" * 100_000)
        f.flush()
        open(sys.argv[4], "w").close()
        wait_release(sys.argv[3])
        f.write(b"h" * 100_000)
elif cmd == "watchkill":
    folder, pid = sys.argv[2], int(sys.argv[3])
    end = time.monotonic() + 60
    while time.monotonic() < end:
        temporaries = [n for n in os.listdir(folder) if ".quarrin-part-" in n]
        if temporaries:
            os.kill(pid, signal.SIGKILL)
            print(temporaries[0])
            sys.exit(0)
        time.sleep(0.0005)
    sys.exit(1)
PY

# The interpreter itself: a wrapper script in between would start slowly.
PY=$(python3 -c 'import sys; print(sys.executable)')
export T Q PY
unshare -rnm sh -eu <<'INNER'
. "$QUARRIN_TEST_LIB"
mkdir -p "$T/run" && chmod 700 "$T/run"
private_env
mount -t tmpfs -o size=1m tmpfs "$T/full"
mount -t tmpfs -o size=3g tmpfs "$T/far"
runs_on() { daemon_field '{"type":"GetHistory","limit":1000}' '*.file' | grep -cxF "$1" || true; }
daemon_start

# A slow appender: 4 x 50 KB with 1 s pauses into the final name.
"$PY" "$T/tool.py" append "$T/in/slow.bin" 4 &
WRITER=$!
wait_for 20 test -s "$T/in/slow.bin" || fail "the appender never wrote"
sleep 1.5
[ -f "$T/in/slow.bin" ] && [ ! -e "$T/out/slow.bin" ] || fail "the file was moved while it was being written"
wait "$WRITER"
wait_for 30 test -f "$T/out/slow.bin" || fail "the finished file was not moved"
[ "$(stat -c %s "$T/out/slow.bin")" = 200000 ] || fail "the moved file is not whole: $(stat -c %s "$T/out/slow.bin")"

# A browser download: an empty placeholder under the final name, the data
# in "X.part" (held open while it comes in), then renamed over the placeholder.
"$PY" "$T/tool.py" hold "$T/dl/paper.pdf.part" "$T/stage/release1" "$T/stage/held1" &
HOLDER=$!
wait_for 20 test -f "$T/stage/held1" || fail "the download never started"
: > "$T/dl/paper.pdf"
head -c 300000 /dev/urandom > "$T/stage/paper.pdf"
cat "$T/stage/paper.pdf" >> "$T/dl/paper.pdf.part"
sleep 2
[ -f "$T/dl/paper.pdf" ] && [ ! -e "$T/out/paper.pdf" ] || fail "the download's placeholder was moved"
: > "$T/stage/release1"
wait "$HOLDER"
mv "$T/dl/paper.pdf.part" "$T/dl/paper.pdf"
wait_for 30 test -f "$T/out/paper.pdf" || fail "the finished download was not moved"
sleep 3
cmp -s "$T/stage/paper.pdf" "$T/out/paper.pdf" || fail "the moved download is not the whole file"
[ -z "$(ls "$T/out" | grep 'paper (')" ] || fail "the download landed twice: $(ls "$T/out")"
[ "$(runs_on "$T/dl/paper.pdf")" = 1 ] || fail "the download ran $(runs_on "$T/dl/paper.pdf") times"

# A file another process holds open for writing, without writing to it.
"$PY" "$T/tool.py" hold "$T/in/notes.txt" "$T/stage/release2" "$T/stage/held2" &
HOLDER=$!
wait_for 20 test -f "$T/stage/held2" || fail "the holder never opened the file"
echo "notes" >> "$T/in/notes.txt"
sleep 2.5
[ -f "$T/in/notes.txt" ] || fail "a file held open for writing was moved"
: > "$T/stage/release2"
wait "$HOLDER"
wait_for 30 test -f "$T/out/notes.txt" || fail "the file was not moved once its writer let go"

# A writer that is not dumpable holds its file open and pauses past the
# quiet period: the kernel still says the file is open for writing.
"$PY" "$T/tool.py" hidden "$T/in/hidden.bin" "$T/stage/release3" "$T/stage/held3" &
HOLDER=$!
wait_for 20 test -f "$T/stage/held3" || fail "the hidden writer never started"
sleep 4.5
[ -f "$T/in/hidden.bin" ] && [ ! -e "$T/out/hidden.bin" ] || fail "a file a hidden writer holds was moved"
: > "$T/stage/release3"
wait "$HOLDER"
wait_for 30 test -f "$T/out/hidden.bin" || fail "the file was not moved once its hidden writer let go"
[ "$(stat -c %s "$T/out/hidden.bin")" = 200000 ] || fail "the hidden writer's file is not whole"

# A rule that renames in place runs once, and the name keeps its extension.
echo scan > "$T/ren/scan.pdf"
wait_for 30 sh -c "ls '$T/ren' | grep -q '_scan.pdf'" || fail "the rename rule did not run"
sleep 4
[ "$(ls "$T/ren" | wc -l)" = 1 ] || fail "the rename rule made: $(ls "$T/ren")"
ls "$T/ren" | grep -qx '[0-9-]*_scan.pdf' || fail "the rename rule ran again: $(ls "$T/ren")"
[ "$(daemon_field '{"type":"GetHistory","limit":1000}' '*.file' | grep -c "/ren/")" = 1 ] || fail "the rename rule ran more than once"

# A 2 MB file for a full 1 MB disk: said once in the log, owed (tried again
# until there is room) and given no row meanwhile, the source untouched.
head -c 2000000 /dev/urandom > "$T/tofull/big.bin"
wait_for 30 grep -q "on $T/tofull/big.bin found no room" "$T/daemon.log" || fail "the want of room was not said"
sleep 6
[ "$(runs_on "$T/tofull/big.bin")" = 0 ] || fail "the file without room got $(runs_on "$T/tofull/big.bin") rows"
[ "$(grep -c "on $T/tofull/big.bin found no room" "$T/daemon.log")" = 1 ] || fail "the want of room was said more than once"
[ "$(stat -c %s "$T/tofull/big.bin")" = 2000000 ] || fail "the source was touched"
[ -z "$(ls -A "$T/full")" ] || fail "the full disk holds leftovers: $(ls -A "$T/full")"

# A sparse 2 GB file moved to another file system stays sparse.
truncate -s 2G "$T/stage/disk.img"
echo "boot" | dd of="$T/stage/disk.img" bs=1 seek=1048576 conv=notrunc 2>/dev/null
BEFORE=$(du -k "$T/stage/disk.img" | cut -f1)
mv "$T/stage/disk.img" "$T/tofar/disk.img"
wait_for 60 test -f "$T/far/disk.img" || fail "the sparse file was not moved"
AFTER=$(du -k "$T/far/disk.img" | cut -f1)
echo "sparse file: du ${BEFORE} KiB before, ${AFTER} KiB after the move"
[ "$AFTER" -le $((BEFORE + 64)) ] || fail "the sparse file grew from ${BEFORE} to ${AFTER} KiB on disk"
[ "$(stat -c %s "$T/far/disk.img")" = 2147483648 ] || fail "the sparse file's length changed"
rm -f "$T/far/disk.img"

# Killed during a copy to another file system: the restart removes the
# hidden temporary, and the source is untouched.
head -c 800000000 /dev/zero > "$T/stage/huge.bin"
"$PY" "$T/tool.py" watchkill "$T/far" "$DAEMON" > "$T/kill.txt" &
KILLER=$!
mv "$T/stage/huge.bin" "$T/tofar/huge.bin"
wait "$KILLER" || fail "no temporary copy was ever seen"
wait "$DAEMON" 2>/dev/null || true
KILLED_TEMP=$(cat "$T/kill.txt")
[ -e "$T/far/$KILLED_TEMP" ] || fail "the kill came too late to test anything: $(ls -A "$T/far")"
[ "$(stat -c %s "$T/tofar/huge.bin")" = 800000000 ] || fail "the source of the killed copy is not whole"
daemon_start
# The restart takes the owed file in again and copies it anew, through a
# temporary of its own: the killed process's temporary is looked for by name.
[ ! -e "$T/far/$KILLED_TEMP" ] || fail "a hidden temporary survived the restart: $(ls -A "$T/far")"
grep -q "removed 1 unfinished temporary copies" "$T/daemon.log" || fail "the restart did not say what it removed"
# Then the restart's own copy ends: the file lands whole, no temporary stays.
wait_for 120 test -f "$T/far/huge.bin" || fail "the restart did not move the file the kill left: $(ls -A "$T/far")"
[ "$(stat -c %s "$T/far/huge.bin")" = 800000000 ] || fail "the file the restart moved is not whole"
[ -z "$(ls -A "$T/far" | grep 'quarrin-part-')" ] || fail "a hidden temporary stayed after the restart's copy: $(ls -A "$T/far")"

"$Q" stop > /dev/null 2>&1 || true
wait_for 10 sh -c "! kill -0 $DAEMON" || kill "$DAEMON"
INNER
status=$?
[ "$status" -eq 0 ] && echo "PASS"
exit "$status"
