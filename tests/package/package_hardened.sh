#!/bin/sh
# The programs of a package build made by `make package` carry Debian's
# hardening: position-independent, read-only relocations bound at start,
# stack protector and fortified functions. Trees configured without
# Debian's flags (the tests' own builds) are left out.
# Usage: package_hardened.sh BUILD_DIR PACKAGES_DIR VERSION
set -u
B=$(readlink -f "$1")
P=$(readlink -f "$2")
V=$3
grep -q '^CMAKE_CXX_FLAGS:.*-D_FORTIFY_SOURCE' "$B/CMakeCache.txt" ||
    { echo "SKIP: $B was not configured with Debian's build flags (make package does that)"; exit 77; }
DEB=$(ls "$P"/quarrin_"$(sh "$(dirname "$0")/../../packaging/deb-version" "$V")"_*.deb 2>/dev/null | head -n 1)
[ -n "$DEB" ] || { echo "FAIL: no quarrin_${V}_*.deb in $P"; exit 1; }
T=$(mktemp -d /tmp/quarrin-hardened.XXXXXX)
trap 'rm -rf "$T"' EXIT
dpkg-deb -x "$DEB" "$T/root"
errors=0
for b in quarrin quarrind; do
    f=$T/root/usr/bin/$b
    readelf -h "$f" | grep -q 'Type: *DYN' || { echo "FAIL: $b is not position-independent"; errors=$((errors + 1)); }
    readelf -l "$f" | grep -q 'GNU_RELRO' || { echo "FAIL: $b has no read-only relocations"; errors=$((errors + 1)); }
    readelf -d "$f" | grep -q 'FLAGS.*\bNOW\b\|BIND_NOW' || { echo "FAIL: $b is not bound at start"; errors=$((errors + 1)); }
    readelf --dyn-syms -W "$f" >"$T/syms"
    grep -q '__stack_chk_fail' "$T/syms" || { echo "FAIL: $b has no stack protector"; errors=$((errors + 1)); }
    grep -q '__[a-z0-9_]*_chk@' "$T/syms" || { echo "FAIL: $b has no fortified functions"; errors=$((errors + 1)); }
done
[ "$errors" -eq 0 ] || exit 1
echo "OK: the packaged programs are hardened"
