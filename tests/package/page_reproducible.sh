#!/bin/sh
# One commit built twice from clean gives the same page, and so the same
# embedded asset table: two copies of the sources at different paths each
# build the web front end from nothing, and their outputs are compared byte
# for byte (the package test made twice from one build tree never rebuilds
# the page). Only the page and its table are built: the programs' own
# objects are compared by PackageReproducible.
# Usage: page_reproducible.sh SOURCE_DIR ASSET_PACK
set -u
SRC=$(readlink -f "$1")
PACK=$(readlink -f "$2")
command -v npm >/dev/null || { echo "SKIP: no npm"; exit 77; }
git -C "$SRC" rev-parse --git-dir >/dev/null 2>&1 || { echo "SKIP: $SRC is not a git work tree"; exit 77; }
[ -d "$SRC/web/node_modules" ] || { echo "SKIP: the web packages are not installed (./scripts/setup)"; exit 77; }
T=$(mktemp -d /tmp/quarrin-page.XXXXXX)
trap 'rm -rf "$T"' EXIT
start=$(date +%s)
for copy in a/src elsewhere/deeper/src; do
    D=$T/$copy
    mkdir -p "$D"
    # The sources as they stand (tracked files, with any change not yet
    # committed), without anything a build left.
    git -C "$SRC" ls-files -z --cached | (cd "$SRC" && xargs -0 tar -cf - --no-recursion 2>/dev/null) | tar -xf - -C "$D" ||
        { echo "FAIL: cannot copy the sources to $D"; exit 1; }
    # Hard links where the copy is on the sources' file system; otherwise
    # (a /tmp of its own) the links half made are taken away first, or the
    # copy would land inside them as node_modules/node_modules.
    if ! cp -al "$SRC/web/node_modules" "$D/web/node_modules" 2>/dev/null; then
        rm -rf "$D/web/node_modules"
        cp -a "$SRC/web/node_modules" "$D/web/node_modules" ||
            { echo "FAIL: cannot copy the web packages to $D"; exit 1; }
    fi
    (cd "$D/web" && npm run --silent build) >"$T/build.log" 2>&1 ||
        { cat "$T/build.log"; echo "FAIL: the page build in $D"; exit 1; }
    (cd "$D" && "$PACK" web/build asset_table.cpp) >"$T/pack.log" 2>&1 ||
        { cat "$T/pack.log"; echo "FAIL: the asset table of $D"; exit 1; }
done
A=$T/a/src
B=$T/elsewhere/deeper/src
errors=0
if ! diff -r "$A/web/build" "$B/web/build" >"$T/diff" 2>&1; then
    echo "FAIL: the page differs between two builds of one commit:"
    head -n 20 "$T/diff"
    errors=$((errors + 1))
fi
cmp -s "$A/asset_table.cpp" "$B/asset_table.cpp" || { echo "FAIL: the embedded asset table differs"; errors=$((errors + 1)); }
echo "two page builds took $(( $(date +%s) - start )) s"
[ "$errors" -eq 0 ] || exit 1
echo "OK: two page builds from clean are byte-identical"
