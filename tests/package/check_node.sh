#!/bin/sh
# The set-up's Node.js check, with stand-in node, npm and apt-cache programs
# first on PATH (the real package manager is never asked).
# Usage: check_node.sh SOURCE_DIR
set -u
SRC=$(readlink -f "$1")
CHECK=$SRC/scripts/check-node
BASH=$(command -v bash) || { echo "SKIP: no bash"; exit 77; }
T=$(mktemp -d /tmp/quarrin-check-node.XXXXXX)
trap 'rm -rf "$T"' EXIT
errors=0
fail() { echo "FAIL: $*"; errors=$((errors + 1)); }

# The tools the check and the set-up use, and nothing else: no node, npm or
# apt-cache unless a case puts its stand-in there.
mkdir -p "$T/tools"
for tool in bash sed sort head dirname grep mktemp rm cat sleep; do
    ln -s "$(command -v $tool)" "$T/tools/$tool"
done

# stand_in DIR NAME BODY: a shell script NAME in DIR.
stand_in() {
    printf '#!/bin/sh\n%s\n' "$3" >"$1/$2"
    chmod 755 "$1/$2"
}
# apt_cache INSTALLED CANDIDATE CARRIES_NPM: the body of a stand-in apt-cache
# that knows one nodejs package ("-": none installed / none to install).
apt_cache() {
    inst=$1 cand=$2
    [ "$inst" = "-" ] && inst="(none)"
    [ "$cand" = "-" ] && cand="(none)"
    provides=""
    [ "$3" = "yes" ] && provides='echo "Provides: nodejs-dev, npm"'
    cat <<EOF
case "\$1" in
    policy) echo "nodejs:"; echo "  Installed: $inst"; echo "  Candidate: $cand"; echo "  Version table:" ;;
    show) echo "Package: nodejs"; $provides ;;
esac
EOF
}

# One case per line: name | node --version ("-": no node) | npm on PATH |
# apt-cache's installed and candidate nodejs ("-": none; "no-apt": no
# apt-cache at all) | that nodejs carries npm | status | standard output |
# what the single line on standard error holds ("": no line).
cases='debian12-too-old|v18.19.0|yes|18.19.0+dfsg-6~deb12u2|18.19.0+dfsg-6~deb12u2|no|1||Node.js 20.19 or a later 20, 22.12 or a later 22, or 24 or newer is needed, this machine has 18.19.0 and the distribution offers 18.19.0: install such a Node.js with npm from NodeSource
no-node-old-distro|-|no|-|18.19.0+dfsg-6~deb12u2|no|1||this machine has none and the distribution offers 18.19.0
no-node-no-apt|-|no|no-apt|no-apt|no|1||this machine has none and the distribution offers none
distro-new-enough|v18.19.0|yes|18.19.0+dfsg-6~deb12u2|20.19.2+dfsg-1|no|0|nodejs npm|
no-node-distro-new-enough|-|no|-|1:22.14.0+dfsg-1|no|0|nodejs npm|
newer-build-carries-npm|v18.19.0|yes|18.19.0+dfsg-6~deb12u2|20.20.2-1nodesource1|yes|0|nodejs|
new-enough|v20.19.0|yes|-|18.19.0+dfsg-6~deb12u2|no|0||
newer-major|v22.12.0|yes|no-apt|no-apt|no|0||
odd-major-distro-skipped|v18.19.0|yes|18.19.0+dfsg-6~deb12u2|23.5.0-1nodesource1|yes|1||this machine has 18.19.0 and the distribution offers 23.5.0
early-22-distro-skipped|-|no|-|22.11.0+dfsg-1|no|1||this machine has none and the distribution offers 22.11.0
npm-missing-beside-distro-node|v20.19.0|no|20.19.2+dfsg-1|20.19.2+dfsg-1|no|0|npm|
npm-missing-old-distro|v20.19.0|no|-|18.19.0+dfsg-6~deb12u2|no|1||npm is missing (Node.js 20.19.0 is here) and the distribution offers 18.19.0
older-node-first-on-path|v18.19.0|yes|20.20.2-1nodesource1|20.20.2-1nodesource1|yes|1||node on PATH is 18.19.0 while the nodejs package installed here is 20.20.2: put its node and npm first on PATH'

n=0
echo "$cases" | while IFS='|' read -r name node npm installed candidate carries status out err; do
    n=$((n + 1))
    bin=$T/case$n
    mkdir -p "$bin"
    [ "$node" = "-" ] || stand_in "$bin" node "echo $node"
    [ "$npm" = "yes" ] && stand_in "$bin" npm "echo 10.8.2"
    [ "$candidate" = "no-apt" ] || stand_in "$bin" apt-cache "$(apt_cache "$installed" "$candidate" "$carries")"
    PATH="$bin:$T/tools" "$BASH" "$CHECK" "$SRC/web/package.json" >"$T/out" 2>"$T/err"
    got=$?
    [ "$got" = "$status" ] || { echo "FAIL: $name: status $got, expected $status"; cat "$T/err"; echo x >>"$T/failed"; }
    [ "$(cat "$T/out")" = "$out" ] || { echo "FAIL: $name: printed '$(cat "$T/out")', expected '$out'"; echo x >>"$T/failed"; }
    if [ -z "$err" ]; then
        [ ! -s "$T/err" ] || { echo "FAIL: $name: said '$(cat "$T/err")'"; echo x >>"$T/failed"; }
    else
        [ "$(wc -l <"$T/err")" -eq 1 ] || { echo "FAIL: $name: not one line: $(cat "$T/err")"; echo x >>"$T/failed"; }
        grep -qF -- "$err" "$T/err" || { echo "FAIL: $name: the line lacks '$err': $(cat "$T/err")"; echo x >>"$T/failed"; }
        grep -q 'nvm' "$T/err" || { echo "FAIL: $name: the line does not name nvm"; echo x >>"$T/failed"; }
    fi
