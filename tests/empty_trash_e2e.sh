#!/bin/sh
# End-to-end: emptying a trash that holds a folder the daemon cannot read
# (mode 000, holding a file) removes everything else, and answers with what
# stayed, naming it and why, on the socket and on the command line (a
# failure, exit 1), never "Ok".
# Needs root: the daemon runs as a user of its own, which modes hold back,
# in a private network namespace.
# Usage: empty_trash_e2e.sh QUARRIND
set -u
Q=$(readlink -f "$1")
. "$(dirname "$0")/lib.sh"
if [ "$(id -u)" != 0 ] || ! unshare -n true 2>/dev/null; then
    echo "SKIP: needs root and unshare -n to run the daemon as a user of its own"
    exit 77
fi
if ! command -v setpriv >/dev/null || [ -z "${QUARRIN_PYTHON:-}" ]; then
    echo "SKIP: setpriv and python3 are needed"
    exit 77
fi
scratch quarrin-empty-trash-e2e
chmod 755 "$T"
U=48214
mkdir -p "$T/home" "$T/data/quarrin"
mkdir -m 700 "$T/run"
chown -R "$U:$U" "$T/home" "$T/data" "$T/run"
cp "$Q" "$T/quarrind" && chmod 755 "$T/quarrind"
# The user cannot be counted on to enter the checkout (root's home, mode
# 700): what it runs comes from here.
cp "$(dirname "$QUARRIN_TEST_LIB")/e2elib.py" "$T/e2elib.py" && chmod 644 "$T/e2elib.py"
cat > "$T/q" <<SH
#!/bin/sh
exec setpriv --reuid=$U --regid=$U --clear-groups "$T/quarrind" "\$@"
SH
chmod 755 "$T/q"

export T U
unshare -n sh -eu <<'INNER'
. "$QUARRIN_TEST_LIB"
private_env
Q="$T/q"
daemon_start
TR="$T/data/quarrin/trash"
as_user() { setpriv --reuid="$U" --regid="$U" --clear-groups "$@"; }
# The socket takes only its own user's peers.
send() { as_user "$QUARRIN_PYTHON" "$T/e2elib.py" send "$1"; }
field() { as_user "$QUARRIN_PYTHON" "$T/e2elib.py" field "$1" "$2"; }
fill() {
    as_user mkdir -p "$TR/proj" "$TR/old"
    as_user sh -c "echo a > '$TR/a.txt'; echo n > '$TR/proj/notes.txt'; echo o > '$TR/old/o.txt'"
    as_user chmod 000 "$TR/proj"
}

fill
answer=$(send '{"type":"EmptyTrash"}')
echo "$answer" | grep -q '"type":"Error"' || fail "a trash with a folder that stayed answered: $answer"
echo "$answer" | grep -q 'proj stayed in the trash: it cannot be read: Permission denied' ||
    fail "the answer does not name what stayed: $answer"
[ ! -e "$TR/a.txt" ] && [ ! -e "$TR/old" ] || fail "what could go stayed: $(ls -A "$TR")"
[ -d "$TR/proj" ] || fail "the unreadable folder is gone"
[ "$(field '{"type":"TrashStats"}' items)" = 1 ] || fail "the trash does not count what stayed"

# The command line: a failure naming it.
as_user chmod 700 "$TR/proj"
as_user rm -rf "$TR/proj"
fill
if "$Q" empty-trash > "$T/out.txt" 2> "$T/err.txt"; then fail "empty-trash succeeded while proj stayed"; fi
grep -qx 'error: proj stayed in the trash: it cannot be read: Permission denied' "$T/err.txt" ||
    fail "empty-trash said: $(cat "$T/err.txt")"
[ ! -e "$TR/a.txt" ] || fail "the command line left a.txt"

# Once it can go, all goes and the answer is Ok.
as_user chmod 700 "$TR/proj"
"$Q" empty-trash > /dev/null || fail "empty-trash failed with nothing in its way"
[ -z "$(ls -A "$TR")" ] || fail "the trash still holds $(ls -A "$TR")"
daemon_stop

# Deep chains, the daemon allowed 1,024 open descriptors: listing one keeps
# its memory flat, emptying one deeper than any path answers and the daemon
# lives on.
ulimit -n 1024
daemon_start
chain() {
    as_user "$QUARRIN_PYTHON" -c '
import os, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
for _ in range(int(sys.argv[2])):
    os.mkdir("d", dir_fd=fd)
    inner = os.open("d", os.O_RDONLY, dir_fd=fd)
    os.close(fd)
    fd = inner
f = os.open("end.txt", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
os.write(f, b"end")
' "$1" "$2"
}
peak_kb() { sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$DAEMON/status"; }
as_user mkdir "$TR/listed"
chain "$TR/listed" 2000
before=$(peak_kb)
send '{"type":"TrashList"}' | grep -q '"name":"listed"' || fail "TrashList does not list the chain"
[ "$(field '{"type":"TrashStats"}' bytes)" = 3 ] || fail "TrashStats does not count the chain's end"
after=$(peak_kb)
[ $((after - before)) -lt 40960 ] || fail "listing a 2,000-level chain took the daemon from $before to $after kB"

as_user mkdir "$TR/chain"
chain "$TR/chain" 20000
answer=$(send '{"type":"EmptyTrash"}')
echo "$answer" | grep -q '"type":"Ok"' || fail "emptying a 20,000-level chain answered: $(echo "$answer" | cut -c1-300)"
"$Q" ping > /dev/null || fail "the daemon did not live through emptying a deep chain"
[ -z "$(ls -A "$TR")" ] || fail "the trash still holds $(ls -A "$TR")"

# A folder the user made read-only in the trash goes all the same.
as_user mkdir -p "$TR/proj/sub"
as_user sh -c "echo 'package mod' > '$TR/proj/sub/mod.go'"
as_user chmod 555 "$TR/proj/sub" "$TR/proj"
answer=$(send '{"type":"EmptyTrash"}')
echo "$answer" | grep -q '"type":"Ok"' || fail "emptying a read-only folder answered: $answer"
[ -z "$(ls -A "$TR")" ] || fail "the trash still holds $(ls -A "$TR")"
daemon_stop
INNER
