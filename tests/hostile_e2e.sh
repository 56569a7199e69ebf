#!/bin/sh
# A real quarrind among hostile neighbours: another user on the same machine
# (squatting the socket name others used to share, trying to reach ours,
# running a daemon of its own) and hostile files in a watched folder (a FIFO
# named like an archive, an image that is a link to /dev/zero, an archive
# whose entries claim gigabytes, a chain of links out of the destination in
# either order, archives named "...zip" and "..zip", archives inside archives
# that together would write far more than their download may).
# After each the daemon must still handle the next ordinary file.
# Needs root, for a second user (nobody) in a private network namespace.
# Usage: hostile_e2e.sh QUARRIND
set -u
Q=$(readlink -f "$1")
. "$(dirname "$0")/lib.sh"
if [ "$(id -u)" != 0 ] || ! unshare -n true 2>/dev/null; then
    echo "SKIP: needs root and unshare -n to act as a second user"
    exit 77
fi
if ! command -v setpriv >/dev/null || ! command -v python3 >/dev/null; then
    echo "SKIP: setpriv and python3 are needed"
    exit 77
fi
scratch quarrin-hostile
chmod 755 "$T"
mkdir -p "$T/home" "$T/data/quarrin" "$T/in" "$T/out" "$T/nest"
mkdir -m 700 "$T/run"
# The other user's own places.
mkdir -p "$T/other/home" "$T/other/data/quarrin" "$T/other/run"
chmod 700 "$T/other/run"
chown -R nobody "$T/other"
cp "$Q" "$T/quarrind" && chmod 755 "$T/quarrind"

cat > "$T/data/quarrin/settings.json" <<JSON
{"schema_version":10,"rules":[
 {"id":"x","name":"Extract archives","enabled":true,"watch":{"folders":["$T/in"],"recursive":false},
  "triggers":["Created","Modified"],"condition":{"type":"Text","target":"Name","op":"EndsWith","value":".zip"},
  "actions":[{"type":"Extract","to":null}]},
 {"id":"n","name":"Extract nested archives","enabled":true,"watch":{"folders":["$T/nest"],"recursive":true},
  "triggers":["Created","Modified"],"condition":{"type":"Text","target":"Name","op":"EndsWith","value":".zip"},
  "actions":[{"type":"Extract","to":null}]},
 {"id":"c","name":"Convert images","enabled":true,"watch":{"folders":["$T/in"],"recursive":false},
  "triggers":["Created","Modified"],"condition":{"type":"Text","target":"Name","op":"EndsWith","value":".png"},
  "actions":[{"type":"Convert","to_format":"jpg"}]},
 {"id":"m","name":"Move texts","enabled":true,"watch":{"folders":["$T/in"],"recursive":false},
  "triggers":["Created","Modified"],"condition":{"type":"Text","target":"Name","op":"EndsWith","value":".txt"},
  "actions":[{"type":"Place","folder":"$T/out"}]}],
 "paused":false,"ignore_globs":[],"trash":null}
JSON

# Squats abstract names until killed: the one every user once shared.
cat > "$T/squat.py" <<'PY'
import socket, sys, time
held = []
for name in sys.argv[1:]:
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind("\0" + name)
    s.listen(1)
    held.append(s)
print("ready", flush=True)
time.sleep(600)
PY
# Tries to talk to a socket file; prints what happened.
cat > "$T/reach.py" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
try:
    s.connect(sys.argv[1])
    s.sendall(b'{"type":"Ping"}\n')
    print("answered" if s.recv(100) else "closed")
except OSError as e:
    print("refused:", e.strerror)
PY
# Archives no archiver would make.
cat > "$T/bombs.py" <<'PY'
import io, struct, sys, zipfile
def plain(entries):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for name, data in entries:
            z.writestr(name, data)
    return bytearray(buf.getvalue())
out = sys.argv[1]
# Entries that claim 4 GB each from a few hundred bytes.
b = plain([("a.bin", b"x"), ("b.bin", b"y")])
at = 0
while True:
    at = b.find(b"PK\x01\x02", at)
    if at < 0:
        break
    b[at + 24:at + 28] = struct.pack("<I", 0xFFFFFFF0)
    at += 4
