#!/bin/sh
# A fresh clone's first page build is quiet: the page's sources copied
# without the kit's generated .svelte-kit folder (as a clone has them), the
# installed packages beside them, and the build must say nothing but its
# own progress: no warning, for example about a missing
# .svelte-kit/tsconfig.json.
# Usage: first_page_build.sh SOURCE_DIR
set -u
SRC=$(readlink -f "$1")
[ -d "$SRC/web/node_modules" ] || { echo "SKIP: the page's packages are not installed (./scripts/setup)"; exit 77; }
command -v npm >/dev/null || { echo "SKIP: no npm"; exit 77; }
T=$(mktemp -d /tmp/quarrin-page.XXXXXX)
trap 'rm -rf "$T"' EXIT
mkdir "$T/web"
(cd "$SRC/web" && git ls-files -z . | xargs -0 cp --parents -t "$T/web") ||
    { echo "FAIL: cannot copy the page's sources"; exit 1; }
# The page takes its version from the project's CMakeLists.txt beside it.
cp "$SRC/CMakeLists.txt" "$T/" || { echo "FAIL: cannot copy CMakeLists.txt"; exit 1; }
ln -s "$SRC/web/node_modules" "$T/web/node_modules"
[ ! -e "$T/web/.svelte-kit" ] || { echo "FAIL: the copy has a .svelte-kit folder"; exit 1; }
(cd "$T/web" && npm run --silent build) >"$T/out" 2>"$T/err"
status=$?
[ $status -eq 0 ] || { cat "$T/out" "$T/err"; echo "FAIL: the first build ended with $status"; exit 1; }
if [ -s "$T/err" ] || grep -qiE 'warn|cannot find|\(!\)' "$T/out"; then
    cat "$T/err" "$T/out"
    echo "FAIL: the first page build of a fresh clone is not quiet"
    exit 1
fi
echo "OK: a fresh clone's first page build says nothing amiss"