done
[ -f "$T/failed" ] && errors=$(wc -l <"$T/failed")

# Which versions pass: the range of web/package.json's engines.node, which
# is what the page's build tools support (Vite 7 and its Svelte plugin:
# 20.19 or a later 20, 22.12 or a later 22, 24 or newer). One line each:
# node --version | accepted.
versions='v18.20.8|no
v20.18.3|no
v20.19.0|yes
v20.20.2|yes
v21.7.3|no
v22.11.0|no
v22.12.0|yes
v22.20.0|yes
v23.11.1|no
v24.0.0|yes
v25.2.1|yes
v100.0.0|yes'
echo "$versions" | while IFS='|' read -r node ok; do
    bin=$T/v-$node
    mkdir -p "$bin"
    stand_in "$bin" node "echo $node"
    stand_in "$bin" npm "echo 10.8.2"
    PATH="$bin:$T/tools" "$BASH" "$CHECK" "$SRC/web/package.json" >"$T/out" 2>"$T/err"
    got=$?
    if [ "$ok" = yes ]; then want=0; else want=1; fi
    [ "$got" = "$want" ] || { echo "FAIL: Node.js $node: status $got, expected $want: $(cat "$T/err")"; echo x >>"$T/failed"; }
done

# The check reads the range from the file it is given, so the set-up and
# engines.node cannot drift apart: a file that allows 23 lets 23 through,
# and one the check cannot read stops it with one line.
printf '{\n  "engines": {\n    "node": "^23.1 || >=25"\n  }\n}\n' >"$T/odd.json"
printf '{\n  "engines": {\n    "node": "~20.19"\n  }\n}\n' >"$T/bad.json"
for c in "v23.5.0|odd|0" "v24.1.0|odd|1" "v20.19.0|bad|1"; do
    node=${c%%|*} rest=${c#*|}
    file=${rest%|*} want=${rest#*|}
    bin=$T/f-$file-$node
    mkdir -p "$bin"
    stand_in "$bin" node "echo $node"
    stand_in "$bin" npm "echo 10.8.2"
    PATH="$bin:$T/tools" "$BASH" "$CHECK" "$T/$file.json" >"$T/out" 2>"$T/err"
    got=$?
    [ "$got" = "$want" ] || { echo "FAIL: Node.js $node with $file.json: status $got, expected $want"; echo x >>"$T/failed"; }
done
[ "$(cat "$T/err" | wc -l)" -eq 1 ] && grep -q 'names no Node.js range' "$T/err" ||
    { echo "FAIL: an unreadable range: $(cat "$T/err")"; echo x >>"$T/failed"; }
[ -f "$T/failed" ] && errors=$(wc -l <"$T/failed")

# The set-up runs the check before it installs anything: a too-old Node.js
# stops it at once, with the check's line, before it looks at any package.
bin=$T/setup
mkdir -p "$bin"
stand_in "$bin" node "echo v18.19.0"
stand_in "$bin" npm "echo 9.2.0"
stand_in "$bin" apt-cache "$(apt_cache - 18.19.0+dfsg-6~deb12u2 no)"
for tool in apt-get dpkg-query sudo; do
    stand_in "$bin" $tool "echo $tool >>'$T/asked'; exit 1"
done
PATH="$bin:$T/tools" "$BASH" "$SRC/scripts/setup" >"$T/out" 2>"$T/err"
got=$?
[ "$got" = 1 ] || fail "setup: status $got with Node.js 18.19.0, expected 1"
[ ! -f "$T/asked" ] || fail "setup asked $(tr '\n' ' ' <"$T/asked")before stopping"
[ "$(cat "$T/out" "$T/err" | wc -l)" -eq 1 ] || fail "setup said more than one line: $(cat "$T/out" "$T/err")"
grep -q 'Node.js 20.19 or a later 20, 22.12 or a later 22, or 24 or newer is needed' "$T/err" || fail "setup's line: $(cat "$T/err")"

# A system whose package lists were never read (a fresh container, a root
# just made by debootstrap) seems to offer no Node.js at all: the set-up reads
# the lists first and then installs the distribution's, as a user through sudo.
bin=$T/unread
mkdir -p "$bin" "$bin/lists"
stand_in "$bin" id "echo 1000"
# shellcheck disable=SC2016 # expanded by the stand-in, not here
stand_in "$bin" sudo 'exec env -i PATH="$PATH" "$@"'
stand_in "$bin" dpkg-query "exit 1"
stand_in "$bin" apt-config "echo \"L='$bin/lists/'\""
stand_in "$bin" apt-cache "
case \"\$1 \$2\" in
    'policy nodejs') echo 'nodejs:'; echo '  Installed: (none)'
        if [ -f '$bin/refreshed' ]; then echo '  Candidate: 20.19.2+dfsg-1'; else echo '  Candidate: (none)'; fi ;;
    show*) echo 'Package: nodejs' ;;
    policy*) echo '  Candidate: 1.0' ;;
