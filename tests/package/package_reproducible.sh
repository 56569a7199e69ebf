#!/bin/sh
# One commit packaged twice gives the same bytes: the packages of the test
# build made again from the same tree, beside the first ones, compared.
# Usage: package_reproducible.sh BUILD_DIR PACKAGES_DIR VERSION
set -u
B=$(readlink -f "$1")
P=$(readlink -f "$2")
V=$3
SRC=$(cd "$(dirname "$0")/../.." && pwd)
T=$(mktemp -d /tmp/quarrin-again.XXXXXX)
trap 'rm -rf "$T"' EXIT
# Made a little later than the first: file times and dates would differ.
sleep 1
sh "$SRC/packaging/make-packages" "$B" "$T" >"$T/log" 2>&1 || { cat "$T/log"; echo "FAIL: the second package build"; exit 1; }
errors=0
for first in "$P"/quarrin_"$(sh "$SRC/packaging/deb-version" "$V")"_*.deb "$P"/Quarrin-"$V"-*.AppImage; do
    [ -f "$first" ] || { echo "FAIL: no $first"; errors=$((errors + 1)); continue; }
    again=$T/$(basename "$first")
    if ! cmp -s "$first" "$again"; then
        echo "FAIL: $(basename "$first") differs between two builds of one commit"
        case "$first" in
            *.deb)
                dpkg-deb -c "$first" >"$T/a"
                dpkg-deb -c "$again" >"$T/b"
                diff "$T/a" "$T/b" | head -n 20 ;;
        esac
        errors=$((errors + 1))
    fi
done
[ "$errors" -eq 0 ] || exit 1
echo "OK: two package builds of one commit are byte-identical"
