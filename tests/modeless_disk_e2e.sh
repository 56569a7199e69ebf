#!/bin/sh
# End-to-end: a disk that keeps no file modes (FAT under a FUSE driver, a
# phone's storage) answers every change of a mode with ENOSYS, here through
# a preloaded stand-in. A Copy rule onto it makes its copy there, as cp
# does, and the run is ok; a ZIP with stored modes unpacks there too. On a
# disk that keeps modes and refuses one (EPERM), the extraction fails and
# says which entry's mode could not be given, and where.
# Usage: modeless_disk_e2e.sh QUARRIND SHIM
set -u
Q=$(readlink -f "$1")
SHIM=$(readlink -f "$2")
. "$(dirname "$0")/lib.sh"
skip_unless_unshare -rn
if ! command -v python3 >/dev/null; then
    echo "SKIP: python3 is needed to talk to the socket"
    exit 77
fi
scratch quarrin-modeless-disk
mkdir -p "$T/home" "$T/data/quarrin" "$T/in" "$T/unpack" "$T/unpack-refused" "$T/stick" "$T/refusing" "$T/staging"
mkdir -m 700 "$T/run"
cat > "$T/data/quarrin/settings.json" <<JSON
{"schema_version":10,"rules":[
 {"id":"copy","name":"Copy to the stick","enabled":true,
  "watch":{"folders":["$T/in"],"recursive":false},"triggers":["Created"],
  "condition":{"type":"Always"},
  "actions":[{"type":"Place","folder":"$T/stick/Copies","keep_original":true}]},
 {"id":"unpack","name":"Unpack on the stick","enabled":true,
  "watch":{"folders":["$T/unpack"],"recursive":false},"triggers":["Created"],
  "condition":{"type":"Always"},
  "actions":[{"type":"Extract","to":"$T/stick/Unpacked"}]},
 {"id":"unpack-refused","name":"Unpack on the refusing disk","enabled":true,
  "watch":{"folders":["$T/unpack-refused"],"recursive":false},"triggers":["Created"],
  "condition":{"type":"Always"},
  "actions":[{"type":"Extract","to":"$T/refusing/Unpacked"}]}],
 "paused":false,"ignore_globs":[],"trash":null}
JSON
echo "the report" > "$T/staging/report.pdf"
chmod 640 "$T/staging/report.pdf"
python3 - "$T/staging/proj.zip" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    info = zipfile.ZipInfo("run.sh")
    info.external_attr = 0o100755 << 16
    z.writestr(info, "echo hi")
PY
cp "$T/staging/proj.zip" "$T/staging/refused.zip"

export T Q SHIM
unshare -rn sh -eu <<'INNER'
. "$QUARRIN_TEST_LIB"
private_env
DAEMON=
trap '[ -z "$DAEMON" ] || kill "$DAEMON" 2>/dev/null || true' EXIT
# The stand-in is checked first: a mode given below the stick is refused.
: > "$T/stick/probe"
LD_PRELOAD="$SHIM" QUARRIN_MODELESS_DISK="$T/stick" "$QUARRIN_PYTHON" -c '
import errno, os, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
try:
    os.fchmod(fd, 0o600)
except OSError as e:
    sys.exit(0 if e.errno == errno.ENOSYS else 1)
sys.exit(1)' "$T/stick/probe" || fail "the stand-in for a disk without modes let a mode through"
rm "$T/stick/probe"
LD_PRELOAD="$SHIM" QUARRIN_MODELESS_DISK="$T/stick" QUARRIN_MODE_REFUSING_DISK="$T/refusing" "$Q" >> "$T/daemon.log" 2>&1 &
DAEMON=$!
wait_for 20 "$Q" ping || fail "the daemon never answered ping"
statuses() { daemon_field '{"type":"GetHistory","limit":20}' '*.status' | sort | tr '\n' ' '; }
done_runs() { [ "$(daemon_field '{"type":"GetHistory","limit":20}' '*.status' | wc -l)" -ge 2 ]; }
mv "$T/staging/report.pdf" "$T/in/"
mv "$T/staging/proj.zip" "$T/unpack/"
wait_for 60 done_runs || fail "the rules did not run: $(statuses)"
[ "$(statuses)" = "ok ok " ] || fail "a run onto the stick failed: $(statuses); $(grep -i 'failed\|error' "$T/daemon.log" | tail -5)"
[ "$(cat "$T/stick/Copies/report.pdf")" = "the report" ] || fail "the copy was not made"
[ -f "$T/in/report.pdf" ] || fail "the copy took the original"
[ "$(cat "$T/stick/Unpacked/run.sh")" = "echo hi" ] || fail "the archive was not unpacked"
mv "$T/staging/refused.zip" "$T/unpack-refused/"
three_runs() { [ "$(daemon_field '{"type":"GetHistory","limit":20}' '*.status' | wc -l)" -ge 3 ]; }
wait_for 60 three_runs || fail "the rule on the refusing disk did not run: $(statuses)"
[ "$(statuses)" = "error ok ok " ] || fail "the run onto the refusing disk did not fail: $(statuses)"
said=$(daemon_field '{"type":"GetHistory","limit":20}' '*.error' | grep -v '^None$')
case "$said" in
"extract failed: i/o error: could not give its mode to run.sh in $T/refusing/.Unpacked.quarrin-part-"*": Operation not permitted"*) ;;
*) fail "the failed extraction does not name the entry and the step: $said" ;;
esac
[ -z "$(ls -A "$T/refusing")" ] || fail "the failed extraction left something behind: $(ls -A "$T/refusing")"
daemon_stop
DAEMON=
echo "PASS"
INNER
