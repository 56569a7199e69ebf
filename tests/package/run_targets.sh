#!/bin/sh
# What `make run` builds: the targets its build command names (read from a
# dry run of make), followed through the build graph to every file they are
# made from and every file their commands write. quarrind, quarrin and the page must be among them; no program
# that a test runs may be.
# Usage: run_targets.sh SOURCE_DIR BUILD_DIR
set -u
SRC=$(readlink -f "$1")
BUILD=$(readlink -f "$2")
for tool in make ninja ctest python3; do
    command -v $tool >/dev/null || { echo "SKIP: $tool is missing"; exit 77; }
done
[ -f "$BUILD/build.ninja" ] || { echo "SKIP: $BUILD is not a Ninja build"; exit 77; }
T=$(mktemp -d /tmp/quarrin-run-targets.XXXXXX)
trap 'rm -rf "$T"' EXIT
errors=0
fail() { echo "FAIL: $*"; errors=$((errors + 1)); }

# The build command of make run, as make would run it for this build folder.
make -s -n -C "$SRC" run BUILD="$BUILD" >"$T/dry" 2>&1 || { cat "$T/dry"; echo "FAIL: make -n run failed"; exit 1; }
line=$(grep -E '^cmake --build ' "$T/dry")
[ "$(printf '%s\n' "$line" | grep -c .)" -eq 1 ] || { cat "$T/dry"; echo "FAIL: not one build command in make run"; exit 1; }
targets=$(printf '%s\n' "$line" | sed -n 's/.* --target //p')
# No --target: cmake builds everything.
[ -n "$targets" ] || targets=all
echo "make run builds: $targets"

# shellcheck disable=SC2086 # one word per target
ninja -C "$BUILD" -t inputs $targets >"$T/inputs" 2>"$T/err" || { cat "$T/err"; echo "FAIL: ninja -t inputs"; exit 1; }
# The targets themselves are built too: a target's name is a phony step
# whose inputs are its files.
for t in $targets; do
    echo "$t" >>"$T/inputs"
    ninja -C "$BUILD" -t query "$t" | sed -n '/^  input:/,/^  outputs:/ s/^    //p' >>"$T/inputs"
done
# And every file the commands of the build write (a program's link command
# names it after -o).
# shellcheck disable=SC2086
ninja -C "$BUILD" -t commands $targets | tr ' ' '\n' | sed -n '/^-o$/{n;p}' >>"$T/inputs"
# Everything as a path below the build folder (ninja gives relative paths).
sed "s|^\\([^/]\\)|$BUILD/\\1|" "$T/inputs" | sort -u >"$T/built"

for want in "$BUILD/daemon/quarrind" "$BUILD/ui/quarrin" "$SRC/web/build/index.html"; do
    grep -qxF "$want" "$T/built" || fail "make run does not build $want"
done

# The programs the tests run: the first word of every test's command that
# is a file of the build folder (the test programs, not sh or npm), and the
# programs that tests are handed through their environment.
(cd "$BUILD" && ctest --show-only=json-v1) >"$T/tests.json" 2>"$T/err" ||
    { cat "$T/err"; echo "FAIL: ctest --show-only"; exit 1; }
python3 - "$T/tests.json" "$BUILD" >"$T/programs" <<'EOF'
import json, os, sys
tests = json.load(open(sys.argv[1]))["tests"]
build = os.path.realpath(sys.argv[2]) + "/"
found = set()
for t in tests:
    words = list(t.get("command") or [])
    for p in t.get("properties", []):
        if p["name"] == "ENVIRONMENT":
            words += [v.split("=", 1)[1] for v in p["value"] if "=" in v]
    for w in words:
        w = os.path.realpath(w) if os.path.isabs(w) else w
        if w.startswith(build) and os.path.isfile(w) and os.access(w, os.X_OK):
            found.add(w)
print("\n".join(sorted(found)))
EOF
# quarrind and quarrin are themselves run by tests, and the asset packer
# that makes quarrin's page table is run by the page's reproducibility test:
# they are not test programs.
grep -vxF -e "$BUILD/daemon/quarrind" -e "$BUILD/ui/quarrin" -e "$BUILD/ui/app/quarrin_asset_pack" "$T/programs" \
    >"$T/test_programs"
count=$(grep -c . "$T/test_programs")
[ "$count" -gt 0 ] || fail "found no test programs in $BUILD: nothing was compared"
while read -r p; do
    grep -qxF "$p" "$T/built" && fail "make run builds the test program ${p#"$BUILD"/}"
done <"$T/test_programs"

[ "$errors" -eq 0 ] || exit 1
echo "OK: make run builds none of the $count test programs"
