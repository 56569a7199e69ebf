#!/bin/sh
# A real quarrind watching ~/Downloads while a web of links is made there
# by hand, one link at a time (no archive, so the link judge never sees
# it): 9,000 links "lNNNN -> q/mNNNN/z", q passing 38 times through p,
# which climbs in and out of x 800 times, so each of them walks 60,800
# parts when followed. Meanwhile a file arrives for another rule in
# another folder. The daemon takes each link as a link, never following
# it: the other rule's file is handled, a file that comes to Downloads
# after the web is handled, and not one link of the web was followed.
# Counted in steps, not seconds: following or reading a link sets its
# access time (relatime: once after its last change), so each link that
# was followed shows. The links are made with an old access time, and
# moved into Downloads one by one as they are made.
# Runs in its own user and network namespace.
# Usage: link_web_hand_e2e.sh QUARRIND
set -u
Q=$(readlink -f "$1")
. "$(dirname "$0")/lib.sh"
skip_unless_unshare -rn
if ! command -v python3 >/dev/null; then
    echo "SKIP: python3 is needed to make the web"
    exit 77
fi
scratch quarrin-link-web-hand
mkdir -p "$T/home/Downloads" "$T/home/.staging" "$T/data/quarrin" "$T/docs" "$T/out" "$T/pdf"
mkdir -m 700 "$T/run"
D="$T/home/Downloads"
cat > "$T/data/quarrin/settings.json" <<JSON
{"schema_version":10,"rules":[
 {"id":"s","name":"Sort PDFs","enabled":true,"watch":{"folders":["$D"],"recursive":false},
  "triggers":["Created","Modified"],"condition":{"type":"Text","target":"Name","op":"EndsWith","value":".pdf"},
  "actions":[{"type":"Place","folder":"$T/pdf"}]},
 {"id":"m","name":"Move texts","enabled":true,"watch":{"folders":["$T/docs"],"recursive":false},
  "triggers":["Created","Modified"],"condition":{"type":"Text","target":"Name","op":"EndsWith","value":".txt"},
  "actions":[{"type":"Place","folder":"$T/out"}]}],
 "paused":false,"ignore_globs":[],"trash":null}
JSON

# Whether the file system keeps access times of links at all (noatime
# does not): a link read once must show it.
probe="$T/home/.staging/probe"
ln -s nowhere "$probe"
python3 -c 'import os, sys; os.utime(sys.argv[1], (946684800, 946684800), follow_symlinks=False)' "$probe"
readlink "$probe" > /dev/null
if [ "$(stat -c %X "$probe")" = 946684800 ]; then
    echo "SKIP: this file system keeps no access times"
    exit 77
fi
rm "$probe"

export T Q D
unshare -rn sh -eu <<'INNER'
. "$QUARRIN_TEST_LIB"
private_env
LOG_TAIL=40
daemon_start

# The web's frame first, then its 9,000 links one at a time: each made
# aside with an old access time and moved into Downloads at once.
python3 - "$D" "$T/home/.staging" <<'PY'
import os, sys
d, staging = sys.argv[1], sys.argv[2]
os.mkdir(os.path.join(d, "x"))
os.symlink("/".join(["x/.."] * 800), os.path.join(d, "p"))
os.symlink("/".join(["p"] * 38), os.path.join(d, "q"))
old = 946684800  # 2000-01-01
for i in range(9000):
    name = f"l{i:04}"
    aside = os.path.join(staging, name)
    os.symlink(f"q/m{i:04}/z", aside)
    os.utime(aside, (old, old), follow_symlinks=False)
    os.rename(aside, os.path.join(d, name))
PY
echo "the other rule's" > "$T/docs/note.txt"
echo "after the web" > "$D/after.pdf"
wait_for 120 test -f "$T/out/note.txt" || fail "the file for the other rule was not handled"
wait_for 120 test -f "$T/pdf/after.pdf" || fail "the file that came to Downloads after the web was not handled"
"$Q" ping > /dev/null || fail "the socket did not answer"
followed=$(find "$D" -maxdepth 1 -type l -name 'l[0-9]*' -newerat '2001-01-01' | wc -l)
[ "$followed" -eq 0 ] || fail "$followed of the web's 9000 links were followed or read"
[ "$(find "$D" -maxdepth 1 -name 'l[0-9]*' -type l | wc -l)" -eq 9000 ] || fail "links of the web went missing"
daemon_stop
INNER
