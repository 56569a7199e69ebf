#!/bin/sh
# End-to-end run of a real quarrind under load, with a private home and data
# folder inside its own network namespace:
# - a low soft descriptor limit is raised to the hard one at start, so more
#   idle connections than the soft limit still leave Ping answered;
# - past the connection cap (a quarter of the limit) the oldest idle
#   connections make room: descriptors never run out, nothing spins, a Ping
#   is still answered;
# - a watched folder missing at start, deleted, or renamed away and back is
#   watched whenever it exists, and the status counts only watched folders.
# Usage: load_e2e.sh QUARRIND
set -u
Q=$(readlink -f "$1")
. "$(dirname "$0")/lib.sh"
skip_unless_unshare -rn
if ! command -v python3 >/dev/null; then
    echo "SKIP: python3 is needed to hold connections"
    exit 77
fi
scratch quarrin-load-e2e
mkdir -p "$T/home" "$T/data/quarrin" "$T/run" "$T/out"
chmod 700 "$T/run"
cat > "$T/data/quarrin/settings.json" <<JSON
{"schema_version":10,"rules":[{"id":"r1","name":"Move texts","enabled":true,
 "watch":{"folders":["$T/later/in"],"recursive":false},"triggers":["Created","Modified"],
 "condition":{"type":"Text","target":"Name","op":"EndsWith","value":".txt"},
 "actions":[{"type":"Place","folder":"$T/out"}]}],
 "paused":false,"ignore_globs":[],"trash":null}
JSON

# Holds N idle connections to the daemon's listening socket (found in
# /proc/net/unix) until it is killed; writes how many it opened to FILE.
cat > "$T/hold.py" <<'PY'
import resource, socket, sys, time
n, report = int(sys.argv[1]), sys.argv[2]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
address = None
with open("/proc/net/unix") as f:
    for line in f.readlines()[1:]:
        fields = line.split()
        # Flags 00010000: a listening socket.
        if len(fields) >= 8 and fields[3] == "00010000" and "quarrin" in fields[7]:
            address = "\0" + fields[7][1:] if fields[7].startswith("@") else fields[7]
held = []
for _ in range(n):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.setblocking(False)
    try:
        s.connect(address)
    except BlockingIOError:
        pass
    held.append(s)
with open(report, "w") as out:
    out.write(f"{len(held)}\n")
while True:
    time.sleep(60)
PY

export T Q
unshare -rn sh -eu <<'INNER'
. "$QUARRIN_TEST_LIB"
private_env
LOG_TAIL=40
watchers() { "$Q" status | sed -n 's/.*"watchers_active": *\([0-9]*\).*/\1/p'; }
watchers_are() { [ "$(watchers)" = "$1" ]; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$DAEMON/stat"; }
hold() {  # hold N: N idle connections, until release
    rm -f "$T/held"
    python3 "$T/hold.py" "$1" "$T/held" &
    HOLDER=$!
    wait_for 20 test -s "$T/held" || fail "could not open $1 connections"
}
release() { kill "$HOLDER"; wait "$HOLDER" 2>/dev/null || true; }

# A soft limit of 64 under a hard limit of 160.
( ulimit -Sn 64 && ulimit -Hn 160 && exec "$Q" ) > "$T/daemon.log" 2>&1 &
DAEMON=$!
wait_for 20 "$Q" ping || fail "the daemon never answered ping"

# 1. The soft limit was raised to the hard one at start.
soft=$(awk '/^Max open files/ {print $4}' "/proc/$DAEMON/limits")
[ "$soft" = 160 ] || fail "soft descriptor limit is $soft, not raised to 160"
hold 100
"$Q" ping >/dev/null || fail "no Pong with 100 idle connections under a raised limit"
release

# 2. More idle connections than the hard limit: past the cap of 40 the
# oldest idle ones make room, so the daemon never runs short of descriptors
# and does not spin.
hold 260
sleep 0.5
before=$(cpu_ticks)
sleep 3
spent=$(( $(cpu_ticks) - before ))
# A spinning accept loop burns about 300 ticks (100 a second) here.
[ "$spent" -lt 100 ] || fail "the daemon used $spent ticks of CPU in 3 s with 260 idle peers"
fds=$(ls "/proc/$DAEMON/fd" | wc -l)
[ "$fds" -lt 100 ] || fail "the daemon holds $fds descriptors with 260 idle peers (cap 40)"
if grep -q "accept failed" "$T/daemon.log"; then fail "the daemon ran out of descriptors"; fi
timeout 60 "$Q" ping >/dev/null || fail "no Pong while 260 idle peers are connected"
release
wait_for 20 "$Q" ping || fail "no Pong after the idle connections left"
[ "$(wc -l < "$T/daemon.log")" -lt 40 ] || fail "the log grew to $(wc -l < "$T/daemon.log") lines"

# 3. A folder missing at start is watched when it appears; deleted, or renamed
# away and back, it is watched again; the status counts only watched folders.
[ "$(watchers)" = 0 ] || fail "a missing folder counted as watched: $(watchers)"
mkdir -p "$T/later/in"
wait_for 20 watchers_are 1 || fail "the folder that appeared is not watched"
echo a > "$T/later/in/a.txt"
wait_for 20 test -f "$T/out/a.txt" || fail "a file in the folder that appeared was not moved"

rm -r "$T/later/in"
wait_for 20 watchers_are 0 || fail "a deleted folder still counts as watched"
mkdir "$T/later/in"
wait_for 20 watchers_are 1 || fail "the folder made again is not watched"
echo b > "$T/later/in/b.txt"
wait_for 20 test -f "$T/out/b.txt" || fail "a file in the folder made again was not moved"

mv "$T/later/in" "$T/later/away"
wait_for 20 watchers_are 0 || fail "a folder renamed away still counts as watched"
echo c > "$T/later/away/c.txt"
mv "$T/later/away" "$T/later/in"
wait_for 20 test -f "$T/out/c.txt" || fail "a file in the folder renamed back was not moved"
[ "$(watchers)" = 1 ] || fail "the folder renamed back is not counted"

"$Q" stop >/dev/null || true
wait "$DAEMON" || true
echo "PASS"
INNER
