#!/bin/sh
# What the set-up installs for each make target: make run only what building
# and running take (no browser, WebDriver, clang, lintian or AppImage tools),
# make test and make package theirs on top, each in one install that leaves
# out what is already there. Stand-in apt-get, apt-cache, dpkg-query, node
# and npm come first on PATH (the real package manager is never asked); the
# stand-in dpkg-query knows what the stand-in apt-get installed.
# Usage: setup_targets.sh SOURCE_DIR
set -u
SRC=$(readlink -f "$1")
BASH=$(command -v bash) || { echo "SKIP: no bash"; exit 77; }
command -v make >/dev/null || { echo "SKIP: no make"; exit 77; }
T=$(mktemp -d /tmp/quarrin-setup-targets.XXXXXX)
trap 'rm -rf "$T"' EXIT
errors=0
fail() { echo "FAIL: $*"; errors=$((errors + 1)); }

# The file is made anew: a link to the real tool must never be written through.
stand_in() {
    rm -f "$1/$2"
    printf '#!/bin/sh\n%s\n' "$3" >"$1/$2"
    chmod 755 "$1/$2"
}
# fresh_system NAME: stand-ins for a system where nothing is installed yet.
fresh_system() {
    bin=$T/$1
    mkdir -p "$bin"
    : >"$bin/installed"
    # env: the set-up run by a user hands apt-get its frontend through sudo.
    for tool in bash sed sort head dirname grep id cat mktemp rm sleep env; do
        ln -sf "$(command -v $tool)" "$bin/$tool"
    done
    stand_in "$bin" node "echo v20.19.0"
    stand_in "$bin" npm "exit 0"
    stand_in "$bin" sudo 'exec "$@"'
    stand_in "$bin" dpkg-query "
for last; do :; done
grep -qx \"\$last\" '$bin/installed' || exit 1
echo 'install ok installed'"
    stand_in "$bin" apt-cache "echo '  Candidate: 1.0'"
    stand_in "$bin" apt-get "
case \" \$* \" in
    *' install '*)
        echo x >>'$bin/installs'
        seen=no
        for a; do
            [ \$seen = yes ] && case \"\$a\" in -*) ;; *) echo \"\$a\" >>'$bin/installed'; echo \"\$a\" >>'$bin/last' ;; esac
            [ \"\$a\" = install ] && seen=yes
        done ;;
esac
exit 0"
}
# setup_for SYSTEM TARGET: runs the set-up for TARGET; its install's package
# names land in SYSTEM/last, one a line.
setup_for() {
    rm -f "$T/$1/last" "$T/$1/installs"
    PATH="$T/$1" "$BASH" "$SRC/scripts/setup" "$2" >"$T/out" 2>&1 || fail "setup $2 failed: $(cat "$T/out")"
    touch "$T/$1/last"
}
has() { grep -qx "$2" "$T/$1/last"; }

# target | what its set-up installs on a fresh system | what it must not
cases='run|g++ cmake ninja-build libgtest-dev libgtk-3-dev libwebkit2gtk-4.1-dev libmagick++-dev librsvg2-bin xdg-utils|chromium webkit2gtk-driver clang-19 libclang-rt-19-dev lintian squashfs-tools squashfuse patchelf libsquashfuse-dev dpkg-dev xvfb openbox fonts-noto-cjk clang-format-19 libbenchmark-dev
package|g++ libgtk-3-dev dpkg-dev desktop-file-utils appstream squashfs-tools libsquashfuse-dev patchelf|chromium webkit2gtk-driver clang-19 xvfb openbox fonts-noto-cjk clang-format-19 libbenchmark-dev
test|g++ libgtk-3-dev chromium webkit2gtk-driver xvfb openbox fonts-noto-cjk clang-format-19 lintian squashfs-tools squashfuse libsquashfuse-dev dpkg-dev patchelf minisign|clang-19 libbenchmark-dev
bench|g++ libbenchmark-dev|chromium clang-19 lintian
fuzz|g++ clang-19 libclang-rt-19-dev|chromium lintian libbenchmark-dev
format|clang-format-19|g++ cmake libgtk-3-dev chromium clang-19 lintian libbenchmark-dev'
printf '%s\n' "$cases" | while IFS='|' read -r target wanted unwanted; do
    fresh_system "fresh-$target"
    setup_for "fresh-$target" "$target"
    [ "$(grep -c . "$T/fresh-$target/installs" 2>/dev/null)" = 1 ] ||
        fail "setup $target did not install in one apt-get call"
    for p in $wanted; do has "fresh-$target" "$p" || fail "setup $target does not install $p"; done
    for p in $unwanted; do has "fresh-$target" "$p" && fail "setup $target installs $p"; done
    # Each name once.
    dup=$(sort "$T/fresh-$target/last" | uniq -d | tr '\n' ' ')
    [ -z "$dup" ] || fail "setup $target names $dup more than once"
    echo "setup $target: $(grep -c . "$T/fresh-$target/last") packages"
