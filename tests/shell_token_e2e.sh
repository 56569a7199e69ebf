#!/bin/sh
# End-to-end: a rule whose program hands a file's name to a shell inside a
# longer word is said in the log when it is saved, whatever program stands
# before the shell: here env -iS "sh -c '... {name} ...'", which a download
# named "a;touch PWNED;.txt" turns into a command of its own. So is the form
# that passes the name as "$1" when the script hands "$1" to a second reader
# of code (flock -c); a word handed to a program no table knows is said as a
# guess, and a plain argument with a blank is not said at all.
# Usage: shell_token_e2e.sh QUARRIND
set -u
Q=$(readlink -f "$1")
. "$(dirname "$0")/lib.sh"
skip_unless_unshare -rn
if ! command -v python3 >/dev/null; then
    echo "SKIP: python3 is needed to talk to the socket"
    exit 77
fi
scratch quarrin-shell-token
mkdir -p "$T/home" "$T/data/quarrin" "$T/in" "$T/other" "$T/staging" "$T/work"
mkdir -m 700 "$T/run"
printf '{"schema_version":10,"rules":[],"paused":false,"ignore_globs":[],"trash":null}' > "$T/data/quarrin/settings.json"

export T Q
unshare -rn sh -eu <<'INNER'
. "$QUARRIN_TEST_LIB"
private_env
DAEMON=
trap '[ -z "$DAEMON" ] || kill "$DAEMON" 2>/dev/null || true' EXIT
# Whatever the rule's command makes lands in the scratch folder.
cd "$T/work"
daemon_start

rule='{"id":"hook","name":"Log arrivals","enabled":true,"watch":{"folders":["'"$T"'/in"],"recursive":false},'
rule="$rule"'"triggers":["Created"],"condition":{"type":"Always"},'
rule="$rule"'"actions":[{"type":"RunScript","program":"env","args":["-iS","sh -c '"'"'echo {name} >> arrivals.log'"'"'"],"capture_output":false}]}'
answer=$(daemon_send '{"type":"CreateRule","rule":'"$rule"'}')
echo "$answer" | grep -q '"type":"Ok"' || fail "CreateRule: $answer"
said='rule "Log arrivals" (hook) puts {name} inside a shell script'
wait_for 10 grep -qF "$said" "$T/daemon.log" || fail "the rule was not warned about"

# The other rules watch a folder no file comes to: only their warnings count.
create() {
    rule='{"id":"'"$1"'","name":"'"$2"'","enabled":true,"watch":{"folders":["'"$T"'/other"],"recursive":false},'
    rule="$rule"'"triggers":["Created"],"condition":{"type":"Always"},'
    rule="$rule"'"actions":[{"type":"RunScript","program":"'"$3"'","args":'"$4"',"capture_output":false}]}'
    answer=$(daemon_send '{"type":"CreateRule","rule":'"$rule"'}')
    echo "$answer" | grep -q '"type":"Ok"' || fail "CreateRule $1: $answer"
}
create plain "Copy to My Files" cp '["{path}","'"$T"'/My Files/{name}"]'
create guess "Hook" tidy-tool '["--hook={path};sync"]'
create inner "Pack under a lock" sh '["-c","flock lock -c \"gzip $1\"","sh","{path}"]'
wait_for 10 grep -qF 'rule "Pack under a lock" (inner) puts {path} inside a shell script' "$T/daemon.log" ||
    fail "\"\$1\" read as code by flock -c was not warned about"
grep -qF 'rule "Hook" (guess) hands {path} to a program that may run it with a shell (a guess' "$T/daemon.log" ||
    fail "the word with shell syntax was not warned about as a guess"
! grep -qF '(plain)' "$T/daemon.log" || fail "a plain argument with a blank was warned about"

# The file that shows why: the rule runs on it, and the warning stays one line.
echo x > "$T/staging/a;touch PWNED;.txt"
mv "$T/staging/a;touch PWNED;.txt" "$T/in/"
runs() { [ "$(daemon_field '{"type":"GetHistory","limit":10}' '*.rule_id' | grep -c '^hook$')" -ge 1 ]; }
wait_for 30 runs || fail "the rule never ran on the file"
[ "$(grep -cF "$said" "$T/daemon.log")" = 1 ] || fail "the warning was not said once"
daemon_stop
DAEMON=
echo "PASS"
INNER
