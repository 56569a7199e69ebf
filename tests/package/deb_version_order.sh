#!/bin/sh
# The .deb's version on Debian 12 and on Debian 13 sorts above every version
# a Quarrin package carried before (packaging/released-versions), so that
# apt calls installing it over any of them an upgrade; and the README and
# the About view name the file of an update the way make-packages names it.
# Usage: deb_version_order.sh SOURCE_DIR VERSION
set -u
SRC=$(readlink -f "$1")
V=$2
command -v dpkg >/dev/null || { echo "SKIP: dpkg is missing"; exit 77; }
T=$(mktemp -d /tmp/quarrin-deb-version.XXXXXX)
trap 'rm -rf "$T"' EXIT
errors=0
fail() { echo "FAIL: $*"; errors=$((errors + 1)); }

released=$(sed -e 's/#.*//' -e 's/[[:space:]]//g' "$SRC/packaging/released-versions" | grep .)
[ -n "$released" ] || fail "packaging/released-versions lists no version"
for n in 12 13; do
    printf 'ID=debian\nVERSION_ID="%s"\n' "$n" >"$T/os-release-$n"
    dv=$(sh "$SRC/packaging/deb-version" "$V" "$T/os-release-$n")
    echo "Debian $n: $dv"
    for r in $released; do
        dpkg --compare-versions "$dv" gt "$r" || fail "$dv (Debian $n) does not sort above $r, which a package carried before"
    done
    # The release is part of the version, and the next version still sorts
    # above it.
    case "$dv" in "$V"*deb"$n") ;; *) fail "$dv does not name Debian $n" ;; esac
    next=${V%.*}.$((${V##*.} + 1))
    dpkg --compare-versions "$(sh "$SRC/packaging/deb-version" "$next" "$T/os-release-$n")" gt "$dv" ||
        fail "version $next on Debian $n does not sort above $dv"
done
# A Debian 12 package updated on a system moved to Debian 13.
dpkg --compare-versions "$(sh "$SRC/packaging/deb-version" "$V" "$T/os-release-13")" gt \
    "$(sh "$SRC/packaging/deb-version" "$V" "$T/os-release-12")" || fail "Debian 13's package does not sort above Debian 12's"

# The update's file as the README's update section and the About view name
# it, <version> and <release> filled in, is the file make-packages writes.
readme_line=$(sed -n '/^### Updating the Debian package/,/^## /p' "$SRC/README.md" | grep -m 1 'sudo apt install ./quarrin_')
about_line=$(grep -o 'sudo apt install ./quarrin_[^<]*\(&lt;[^<]*\)*' "$SRC/web/src/lib/views/AboutView.svelte" | head -n 1 |
             sed -e 's/&lt;/</g' -e 's/&gt;/>/g')
[ -n "$readme_line" ] || fail "the README's update section names no file to install"
[ -n "$about_line" ] || fail "the About view names no file to install"
readme_file=$(printf '%s\n' "$readme_line" | sed 's|.*sudo apt install ./||')
about_file=$(printf '%s\n' "$about_line" | sed 's|.*sudo apt install ./||')
[ "$readme_file" = "$about_file" ] || fail "the About view names $about_file, the README $readme_file"
for n in 12 13; do
    want=quarrin_$(sh "$SRC/packaging/deb-version" "$V" "$T/os-release-$n")_amd64.deb
    got=$(printf '%s\n' "$readme_file" | sed -e "s/<version>/$V/" -e "s/<release>/$n/")
    [ "$got" = "$want" ] || fail "the README's update file is $got on Debian $n, make-packages writes $want"
done
# Every package file the README names is one make-packages writes of this
# version, on Debian 12 or 13: none of an earlier version is left.
grep -oE "(quarrin_[0-9][^ _\`]*_amd64\.deb|Quarrin-[0-9][^ \`]*\.AppImage)" "$SRC/README.md" | sort -u | while read -r f; do
    case "$f" in
        "quarrin_$(sh "$SRC/packaging/deb-version" "$V" "$T/os-release-12")_amd64.deb") ;;
        "quarrin_$(sh "$SRC/packaging/deb-version" "$V" "$T/os-release-13")_amd64.deb") ;;
        "Quarrin-$V-x86_64.AppImage") ;;
        *) echo "FAIL: the README names $f, which no build of version $V writes" ;;
    esac
done >"$T/names"
cat "$T/names"
errors=$((errors + $(grep -c '^FAIL' "$T/names")))

[ "$errors" -eq 0 ] || exit 1
echo "OK: the package's version sorts above every earlier one on Debian 12 and 13, and the update's file is named alike"
