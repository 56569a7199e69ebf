#!/bin/sh
# End-to-end: a rule whose program hands a file's name to a shell inside a
# longer word is said in the log when it is saved, whatever program stands
# before the shell: here env -iS "sh -c '... {name} ...'", which a download
# named "a;touch PWNED;.txt" turns into a command of its own; the rule still
# runs, as the user chose. So is the form that passes the name as "$1" when
# the script is not made of programs that take their arguments as data (a
# pipe into sh, a here-string, trap, arithmetic, flock -c, eval of a
# variable…): those are said with "check this script by hand". A word handed
# to a program no table knows is said as a guess, and a plain argument with a
# blank is not said at all. The safe forms the editor offers make nothing of
# the same file name; and every safe form of the cases the editor is held to
# (tests/fixtures/shell_tokens.json), run as the daemon runs a rule's
# program on files with hostile names ("a;touch PWNED-r;.r", "x * y.c",
# "-t..x"…), makes nothing and touches none of the user's other files.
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
mkdir -p "$T/forms"
"${QUARRIN_PYTHON:-python3}" "$(dirname "$0")/shell_safe_forms.py" "$(dirname "$0")/fixtures/shell_tokens.json" "$T/forms" ||
    { echo "FAIL: a safe form the editor offers ran a name or touched another file"; exit 1; }
mkdir -p "$T/home" "$T/data/quarrin" "$T/in" "$T/safe" "$T/other" "$T/staging" "$T/work"
mkdir -m 700 "$T/run"
# Rules the user wrote with "$1" in forms that hand it to a reader of code,
# and programs that run an argument as code, in the settings the daemon
# starts with: they watch a folder no file comes to, only their warnings
# count. A form's words follow its id; "::" starts a second action.
python3 - "$T" <<'RULES' > "$T/data/quarrin/settings.json"
import json, sys
T = sys.argv[1]
forms = {
    "pipe": ["sh", "-c", 'echo "gzip $1" | sh', "sh", "{path}"],
    "at": ["sh", "-c", 'echo "gzip $1" | at now', "sh", "{path}"],
    "herestring": ["bash", "-c", 'bash <<< "gzip $1"', "bash", "{path}"],
    "heredoc": ["sh", "-c", "sh <<EOF\ngzip $1\nEOF", "sh", "{path}"],
    "source": ["bash", "-c", 'source <(echo "gzip $1")', "bash", "{path}"],
    "xargs": ["sh", "-c", 'echo "$1" | xargs -I{} sh -c "gzip {}"', "sh", "{path}"],
    "trap": ["sh", "-c", 'trap "gzip $1" EXIT', "sh", "{path}"],
    "test": ["bash", "-c", '[[ "$1" -lt 10 ]] && echo small', "bash", "{name}"],
    "arith": ["bash", "-c", '(( "$1" < 10 )) && echo small', "bash", "{name}"],
    "count": ["bash", "-c", 'n="$1"; echo $(( n + 1 ))', "bash", "{name}"],
    "rscript": ["Rscript", "-e", "system('ls {name}')"],
    "sed": ["sed", "-n", "1e ls {name}"],
    "env": ["env", "F={path}", "sh", "-c", 'eval "gzip $F"'],
    "awk": ["awk", "-v", "f={path}", 'BEGIN{system("gzip " f)}'],
    # Anyone's text: nested 50,000 deep, or 40,000 defaults deep around the
    # name; the engine reads them at every start.
    "deep": ["sh", "-c", "$(" * 50000 + 'gzip "$1"' + ")" * 50000, "sh", "{path}"],
    "defaults": ["sh", "-c", "echo " + "${x:-" * 40000 + "{name}" + "}" * 40000],
}
rules = [{"id": id, "name": id, "enabled": True, "watch": {"folders": [T + "/other"], "recursive": False},
          "triggers": ["Created"], "condition": {"type": "Always"},
          "actions": [{"type": "RunScript", "program": words[0], "args": words[1:], "capture_output": False}]}
         for id, words in forms.items()]
