#!/bin/sh
# The set-up waits while another program (a desktop's software updater)
# holds the package system, and says so, instead of failing at once; it
# gives up after its limit; apt-get's own line a second while it waits for
# the lock stays out of a log. Stand-in apt-get, apt-cache, dpkg-query, node and
# npm come first on PATH (the real package manager is never asked).
# Usage: setup_waits.sh SOURCE_DIR
set -u
SRC=$(readlink -f "$1")
BASH=$(command -v bash) || { echo "SKIP: no bash"; exit 77; }
T=$(mktemp -d /tmp/quarrin-setup-lock.XXXXXX)
trap 'rm -rf "$T"' EXIT
errors=0
fail() { echo "FAIL: $*"; errors=$((errors + 1)); }

stand_in() {
    printf '#!/bin/sh\n%s\n' "$3" >"$1/$2"
    chmod 755 "$1/$2"
}
# bin_for CASE BUSY WAITS: stand-ins for a system where nothing is installed
# and the package lists stay locked for the first BUSY refreshes; apt-get
# install fails at once unless told to wait for the lock, as the real one
# does, and told to, says it waits WAITS times (once a second, as the real
# one does when its output is no terminal).
bin_for() {
    bin=$T/$1
    mkdir -p "$bin"
    for tool in bash sed sort head dirname grep cat mktemp rm sleep env; do
        ln -sf "$(command -v $tool)" "$bin/$tool"
    done
    # A user, as most who run it: apt-get goes through sudo, which keeps
    # only PATH of the caller's environment.
    stand_in "$bin" id "echo 1000"
    # shellcheck disable=SC2016 # expanded by the stand-in, not here
    stand_in "$bin" sudo 'exec env -i PATH="$PATH" "$@"'
    stand_in "$bin" node "echo v20.19.0"
    stand_in "$bin" npm "exit 0"
    stand_in "$bin" dpkg-query "exit 1"
    stand_in "$bin" apt-cache "echo '  Candidate: 1.0'"
    stand_in "$bin" apt-get "
echo \"\$*\" >>'$bin/asked'
case \" \$* \" in *' DPkg::Lock::Timeout='*) waits=yes ;; *) waits=no ;; esac
case \" \$* \" in
    *' update '*)
        n=\$(cat '$bin/refreshes' 2>/dev/null || echo 0)
        echo \$((n + 1)) >'$bin/refreshes'
        if [ \"\$n\" -lt $2 ]; then
            echo 'E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (packagekitd)' >&2
            echo 'E: Unable to lock directory /var/lib/apt/lists/' >&2
            exit 100
        fi ;;
    *' install '*)
        if [ \$waits = no ]; then
            echo 'E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (unattended-upgr)' >&2
            exit 100
        fi
        i=0
        while [ \$i -lt $3 ]; do
            echo 'Waiting for cache lock: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (unattended-upgr)...'
            i=\$((i + 1))
        done
        echo 'Setting up g++ ...' ;;
esac
exit 0"
}

# Busy for two refreshes: the set-up waits, says so once, and installs.
bin_for busy 2 0
PATH="$T/busy" SETUP_LOCK_WAIT=120 "$BASH" "$SRC/scripts/setup" >"$T/out" 2>&1
status=$?
[ "$status" -eq 0 ] || fail "setup failed while the package system was busy (status $status): $(cat "$T/out")"
[ "$(cat "$T/busy/refreshes" 2>/dev/null)" = 3 ] || fail "setup refreshed the lists $(cat "$T/busy/refreshes" 2>/dev/null) times, expected 3"
[ "$(grep -c '^setup: waiting for the package system' "$T/out")" = 1 ] ||
    fail "setup did not say once that it waits: $(cat "$T/out")"
grep -q 'packagekitd' "$T/out" || fail "setup did not say who holds the package system: $(cat "$T/out")"
grep -q ' install ' "$T/busy/asked" || fail "setup installed nothing: $(cat "$T/busy/asked")"
grep ' install ' "$T/busy/asked" | grep -q 'DPkg::Lock::Timeout=120' ||
    fail "apt-get install was not told to wait for the lock: $(grep ' install ' "$T/busy/asked")"

# The install waits for the lock: one line of the set-up's says so and who
# holds it, apt-get's repeats stay out, the rest of its output stays in.
bin_for install-wait 0 30
PATH="$T/install-wait" SETUP_LOCK_WAIT=120 "$BASH" "$SRC/scripts/setup" >"$T/out" 2>&1
status=$?
[ "$status" -eq 0 ] || fail "setup failed while the install waited for the lock (status $status): $(cat "$T/out")"
grep -q 'Waiting for cache lock' "$T/out" && fail "apt-get's waiting lines reached the log: $(grep -c 'Waiting for cache lock' "$T/out") of them"
[ "$(grep -c '^setup: waiting for the package system.*lock-frontend.*unattended-upgr' "$T/out")" = 1 ] ||
    fail "setup did not say once that the install waits, and for whom: $(cat "$T/out")"
grep -q '^Setting up g++' "$T/out" || fail "apt-get's other output is gone: $(cat "$T/out")"

# Busy beyond the limit: the set-up gives up with apt's own words.
bin_for stuck 1000 0
PATH="$T/stuck" SETUP_LOCK_WAIT=3 "$BASH" "$SRC/scripts/setup" >"$T/out" 2>&1
status=$?
[ "$status" -ne 0 ] || fail "setup went on with the package lists locked past its limit"
grep -q 'Unable to lock directory' "$T/out" || fail "setup did not say why it stopped: $(cat "$T/out")"
grep -q ' install ' "$T/stuck/asked" && fail "setup installed with the package lists locked"

[ "$errors" -eq 0 ] || exit 1
echo "OK: the set-up waits for a busy package system"
