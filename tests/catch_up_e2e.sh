#!/bin/sh
# End-to-end: the start after an unclean end (kill -9) takes in what arrived
# while the daemon was down, for a rule whose folder is written relatively
# (below HOME) and looks into its subfolders:
#   - every file that arrived, at the top and in new subfolders, is taken,
#     beside folders the daemon cannot read (another user's, mode 700, as
#     lost+found on a data disk), which are skipped, never the rest
#   - with no home known (no HOME, no account), such a folder is watched
#     nowhere, and the log says so, naming the rule and the folder
# Needs root: the daemon runs as a user of its own, one without an account,
# in a private network namespace, beside folders of root's.
# Usage: catch_up_e2e.sh QUARRIND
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
scratch quarrin-catch-up-e2e
chmod 755 "$T"
# No account has this id: nothing says where its home is but HOME.
U=48213
H="$T/home"
mkdir -p "$H/Inbox" "$T/data/quarrin" "$T/out" "$T/nohome/.quarrin" "$T/nohome/Inbox"
mkdir -m 700 "$T/run"
rule() {
    printf '{"schema_version":10,"rules":[{"id":"tidy","name":"%s","enabled":true,' "$1"
    printf '"watch":{"folders":["Inbox"],"recursive":true},"triggers":["Created"],'
    printf '"condition":{"type":"Text","target":"Name","op":"EndsWith","value":".txt"},'
    printf '"actions":[{"type":"Place","folder":"%s"}]}],' "$T/out"
    printf '"paused":false,"ignore_globs":[],"trash":null}\n'
}
rule "Tidy the inbox" > "$T/data/quarrin/settings.json"
rule "Tidy a homeless inbox" > "$T/nohome/.quarrin/settings.json"
chown -R "$U:$U" "$H" "$T/data" "$T/out" "$T/nohome" "$T/run"
cp "$Q" "$T/quarrind" && chmod 755 "$T/quarrind"
# The daemon and its client commands, as that user.
cat > "$T/q" <<SH
#!/bin/sh
exec setpriv --reuid=$U --regid=$U --clear-groups "$T/quarrind" "\$@"
SH
chmod 755 "$T/q"

export T Q U H
unshare -n sh -eu <<'INNER'
. "$QUARRIN_TEST_LIB"
private_env
Q="$T/q"
taken() { [ "$(find "$T/out" -type f | wc -l)" -eq "$1" ]; }

daemon_start
kill -9 "$DAEMON"
wait "$DAEMON" 2>/dev/null || true

# While it is down: files at the top and in new subfolders, and folders of
# another user's that it cannot open, made last (listed first, often).
arrived=0
for i in 1 2 3 4 5 6 7 8 9 10 11 12; do
    echo "$i" > "$H/Inbox/top-$i.txt"
    arrived=$((arrived + 1))
done
for d in april may june; do
    mkdir "$H/Inbox/$d"
    for i in 1 2 3 4 5 6 7 8; do
        echo "$d $i" > "$H/Inbox/$d/$d-$i.txt"
        arrived=$((arrived + 1))
    done
done
chown -R "$U:$U" "$H/Inbox"
for d in lost+found alpha omega 0 zz keep; do
    mkdir -m 700 "$H/Inbox/$d"
    echo root > "$H/Inbox/$d/not-yours.txt"
done

daemon_start
wait_for 60 taken "$arrived" || fail "the start took in $(find "$T/out" -type f | wc -l) of $arrived files that arrived while it was down"
grep -q "cannot read $H/Inbox/lost+found" "$T/daemon.log" || fail "the unreadable folder was skipped without a word"
for d in lost+found alpha omega 0 zz keep; do
    [ -f "$H/Inbox/$d/not-yours.txt" ] || fail "a file in $d was taken"
done
daemon_stop

# No HOME and no account: the relative folder is watched nowhere, and said.
: > "$T/daemon.log"
(
    cd "$T/nohome"
    unset HOME
    daemon_start
    daemon_stop
)
grep -q "rule 'Tidy a homeless inbox' watches Inbox, a folder below the home folder, but no home folder is known" \
    "$T/daemon.log" || fail "nothing said the relative folder is watched nowhere"
INNER
