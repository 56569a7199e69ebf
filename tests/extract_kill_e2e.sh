#!/bin/sh
# A real quarrind killed with SIGKILL at random points of a large extraction,
# round after round, into a new folder and into one that holds files already.
# After each restart: the destination shows nothing of the archive or all of
# it (every file whole), no temporary is left, and every extraction that
# landed has its history row (strictly where the daemon journals its runs;
# without that journal a kill between the landing and the row's commit is
# only reported).
# Runs in its own user, network and mount namespace.
# Usage: extract_kill_e2e.sh QUARRIND
set -u
Q=$(readlink -f "$1")
. "$(dirname "$0")/lib.sh"
skip_unless_unshare -rnm
if ! command -v python3 >/dev/null; then
    echo "SKIP: python3 is needed (scripts/setup installs it)"
    exit 77
fi
scratch quarrin-extract-kill
mkdir -p "$T/home" "$T/data/quarrin" "$T/in" "$T/stage"
cat > "$T/data/quarrin/settings.json" <<JSON
{"schema_version":10,"rules":[{"id":"x","name":"Extract archives","enabled":true,
 "watch":{"folders":["$T/in"],"recursive":false},"triggers":["Created","Modified"],
 "condition":{"type":"Text","target":"Name","op":"EndsWith","value":".zip"},
 "actions":[{"type":"Extract","to":null}]}],
 "paused":false,"ignore_globs":[],"trash":null}
JSON

# 64 files of 1 MiB that do not compress, stored, in one folder; and the
# manifest a whole extraction must match.
python3 - "$T/big.zip" "$T/manifest" <<'PY'
import hashlib, random, sys, zipfile
rng = random.Random(5)
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_STORED) as z, open(sys.argv[2], "w") as m:
    for i in range(64):
        data = rng.randbytes(1 << 20)
        z.writestr(f"pics/f{i:02}.bin", data)
        m.write(f"pics/f{i:02}.bin {hashlib.sha256(data).hexdigest()}\n")
PY

# Prints the destination's files with their digests, sorted ("" when none).
cat > "$T/digest.py" <<'PY'
import hashlib, os, sys
root = sys.argv[1]
out = []
for folder, _, files in os.walk(root):
    for f in files:
        p = os.path.join(folder, f)
        rel = os.path.relpath(p, root)
        if rel == "old.txt":
            continue
        out.append(f"{rel} {hashlib.sha256(open(p, 'rb').read()).hexdigest()}")
if out:
    print("\n".join(sorted(out)))
PY

# watch.py DIR NAME begun|landed [KILL_PID MAX_MS]: waits (polling each
# millisecond) until the extraction of NAME has begun (its temporary folder
# exists) and prints the milliseconds until it landed; or, given a process,
# kills it with SIGKILL at a random point up to MAX_MS after the beginning.
cat > "$T/watch.py" <<'PY'
import os, random, signal, sys, time
folder, name = sys.argv[1], sys.argv[2]
prefix = "." + name + ".quarrin-part-"
deadline = time.monotonic() + 60
pics = os.path.join(folder, name, "pics")
# (An extraction straight into its destination begins with its folder.)
while not any(n.startswith(prefix) for n in os.listdir(folder)) and not os.path.isdir(pics):
    if time.monotonic() > deadline:
        sys.exit("never began")
    time.sleep(0.001)
began = time.monotonic()
if len(sys.argv) > 4:
    time.sleep(random.uniform(0, int(sys.argv[5]) / 1000))
    os.kill(int(sys.argv[4]), signal.SIGKILL)
    sys.exit(0)
while not os.path.isdir(pics):
    if time.monotonic() > deadline:
        sys.exit("never landed")
    time.sleep(0.001)
print(int((time.monotonic() - began) * 1000))
PY

export T Q
unshare -rnm sh -eu <<'INNER'
. "$QUARRIN_TEST_LIB"
mkdir -p "$T/run" && chmod 700 "$T/run"
private_env
LOG_TAIL=40
sort "$T/manifest" > "$T/manifest.sorted"