done >"$T/report"
cat "$T/report"
errors=$((errors + $(grep -c '^FAIL' "$T/report")))

# make run, then make test and make package on the same system: each adds
# only its own on top, and a second run of one installs nothing.
fresh_system later
setup_for later run
cp "$T/later/last" "$T/run-list"
for target in package test; do
    setup_for later "$target"
    again=$(grep -xFf "$T/run-list" "$T/later/last" | tr '\n' ' ')
    [ -z "$again" ] || fail "setup $target after setup run installs again: $again"
done
setup_for later test
[ ! -s "$T/later/installs" ] || fail "a second setup test installed $(tr '\n' ' ' <"$T/later/last")"
grep -qx chromium "$T/later/installed" || fail "setup test after setup run did not install chromium"

# An unknown target is refused before anything is installed.
fresh_system odd
PATH="$T/odd" "$BASH" "$SRC/scripts/setup" tset >"$T/out" 2>&1 && fail "setup accepted the target tset"
[ ! -s "$T/odd/installed" ] || fail "setup tset installed $(tr '\n' ' ' <"$T/odd/installed")"

# Not root: apt-get runs through sudo, whose reset environment drops
# DEBIAN_FRONTEND, and debconf then fails to open a dialog once for every
# package it configures. The stand-ins are sudo keeping only PATH, as sudo
# keeps none of the caller's other variables, and an apt-get that says what
# debconf says without a terminal unless the frontend is noninteractive.
fresh_system user
stand_in "$T/user" id 'echo 1000'
# shellcheck disable=SC2016 # expanded by the stand-in, not here
stand_in "$T/user" sudo 'exec env -i PATH="$PATH" "$@"'
mv "$T/user/apt-get" "$T/user/apt-get.quiet"
stand_in "$T/user" apt-get "
[ \"\${DEBIAN_FRONTEND:-}\" = noninteractive ] ||
    echo 'debconf: unable to initialize frontend: Dialog' >&2
exec '$T/user/apt-get.quiet' \"\$@\""
setup_for user run
has user g++ || fail "setup run as a user did not install g++ through sudo"
debconf=$(grep -c '^debconf:' "$T/out")
[ "$debconf" = 0 ] || fail "setup run as a user: $debconf debconf lines, apt-get ran through sudo without DEBIAN_FRONTEND"

# Each make target runs the set-up once, for itself.
for target in run test package bench fuzz format; do
    line=$(make -s -n -C "$SRC" "$target" BUILD="$T/build" 2>/dev/null | grep 'scripts/setup')
    calls=$(printf '%s\n' "$line" | grep -c .)
    [ "$calls" = 1 ] || fail "make $target runs the set-up $calls times"
    case "$line" in *"scripts/setup $target") ;; *) fail "make $target runs '$line'" ;; esac
done
[ "$errors" -eq 0 ] || exit 1
echo "OK: each make target sets up what it needs, once"
