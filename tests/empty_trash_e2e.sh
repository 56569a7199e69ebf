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
INNER
