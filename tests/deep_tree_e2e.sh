#!/bin/sh
# End-to-end: trees thousands of folders deep moved into a watched folder.
#   - 2,000 levels: every file in it is filed, the deepest too
#   - deeper than any path can name: the files that can be named are filed,
#     and one warning names the folder and the depth where the walk stopped
# Usage: deep_tree_e2e.sh QUARRIND
set -u
Q=$(readlink -f "$1")
. "$(dirname "$0")/lib.sh"
skip_unless_unshare -rn
if ! command -v python3 >/dev/null; then
    echo "SKIP: python3 is needed to build deep trees"
    exit 77
fi
scratch quarrin-deep-e2e
mkdir -p "$T/home" "$T/data/quarrin" "$T/in" "$T/out" "$T/stage"
cat > "$T/data/quarrin/settings.json" <<JSON
{"schema_version":10,"rules":[
 {"id":"move","name":"Move","enabled":true,"watch":{"folders":["$T/in"],"recursive":true},
  "triggers":["Created","Modified","Renamed"],"condition":{"type":"Text","target":"Name","op":"EndsWith","value":".txt"},
  "actions":[{"type":"Place","folder":"$T/out"}]}],
 "paused":false,"ignore_globs":[],"trash":null}
JSON

# "tree TOP DEPTH NAME TAG": DEPTH nested folders called NAME below TOP, made
# through descriptors (deeper than a path can name), with a file TAG-LEVEL.txt
# at levels 1, DEPTH/2, DEPTH-1 and DEPTH. "rm TOP": removes such a tree.
cat > "$T/tool.py" <<'PY'
import os, sys
cmd, top = sys.argv[1], sys.argv[2]
if cmd == "tree":
    depth, name, tag = int(sys.argv[3]), sys.argv[4], sys.argv[5]
    fd = os.open(top, os.O_RDONLY)
    for level in range(1, depth + 1):
        os.mkdir(name, dir_fd=fd)
        inner = os.open(name, os.O_RDONLY, dir_fd=fd)
        os.close(fd)
        fd = inner
        if level in (1, depth // 2, depth - 1, depth):
            f = os.open(f"{tag}-{level}.txt", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
            os.write(f, b"x")
            os.close(f)
    os.close(fd)
elif cmd == "rm":
    def remove(dir_fd):
        for entry in os.listdir(dir_fd):
            try:
                os.unlink(entry, dir_fd=dir_fd)
            except IsADirectoryError:
                inner = os.open(entry, os.O_RDONLY, dir_fd=dir_fd)
                remove(inner)
                os.close(inner)
                os.rmdir(entry, dir_fd=dir_fd)
    sys.setrecursionlimit(100000)
    fd = os.open(top, os.O_RDONLY)
    remove(fd)
    os.close(fd)
PY
PY=$(python3 -c 'import sys; print(sys.executable)')
trap 'stop_leftovers; "$PY" "$T/tool.py" rm "$T"; rm -rf "$T"' EXIT
mkdir -p "$T/stage/deep" "$T/stage/deeper"
"$PY" "$T/tool.py" tree "$T/stage/deep" 2000 d a
# 200-byte names: past the longest path after about twenty levels.
"$PY" "$T/tool.py" tree "$T/stage/deeper" 40 "$(printf 'n%.0s' $(seq 200))" b

export T Q PY
unshare -rn sh -eu <<'INNER'
. "$QUARRIN_TEST_LIB"
mkdir -p "$T/run" && chmod 700 "$T/run"
private_env
"$Q" >> "$T/daemon.log" 2>&1 &
DAEMON=$!
wait_for 20 "$Q" ping || fail "the daemon never answered ping"

mv "$T/stage/deep" "$T/in/deep"
for level in 1 1000 1999 2000; do
    wait_for 60 test -f "$T/out/a-$level.txt" || fail "a-$level.txt, $level folders deep, was not filed: $(ls "$T/out")"
done

mv "$T/stage/deeper" "$T/in/deeper"
wait_for 30 test -f "$T/out/b-1.txt" || fail "b-1.txt was not filed"
wait_for 30 test -f "$T/out/b-20.txt" || fail "b-20.txt, still nameable, was not filed: $(ls "$T/out")"
wait_for 30 grep -q "stopped looking into $T/in/deeper at [0-9]* folders deep" "$T/daemon.log" \
    || fail "no warning names where the walk stopped"
[ "$(grep -c 'stopped looking into' "$T/daemon.log")" = 1 ] || fail "the stop was not said exactly once"

"$Q" stop > /dev/null 2>&1 || true
wait_for 10 sh -c "! kill -0 $DAEMON" || kill "$DAEMON"
INNER
status=$?
[ "$status" -eq 0 ] && echo "PASS"
exit "$status"
