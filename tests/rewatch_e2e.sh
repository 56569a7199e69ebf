#!/bin/sh
# End-to-end: watched folders come back when their path leads elsewhere.
#   - a file system mounted on a watched folder, and unmounted again
#   - the disk holding a watched folder unmounted and mounted again
#   - a watched folder replaced by a link to another folder
# Files arriving in each are filed, and the status's watchers_active says
# how many folders are watched meanwhile. A drive mounted under /mnt (a
# private one) runs the drive rule over it: drives are found through the
# mount table's change notices, not by listing folders on a timer.
# Usage: rewatch_e2e.sh QUARRIND
set -u
Q=$(readlink -f "$1")
. "$(dirname "$0")/lib.sh"
skip_unless_unshare -rnm
if ! command -v python3 >/dev/null; then
    echo "SKIP: python3 is needed to talk to the socket"
    exit 77
fi
scratch quarrin-rewatch-e2e
mkdir -p "$T/home" "$T/data/quarrin" "$T/in" "$T/mnt" "$T/disk/Photos" "$T/linked" "$T/elsewhere" "$T/out" \
    "$T/stick" "$T/out/drive"
echo g > "$T/stick/g.txt"
cat > "$T/data/quarrin/settings.json" <<JSON
{"schema_version":10,"rules":[
 {"id":"move","name":"Move","enabled":true,
  "watch":{"folders":["$T/in","$T/mnt/Photos","$T/linked"],"recursive":false},
  "triggers":["Created","Modified","Renamed"],"condition":{"type":"Always"},
  "actions":[{"type":"Place","folder":"$T/out"}]},
 {"id":"drive","name":"Drive","enabled":true,
  "watch":{"folders":[],"recursive":false},
  "triggers":[],"system_triggers":["OnDriveInsert"],"condition":{"type":"Always"},
  "actions":[{"type":"Place","folder":"$T/out/drive"}]}],
 "paused":false,"ignore_globs":[],"trash":null}
JSON

export T Q
unshare -rnm sh -eu <<'INNER'
. "$QUARRIN_TEST_LIB"
mkdir -p "$T/run" && chmod 700 "$T/run"
private_env
mount --bind "$T/disk" "$T/mnt"
# A private /mnt: the drive poll looks there.
mount -t tmpfs quarrin-mnt /mnt
mkdir /mnt/present
"$Q" >> "$T/daemon.log" 2>&1 &
DAEMON=$!
wait_for 20 "$Q" ping || fail "the daemon never answered ping"
watched() { [ "$(daemon_field '{"type":"Status"}' watchers_active)" = "$1" ]; }
filed() { wait_for 30 test -f "$T/out/$1" || fail "$1 was not filed: $2"; }
wait_for 10 watched 3 || fail "not all three folders are watched at start"

# A file system mounted on the watched folder: the folder is the new one.
mount -t tmpfs quarrin-test "$T/in"
echo a > "$T/in/a.txt"
filed a.txt "written into a file system mounted on the folder"
watched 3 || fail "watchers_active with a file system mounted on a folder"
umount "$T/in"
echo b > "$T/in/b.txt"
filed b.txt "written into the folder once unmounted"

# The disk holding a watched folder goes, and comes back with a file.
umount "$T/mnt"
wait_for 10 watched 2 || fail "watchers_active still counts the unmounted folder"
echo c > "$T/disk/Photos/c.txt"
mount --bind "$T/disk" "$T/mnt"
wait_for 20 watched 3 || fail "the folder on the disk mounted again is not counted"
filed c.txt "already on the disk mounted again"
echo d > "$T/mnt/Photos/d.txt"
filed d.txt "written on the disk mounted again"

# The folder replaced by a link to another folder.
mv "$T/linked" "$T/linked.old"
ln -s "$T/elsewhere" "$T/linked"
wait_for 20 watched 3 || fail "the folder replaced by a link is not counted"
echo e > "$T/elsewhere/e.txt"
filed e.txt "written into the folder a link now names"
echo f > "$T/linked.old/f.txt"
sleep 5
[ ! -e "$T/out/f.txt" ] || fail "the folder moved aside is still watched"

# A drive mounted: the drive rule runs over it once it shows in the mount table.
mkdir /mnt/stick
mount --bind "$T/stick" /mnt/stick
wait_for 30 test -f "$T/out/drive/g.txt" || fail "the drive mounted under /mnt was not seen"
grep -q "drive inserted: /mnt/stick" "$T/daemon.log" || fail "no drive inserted line for /mnt/stick"
! grep -q "drive inserted: /mnt/present" "$T/daemon.log" || fail "a folder there at start counted as a new drive"

"$Q" stop > /dev/null 2>&1 || true
wait_for 10 sh -c "! kill -0 $DAEMON" || kill "$DAEMON"
INNER
status=$?
[ "$status" -eq 0 ] && echo "PASS"
exit "$status"