open(out + "/bomb.zip", "wb").write(b)
# Links that each look harmless and together climb out.
chain = io.BytesIO()
with zipfile.ZipFile(chain, "w") as z:
    for name, target in (("l0", "."), ("l1", "l0/.."), ("l2", "l1/..")):
        info = zipfile.ZipInfo(name)
        info.create_system = 3
        info.external_attr = (0o120777 << 16)
        z.writestr(info, target)
    z.writestr("l2/escaped.txt", "evil")
open(out + "/chain.zip", "wb").write(chain.getvalue())
# Named "...zip" or "..zip", their stem is ".." or ".": each must unpack
# into a new folder beside it, not over the folder above or the watched one.
dots = plain([(".bashrc", b"evil"), (".config/autostart/evil.desktop", b"evil")])
open(out + "/dots.zip", "wb").write(dots)
# An ordinary archive that holds one, for a recursive rule.
open(out + "/pack.zip", "wb").write(plain([("...zip", bytes(dots)), ("readme.txt", b"r")]))
# Links stored in reverse: each passes while the next is missing.
rev = io.BytesIO()
with zipfile.ZipFile(rev, "w") as z:
    for name, target in (("dir", "m/.config/autostart"), ("m", "l/.."), ("l", "y/.."), ("y", ".")):
        info = zipfile.ZipInfo(name)
        info.create_system = 3
        info.external_attr = (0o120777 << 16)
        z.writestr(info, target)
open(out + "/reversed.zip", "wb").write(rev.getvalue())
# 3 archives of 3 archives of 40 MiB of zeros each: 360 MiB from 360 KB.
def nest(entries, method):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", method) as z:
        for name, data in entries:
            z.writestr(name, data)
    return buf.getvalue()
inner = nest([("zeros.bin", bytes(40 << 20))], zipfile.ZIP_DEFLATED)
middle = nest([(f"inner{i}.zip", inner) for i in range(3)], zipfile.ZIP_STORED)
open(out + "/nested.zip", "wb").write(nest([(f"middle{i}.zip", middle) for i in range(3)], zipfile.ZIP_STORED))
PY

export T Q
unshare -n sh -eu <<'INNER'
. "$QUARRIN_TEST_LIB"
FAIL_HOOK='pkill -f "$T/" 2>/dev/null'
as_other() {
    env -i PATH="$PATH" HOME="$T/other/home" XDG_DATA_HOME="$T/other/data" XDG_RUNTIME_DIR="$T/other/run" \
        NO_COLOR=1 QUARRIN_ONLINE_PROBE=127.0.0.1:9 \
        setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"
}
private_env

# The other user holds the name every user's daemon once bound.
as_other /usr/bin/python3 "$T/squat.py" quarrin.daemon.sock > "$T/squat.out" &
SQUAT=$!
wait_for 10 grep -q ready "$T/squat.out" || fail "the squatter did not start"

"$T/quarrind" > "$T/daemon.log" 2>&1 &
DAEMON=$!
wait_for 20 "$T/quarrind" ping || fail "the daemon did not start beside the squatter"

# The other user cannot reach our socket; its own daemon runs beside ours.
as_other /usr/bin/python3 "$T/reach.py" "$T/run/quarrin/quarrin.daemon.sock" > "$T/reach.out" 2>&1 || true
grep -q "refused: Permission denied" "$T/reach.out" || fail "the other user reached our socket: $(cat "$T/reach.out")"
as_other "$T/quarrind" > "$T/other.log" 2>&1 &
OTHER=$!
wait_for 20 as_other "$T/quarrind" ping || { cat "$T/other.log"; fail "the other user's daemon did not start"; }
"$T/quarrind" ping > /dev/null || fail "ours stopped answering"

n=0
next_ordinary() {  # a plain text file must still be moved
    n=$((n + 1))
    echo "plain $n" > "$T/in/plain$n.txt"
    wait_for 30 test -f "$T/out/plain$n.txt" || fail "after $1 the next ordinary file was not handled"
}

mkfifo "$T/in/y.zip"
next_ordinary "a FIFO named y.zip"

ln -s /dev/zero "$T/in/x.png"
next_ordinary "x.png -> /dev/zero"
[ ! -e "$T/in/x.jpg" ] || fail "something was converted from /dev/zero"