esac"
stand_in "$bin" apt-get "echo \"\$@\" >>'$bin/asked'
case \" \$* \" in
    *' update '*) : >'$bin/refreshed' ;;
    *' install '*) printf '#!/bin/sh\\necho v20.19.2\\n' >'$bin/node'; printf '#!/bin/sh\\nexit 0\\n' >'$bin/npm'; chmod 755 '$bin/node' '$bin/npm' ;;
esac"
for tool in env chmod printf; do
    [ -e "$T/tools/$tool" ] || ln -s "$(command -v $tool)" "$T/tools/$tool"
done
if PATH="$bin:$T/tools" "$BASH" "$SRC/scripts/setup" >"$T/out" 2>&1; then
    [ "$(grep -c '' "$bin/asked")" -ge 2 ] && head -n 1 "$bin/asked" | grep -q ' update' ||
        fail "with lists never read, setup did not read them first: $(cat "$bin/asked")"
    grep -E '(^| )install ' "$bin/asked" | grep -q ' nodejs ' ||
        fail "with lists never read, setup did not install nodejs: $(cat "$bin/asked")"
else
    fail "with lists never read, setup stopped: $(cat "$T/out")"
fi

# Package names by what the release offers: ImageMagick's coder package is
# libmagickcore-6.q16-6-extra on Debian 12 and libmagickcore-7.q16-10-extra
# on Debian 13; libheif's AVIF encoder is a package of its own only on
# Debian 13 (libheif-plugin-aomenc), built into Debian 12's libheif. With
# nothing installed, the set-up installs what the package lists offer, as a
# user through sudo, whose environment keeps only PATH (one line each:
# offered before the lists are refreshed | offered after | expected | not
# expected).
releases='libmagickcore-6.q16-6-extra|libmagickcore-6.q16-6-extra|libmagickcore-6.q16-6-extra|libmagickcore-7.q16-10-extra libheif-plugin-aomenc
libmagickcore-7.q16-10-extra libheif-plugin-aomenc|libmagickcore-7.q16-10-extra libheif-plugin-aomenc|libmagickcore-7.q16-10-extra libheif-plugin-aomenc|libmagickcore-6.q16-6-extra
-|libmagickcore-7.q16-10-extra libheif-plugin-aomenc|libmagickcore-7.q16-10-extra libheif-plugin-aomenc|libmagickcore-6.q16-6-extra'
ln -sf "$(command -v env)" "$T/tools/env"
n=0
echo "$releases" | while IFS='|' read -r before after want other; do
    n=$((n + 1))
    bin=$T/release-$n
    mkdir -p "$bin"
    stand_in "$bin" id "echo 1000"
    # shellcheck disable=SC2016 # expanded by the stand-in, not here
    stand_in "$bin" sudo 'exec env -i PATH="$PATH" "$@"'
    stand_in "$bin" node "echo v20.19.0"
    stand_in "$bin" npm "exit 0"
    stand_in "$bin" dpkg-query "exit 1"
    stand_in "$bin" apt-cache "
[ -f '$bin/refreshed' ] && offered='$after' || offered='$before'
case \" \$offered \" in *\" \$2 \"*) echo '  Candidate: 1.0' ;; *) echo '  Candidate: (none)' ;; esac"
    stand_in "$bin" apt-get "echo \"\$@\" >>'$bin/asked'; case \" \$* \" in *' update '*) : >'$bin/refreshed' ;; esac"
    PATH="$bin:$T/tools" "$BASH" "$SRC/scripts/setup" >"$T/out" 2>&1 || { echo "FAIL: setup offered $after: $(cat "$T/out")"; echo x >>"$T/failed"; continue; }
    install=$(grep -E '(^| )install ' "$bin/asked")
    for p in $want; do
        echo " $install " | grep -q " $p " || { echo "FAIL: offered $after, setup did not install $p: $install"; echo x >>"$T/failed"; }
    done
    for p in $other; do
        echo " $install " | grep -q " $p " && { echo "FAIL: offered $after, setup asked for $p"; echo x >>"$T/failed"; }
    done
    # Its other packages go by their one name.
    echo " $install " | grep -q " libmagick++-dev " || { echo "FAIL: setup left out libmagick++-dev: $install"; echo x >>"$T/failed"; }
done
[ -f "$T/failed" ] && errors=$(wc -l <"$T/failed")

[ "$errors" -eq 0 ] || exit 1
echo "OK: Node.js check"