print(json.dumps({"schema_version": 10, "rules": rules, "paused": False, "ignore_globs": [], "trash": None}))
RULES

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
# `create ID NAME FOLDER PROGRAM ARG... [:: PROGRAM ARG...]`
create() {
    rule=$(python3 -c '
import json, sys
id, name, folder, *words = sys.argv[1:]
actions, action = [], []
for word in words + ["::"]:
    if word != "::":
        action.append(word)
        continue
    actions.append({"type": "RunScript", "program": action[0], "args": action[1:], "capture_output": False})
    action = []
print(json.dumps({"id": id, "name": name, "enabled": True, "watch": {"folders": [folder], "recursive": False},
                  "triggers": ["Created"], "condition": {"type": "Always"}, "actions": actions}))
' "$@")
    answer=$(daemon_send '{"type":"CreateRule","rule":'"$rule"'}')
    echo "$answer" | grep -q '"type":"Ok"' || fail "CreateRule $1: $answer"
}
create plain "Copy to My Files" "$T/other" cp '{path}' "$T/My Files/{name}"
create guess "Hook" "$T/other" tidy-tool '--hook={path};sync'
create inner "Pack under a lock" "$T/other" sh -c 'flock lock -c "gzip $1"' sh '{path}'
by_hand() { grep -qF "rule \"$1\" ($1) hands {$2} to something that may read it as code" "$T/daemon.log" &&
    grep -F "($1) hands {$2}" "$T/daemon.log" | grep -qF 'check this script by hand'; }
by_hand_inner() { grep -F '"Pack under a lock" (inner) hands {path} to something that may read it as code' "$T/daemon.log" |
    grep -qF 'check this script by hand'; }
wait_for 10 by_hand_inner || fail "\"\$1\" read as code by flock -c was not warned about"
for id in pipe at herestring heredoc source xargs trap env; do
    by_hand $id path || fail "the rule $id was not warned about"
done
for id in test arith count rscript sed; do
    by_hand $id name || fail "the rule $id was not warned about"
done
grep -qF 'rule "defaults" (defaults) puts {name} inside a shell script' "$T/daemon.log" ||
    fail "the name inside 40,000 defaults was not warned about"
by_hand deep path || fail "the script nested 50,000 deep was not warned about"
# The same made by a client, in a running engine.
"$QUARRIN_PYTHON" - "$(dirname "$QUARRIN_TEST_LIB")" "$T/other" <<'DEEP' || fail "CreateRule of a deeply nested script"
import json, sys
sys.path.insert(0, sys.argv[1])
from e2elib import send_line
script = "$(`" * 25000 + 'gzip "$1"' + "`)" * 25000
rule = {"id": "deeper", "name": "deeper", "enabled": True, "watch": {"folders": [sys.argv[2]], "recursive": False},
        "triggers": ["Created"], "condition": {"type": "Always"},
        "actions": [{"type": "RunScript", "program": "sh", "args": ["-c", script, "sh", "{name}"],
                     "capture_output": False}]}
answer = send_line(json.dumps({"type": "CreateRule", "rule": rule}), timeout=60)
sys.exit(0 if '"type":"Ok"' in answer else f"CreateRule: {answer[:200]}")
DEEP
wait_for 10 by_hand deeper name || fail "the created rule nested 50,000 deep was not warned about"
"$Q" ping > /dev/null || fail "the engine did not answer after the deep rules"
grep -qF 'rule "awk" (awk) hands {path} to a program that may run it with a shell (a guess' "$T/daemon.log" ||
    fail "the awk variable used in system was not warned about"
grep -qF 'rule "Hook" (guess) hands {path} to a program that may run it with a shell (a guess' "$T/daemon.log" ||
    fail "the word with shell syntax was not warned about as a guess"
! grep -qF '(plain)' "$T/daemon.log" || fail "a plain argument with a blank was warned about"

# The file that shows why: the rule runs on it, and the warning stays one line.
echo x > "$T/staging/a;touch PWNED;.txt"
mv "$T/staging/a;touch PWNED;.txt" "$T/in/"
runs() { [ "$(daemon_field '{"type":"GetHistory","limit":10}' '*.rule_id' | grep -c '^hook$')" -ge 1 ]; }
wait_for 30 runs || fail "the rule never ran on the file"
[ "$(grep -cF "$said" "$T/daemon.log")" = 1 ] || fail "the warning was not said once"

# The safe forms the editor offers, run on the same name, make nothing.
rm -f "$T/work/PWNED"
create safe "Log and pack safely" "$T/safe" sh -c 'echo arrived: "$1" >> safe.log' sh '{name}' \
    :: sh -c 'gzip -c "$1" > packed.gz' sh '{path}'
echo x > "$T/staging/a;touch PWNED;.txt"
mv "$T/staging/a;touch PWNED;.txt" "$T/safe/"
logged() { grep -qxF 'arrived: a;touch PWNED;' safe.log 2>/dev/null; }
wait_for 30 logged || fail "the safe form did not log the name as it stands"
packed() { [ "$(gzip -dc packed.gz 2>/dev/null)" = x ]; }
wait_for 30 packed || fail "the safe form did not pack the file"
[ -z "$(ls "$T/work" | grep PWNED)" ] || fail "a safe form ran the name as a command: $(ls "$T/work")"
! grep -qF '(safe)' "$T/daemon.log" || fail "a safe form was warned about"
daemon_stop
DAEMON=
echo "PASS"
INNER
