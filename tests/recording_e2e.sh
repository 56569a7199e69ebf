#!/bin/sh
# End-to-end: what keeps a run's way back, when it cannot be kept.
#   recording_e2e.sh QUARRIND cut      kill -9 during runs of a two-step rule
#                                      (a move across disks, then a rename);
#                                      "undo everything since" then puts every
#                                      file back, or says what it did not
#   recording_e2e.sh QUARRIND journal  the operation journal cannot be opened
#                                      (a folder in its place): rules hold and
#                                      say why, and act again once it can
#   recording_e2e.sh QUARRIND full     a restart after a kill on a full data
#                                      disk: the daemon starts, says the disk
#                                      is full, holds rules, and acts again
#                                      once there is room; the history stays
#   recording_e2e.sh QUARRIND restore  a backup put back after a kill
#   recording_e2e.sh QUARRIND names    a start after a clean stop on a full
#                                      data disk with no room for a new name
#                                      comes up held, as every full disk does
#   recording_e2e.sh QUARRIND small-blocks
#                                      the same on a full ext4 of 1 KiB blocks
#                                      (what mkfs.ext4 picks below 512 MiB),
#                                      after a kill and after a stop; mounting
#                                      one needs root and a loop device, and
#                                      the test is skipped without them
#   recording_e2e.sh QUARRIND small-resume
#                                      a data disk of 1 KiB blocks that fills
#                                      while files arrive: once a few MiB are
#                                      freed, every file is handled, once
# recording_e2e.py says how each is checked.
set -u
Q=$(readlink -f "$1")
MODE=$2
. "$(dirname "$0")/lib.sh"
skip_unless_unshare -rnm
if [ -z "${QUARRIN_PYTHON:-}" ]; then
    echo "SKIP: python3 is needed to talk to the socket"
    exit 77
fi
scratch quarrin-recording-e2e
mkdir -p "$T/home" "$T/data/quarrin" "$T/in" "$T/disk"
if [ "$MODE" = small-blocks ] || [ "$MODE" = small-resume ]; then
    # The data folder on an ext4 of 1 KiB blocks, small enough to fill,
    # without blocks kept for root (the daemon runs as root in the
    # namespace). Unmounted (its loop device let go) however the test ends.
    if [ "$(id -u)" != 0 ] || ! command -v mkfs.ext4 >/dev/null; then
        echo "SKIP: an ext4 of 1 KiB blocks needs root and mkfs.ext4 to be mounted"
        exit 77
    fi
    size=8M
    [ "$MODE" = small-resume ] && size=24M
    truncate -s "$size" "$T/small-blocks.img"
    if ! mkfs.ext4 -q -F -b 1024 -m 0 "$T/small-blocks.img" >/dev/null 2>&1; then
        echo "SKIP: mkfs.ext4 cannot make a file system of 1 KiB blocks here"
        exit 77
    fi
    if ! mount -o loop "$T/small-blocks.img" "$T/data/quarrin" 2>/dev/null; then
        echo "SKIP: a loop device cannot be mounted here"
        exit 77
    fi
    trap 'stop_leftovers; umount "$T/data/quarrin" 2>/dev/null || umount -l "$T/data/quarrin"; rm -rf "$T"' EXIT
    [ "$(stat -f -c %S "$T/data/quarrin")" = 1024 ] || { echo "FAIL: the file system's blocks are not 1 KiB"; exit 1; }
fi
export T Q MODE
unshare -rnm sh -eu <<'INNER'
. "$QUARRIN_TEST_LIB"
mkdir -p "$T/run" && chmod 700 "$T/run"
private_env
mount -t tmpfs quarrin-recording "$T/disk"
mkdir -p "$T/disk/out"
if [ "$MODE" = full ]; then
    # The data folder on a disk of its own, small enough to fill.
    mount -t tmpfs -o size=8m quarrin-data "$T/data/quarrin"
fi
if [ "$MODE" = names ]; then
    # The same, with few names, so that there can be no room for another.
    mount -t tmpfs -o size=8m,nr_inodes=64 quarrin-data "$T/data/quarrin"
fi
# Runs only when asked to: a move across disks, then a rename where it landed.
cat > "$T/data/quarrin/settings.json" <<JSON
{"schema_version":10,"rules":[
 {"id":"two","name":"Two steps","enabled":true,
  "watch":{"folders":["$T/in"],"recursive":false},
  "triggers":[],"condition":{"type":"Always"},
  "actions":[{"type":"Place","folder":"$T/disk/out"},{"type":"Place","name":"done-{name}.{ext}"}]}],
 "paused":false,"ignore_globs":[],"trash":null}
JSON
if [ "$MODE" = small-resume ]; then
    # The same, acting on every file that arrives.
    sed -i 's/"triggers":\[\]/"triggers":["Created"]/' "$T/data/quarrin/settings.json"
fi
"$QUARRIN_PYTHON" "$(dirname "$QUARRIN_TEST_LIB")/recording_e2e.py" "$Q" "$MODE"
INNER