python3 "$T/bombs.py" "$T"
mv "$T/bomb.zip" "$T/in/bomb.zip"
next_ordinary "an archive claiming gigabytes"

mv "$T/chain.zip" "$T/in/chain.zip"
next_ordinary "a chain of links"

# Each hostile file is settled and handled on its own schedule, so the ordinary
# file after it can be done first: wait for each one's run to be recorded.
recorded() { "$T/quarrind" history 200 | grep -q "\"file\": \"$T/in/$1\""; }
for f in y.zip x.png bomb.zip chain.zip; do
    wait_for 30 recorded "$f" || fail "no failed run recorded for $f"
done
[ ! -e "$T/escaped.txt" ] && [ ! -e "$T/in/escaped.txt" ] || fail "an entry escaped through the links"
[ ! -L "$T/in/chain/l1" ] || fail "a link leading out of the destination was made"
[ ! -e "$T/in/bomb" ] || fail "the refused archive left a folder: $(ls -la "$T/in/bomb")"

cp "$T/dots.zip" "$T/in/...zip"
next_ordinary "an archive named ...zip"
mv "$T/dots.zip" "$T/in/..zip"
next_ordinary "an archive named ..zip"
mv "$T/reversed.zip" "$T/in/reversed.zip"
next_ordinary "links stored in reverse"
for f in ...zip ..zip reversed.zip; do
    wait_for 30 recorded "$f" || fail "no run recorded for $f"
done
[ ! -e "$T/.bashrc" ] && [ ! -e "$T/.config" ] || fail "an archive named ...zip unpacked above its folder"
[ ! -e "$T/in/.bashrc" ] && [ ! -e "$T/in/.config" ] || fail "an archive named ..zip unpacked into the watched folder"
[ -f "$T/in/extracted/.bashrc" ] || fail "the archives named with dots were not unpacked beside themselves"
[ ! -e "$T/in/reversed" ] && [ ! -L "$T/in/reversed" ] || fail "an archive with links leading out was not taken back"
"$T/quarrind" history 200 | grep -q "link dir points outside the destination once every entry is out" ||
    fail "the refusal does not name the link that leads out"

# Archives inside archives are taken in turn, and together write no more
# than their one download may: 100 MiB, and 100 times its size beyond.
size=$(stat -c %s "$T/nested.zip")
mv "$T/nested.zip" "$T/nest/nested.zip"
nest_runs() { "$T/quarrind" history 500 | grep -c "\"file\": \"$T/nest/"; }
# The download, its 3 archives and their 9 (some refused).
wait_for 120 sh -c "[ \$(\"$T/quarrind\" history 500 | grep -c '\"file\": \"$T/nest/') -ge 13 ]" ||
    fail "the nested archives were not all taken: $(nest_runs) runs"
written=$(du -sb --exclude=nested.zip "$T/nest" | cut -f1)
allowed=$(( (100 << 20) + 100 * size ))
[ "$written" -le "$allowed" ] || fail "nested archives wrote $written bytes, more than the $allowed allowed"
[ -n "$(find "$T/nest" -name zeros.bin)" ] || fail "no nested archive was extracted at all"
"$T/quarrind" history 500 | grep -q "left to the download it came out of" ||
    fail "no nested archive was refused for its download's allowance"

# A recursive rule meets "...zip" inside an ordinary archive.
mv "$T/pack.zip" "$T/nest/pack.zip"
wait_for 60 test -f "$T/nest/pack/extracted/.bashrc" || fail "the archive named ...zip in pack.zip was not unpacked"
[ ! -e "$T/nest/.bashrc" ] && [ ! -e "$T/.bashrc" ] || fail "the archive in an archive unpacked above its folder"

"$T/quarrind" stop > /dev/null || fail "stop failed"
wait "$DAEMON" || fail "the daemon did not exit with status 0"
as_other "$T/quarrind" stop > /dev/null 2>&1 || true
wait "$OTHER" 2>/dev/null || true
kill "$SQUAT" 2>/dev/null || true
# The squatter runs below the background subshell: end it by its script.
pkill -u nobody -f "$T/squat.py" 2>/dev/null || true
echo "PASS"
INNER