# arrive NAME: the archive appears in the watched folder at once.
arrive() { cp "$T/big.zip" "$T/stage/$1.zip" && mv "$T/stage/$1.zip" "$T/in/$1.zip"; }
recorded() { "$Q" history 500 | grep -q "\"file\": \"$T/in/$1.zip\""; }
# A row that says the archive was extracted (a run the kill cut short has a
# row of its own, an error).
extracted() {
    daemon_field '{"type":"GetHistory","limit":500}' '*' | grep -F "\"file\": \"$T/in/$1.zip\"" |
        grep -q '"status": "ok"'
}
whole() {
    "$QUARRIN_PYTHON" "$T/digest.py" "$T/in/$1" > "$T/now"
    cmp -s "$T/now" "$T/manifest.sorted"
}

# One round to its end: how long an extraction takes here.
daemon_start
arrive first
span_ms=$("$QUARRIN_PYTHON" "$T/watch.py" "$T/in" first) || fail "the first extraction: $span_ms"
span_ms=$((span_ms * 6 / 5 + 20))
wait_for 30 recorded first || fail "the first extraction has no history row"
whole first || fail "the first extraction is not whole"
echo "one extraction: about $span_ms ms"

landed_n=0
early_n=0
unrecorded_n=0
round=1
while [ "$round" -le 8 ]; do
    name="a$round"
    # Every other round the destination holds a file of the user's already.
    if [ $((round % 2)) = 0 ]; then
        mkdir -p "$T/in/$name" && echo "the user's own" > "$T/in/$name/old.txt"
    fi
    arrive "$name"
    "$QUARRIN_PYTHON" "$T/watch.py" "$T/in" "$name" begun "$DAEMON" "$span_ms" ||
        fail "round $round: the extraction never began"
    wait "$DAEMON" 2>/dev/null || true

    # What the kill left, looked at while no daemon runs.
    ls -a "$T/in" "$T/in/$name" 2>/dev/null | grep 'quarrin-part-' > "$T/killed-temps" || true
    daemon_start
    # The killed process's temporaries, by name: the restart takes the owed
    # archive in again, through temporaries of its own.
    while read -r temp; do
        if [ -e "$T/in/$temp" ] || [ -e "$T/in/$name/$temp" ]; then
            fail "round $round: a temporary survived the restart: $(ls -a "$T/in")"
        fi
    done < "$T/killed-temps"
    # One look at the destination: nothing of the archive, or all of it (a
    # restart that extracts the archive again lands it whole in one step).
    "$QUARRIN_PYTHON" "$T/digest.py" "$T/in/$name" > "$T/now" 2>/dev/null || true
    if [ -s "$T/now" ]; then
        cmp -s "$T/now" "$T/manifest.sorted" || fail "round $round: a partial extraction is showing: $(wc -l < "$T/now") files"
        if ! wait_for 60 recorded "$name"; then
            # Only a daemon that journals its runs can write, at its next
            # start, the row of a run killed between its last action and the
            # row's commit.
            [ -e "$T/data/quarrin/operations.journal" ] ||
                { echo "NOTE: round $round landed without its row (no run journal in this daemon)"; unrecorded_n=$((unrecorded_n + 1)); }
            [ ! -e "$T/data/quarrin/operations.journal" ] || fail "round $round: the extraction landed without a history row"
        fi
        landed_n=$((landed_n + 1))
    else
        early_n=$((early_n + 1))
    fi
    # The restart's owed work ends before the next round: the archive the
    # kill cut short is extracted whole, with its row.
    wait_for 120 extracted "$name" || fail "round $round: the restart did not extract the archive the kill left"
    whole "$name" || fail "round $round: the restart's extraction is not whole: $(wc -l < "$T/now") files"
    if ls -a "$T/in" "$T/in/$name" 2>/dev/null | grep -q 'quarrin-part-'; then
        fail "round $round: a temporary stayed after the restart's extraction: $(ls -a "$T/in")"
    fi
    if [ $((round % 2)) = 0 ]; then
        [ "$(cat "$T/in/$name/old.txt")" = "the user's own" ] || fail "round $round: the user's file changed"
    fi
    rm -rf "$T/in/$name" "$T/in/$name.zip"
    round=$((round + 1))
done
echo "kills after landing: $landed_n (of which without a row: $unrecorded_n), before: $early_n"
daemon_stop
echo "PASS"
INNER
