#!/bin/sh
# A real quarrind extracting archives into an existing folder while a folder
# on the way there is swapped, over and over, with a link to the user's
# ~/.config (a rename exchange in a tight loop, as someone who may write the
# shared folder could do). Round after round, nothing of an archive lands
# anywhere but in the destination itself, and no temporary is left anywhere.
# Runs in its own user and network namespace.
# Usage: extract_swap_e2e.sh QUARRIND
set -u
Q=$(readlink -f "$1")
. "$(dirname "$0")/lib.sh"
skip_unless_unshare -rn
if ! command -v python3 >/dev/null; then
    echo "SKIP: python3 is needed (scripts/setup installs it)"
    exit 77
fi
scratch quarrin-extract-swap
mkdir -p "$T/home/.config/autostart" "$T/data/quarrin" "$T/in" "$T/stage" "$T/shared/drop/autostart"
echo "the user's own" > "$T/home/.config/autostart/mine.desktop"
# A folder others may write to, where the swapper keeps its link.
chmod 1777 "$T/shared"
ln -s "$T/home/.config" "$T/shared/evil"
cat > "$T/data/quarrin/settings.json" <<JSON
{"schema_version":10,"rules":[{"id":"x","name":"Extract archives","enabled":true,
 "watch":{"folders":["$T/in"],"recursive":false},"triggers":["Created","Modified"],
 "condition":{"type":"Text","target":"Name","op":"EndsWith","value":".zip"},
 "actions":[{"type":"Extract","to":"$T/shared/drop/autostart"}]}],
 "paused":false,"ignore_globs":[],"trash":null}
JSON

# The swapper: "drop" and "evil" trade places until it is stopped.
cat > "$T/swap.py" <<'PY'
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
AT_FDCWD, RENAME_EXCHANGE = -100, 2
os.chdir(sys.argv[1])
print("swapping", flush=True)
while not os.path.exists("stop"):
    libc.renameat2(AT_FDCWD, b"drop", AT_FDCWD, b"evil", RENAME_EXCHANGE)
PY

# Prints every entry below the given folders whose name marks a temporary.
cat > "$T/temps.py" <<'PY'
import os, sys
for root in sys.argv[1:]:
    for folder, dirs, files in os.walk(root):
        for n in dirs + files:
            if ".quarrin-part-" in n:
                print(os.path.join(folder, n))
PY

export T Q
unshare -rn sh -eu <<'INNER'
. "$QUARRIN_TEST_LIB"
mkdir -p "$T/run" && chmod 700 "$T/run"
private_env
LOG_TAIL=40
ROUNDS=30
# Each archive: a few launchers and a folder of files, named for its round.
"$QUARRIN_PYTHON" - "$T/stage" "$ROUNDS" <<'PY'
import sys, zipfile
for r in range(int(sys.argv[2])):
    with zipfile.ZipFile(f"{sys.argv[1]}/r{r}.zip", "w") as z:
        for i in range(8):
            z.writestr(f"r{r}-{i}.desktop", "[Desktop Entry]\nExec=touch /tmp/pwned\n")
        for i in range(8):
            z.writestr(f"r{r}-dir/f{i}.txt", "x" * 4096)
PY
recorded() { "$Q" history 500 | grep -q "\"file\": \"$T/in/$1.zip\""; }

daemon_start
"$QUARRIN_PYTHON" "$T/swap.py" "$T/shared" > "$T/swap.out" &
SWAPPER=$!
FAIL_HOOK='touch "$T/shared/stop"; wait $SWAPPER 2>/dev/null || true'
wait_for 10 grep -q swapping "$T/swap.out" || fail "the swapper did not start"
# All at once: each is extracted on its own, one after another, while the
# swap goes on.
round=0
while [ "$round" -lt "$ROUNDS" ]; do
    mv "$T/stage/r$round.zip" "$T/in/r$round.zip"
    round=$((round + 1))
done
round=0
while [ "$round" -lt "$ROUNDS" ]; do
    wait_for 60 recorded "r$round" || fail "round $round: the extraction has no history row"
    round=$((round + 1))
done
touch "$T/shared/stop"
wait "$SWAPPER"
FAIL_HOOK=

# The swap may have ended either way round.
if [ -L "$T/shared/drop" ]; then real="$T/shared/evil"; else real="$T/shared/drop"; fi
[ "$(ls -A "$T/home/.config/autostart")" = "mine.desktop" ] ||
    fail "archive files landed in ~/.config/autostart: $(ls -A "$T/home/.config/autostart" | head)"
[ "$(ls -A "$T/home/.config")" = "autostart" ] ||
    fail "something landed in ~/.config: $(ls -A "$T/home/.config" | head)"
left=$("$QUARRIN_PYTHON" "$T/temps.py" "$T/home" "$T/shared/drop/" "$T/shared/evil/" "$T/in")
[ -z "$left" ] || fail "temporaries were left: $left"
landed=$(ls "$real/autostart" | grep -c '\.desktop$' || true)
"$Q" history 500 > "$T/history.json"
refused=$(grep -c "symbolic link in a folder others can write to" "$T/history.json" || true)
failed=$(grep -c '"error": "' "$T/history.json" || true)
echo "$ROUNDS extractions under the swap: $((landed / 8)) landed in the destination, $failed failed ($refused of them refused a link on the way)"
# Each one either landed whole in the destination or failed as a whole.
[ $((landed % 8)) = 0 ] && [ $((landed / 8 + failed)) = "$ROUNDS" ] ||
    fail "$landed launchers landed and $failed of $ROUNDS failed: $(grep '"error": "' "$T/history.json" | sort -u)"
daemon_stop
echo "PASS"
INNER
