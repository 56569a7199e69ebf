#!/bin/sh
# What the packages are built from has not changed since their version was
# set (packaging/package-contents): a landing that changes a package must
# move the version, or apt would take its update for the installed one.
# First the verdicts on a small checkout made here, then this tree's.
# Usage: package_record.sh SOURCE_DIR
set -u
SRC=$(readlink -f "$1")
command -v git >/dev/null || { echo "SKIP: git is missing"; exit 77; }
T=$(mktemp -d /tmp/quarrin-package-record.XXXXXX)
trap 'rm -rf "$T"' EXIT
errors=0
fail() { echo "FAIL: $*"; errors=$((errors + 1)); }

# check ROOT: the record's verdict on the checkout at ROOT, as one line;
# status 1 when it fails.
check() {
    now=$(QUARRIN_SOURCE_ROOT=$1 sh "$SRC/packaging/record-contents" --print) || { echo "no hash: see above"; return 1; }
    recorded=$(sed -e 's/#.*//' "$1/packaging/package-contents" 2>/dev/null | awk 'NF == 2' | head -n 1)
    version=${now% *}
    if [ -z "$recorded" ]; then
        echo "packaging/package-contents records nothing: record version $version with packaging/record-contents"
        return 1
    fi
    if [ "${recorded% *}" != "$version" ]; then
        echo "the version is $version, packaging/package-contents records ${recorded% *}:" \
            "record version $version with packaging/record-contents"
        return 1
    fi
    if [ "${recorded#* }" != "${now#* }" ]; then
        echo "the package's contents changed since version $version was set: move the version (and add it to" \
            "released-versions), then record it with packaging/record-contents"
        return 1
    fi
    echo "version $version holds what was recorded"
}

# A checkout of the project's shape: a version, a packaged source, a test,
# the README.
R=$T/tree
mkdir -p "$R/packaging" "$R/engine" "$R/tests" "$R/web/src"
printf 'cmake_minimum_required(VERSION 3.25)\nproject(quarrin VERSION 1.2.3 LANGUAGES C CXX)\n' >"$R/CMakeLists.txt"
sed -n '/^#/p' "$SRC/packaging/package-contents" >"$R/packaging/package-contents"
printf '# versions\n1.2.2+deb12\n1.2.2+deb13\n' >"$R/packaging/released-versions"
echo 'int main() {}' >"$R/engine/a.cpp"
echo 'TEST(A, B) {}' >"$R/tests/a_test.cpp"
echo 'it("works")' >"$R/web/src/a.test.ts"
echo '# Quarrin' >"$R/README.md"
git -C "$R" init -q
git -C "$R" add .
git -C "$R" -c user.name=t -c user.email=t@localhost commit -qm one
QUARRIN_SOURCE_ROOT=$R sh "$SRC/packaging/record-contents" >/dev/null
case "$(check "$R")" in *"1.2.3 holds"*) ;; *) fail "recorded and unchanged: $(check "$R")" ;; esac

# expect WHAT VERDICT: the verdict after a change (pass, changed, moved).
expect() {
    said=$(check "$R")
    status=$?
    case "$2" in
        pass) [ $status -eq 0 ] || fail "$1: $said" ;;
        changed) [ $status -ne 0 ] && case "$said" in *"changed since version 1.2.3 was set: move the version"*) true ;; *) false ;; esac ||
            fail "$1 at an unchanged version: $said" ;;
        moved) [ $status -ne 0 ] && case "$said" in *"records 1.2.3"*) true ;; *) false ;; esac ||
            fail "$1: $said" ;;
    esac
}
echo 'TEST(A, C) {}' >>"$R/tests/a_test.cpp"
echo 'it("still works")' >>"$R/web/src/a.test.ts"
echo 'More words.' >>"$R/README.md"
expect "tests and README changed" pass
cp "$R/engine/a.cpp" "$T/a.cpp"
echo '// changed' >>"$R/engine/a.cpp"
expect "a packaged source changed" changed
cp "$T/a.cpp" "$R/engine/a.cpp"
expect "the source put back" pass
chmod +x "$R/engine/a.cpp"
expect "a packaged source made executable" changed
chmod -x "$R/engine/a.cpp"
echo 'int b;' >"$R/engine/b.cpp"
expect "a new file not yet tracked" pass
git -C "$R" add engine/b.cpp
expect "a new packaged source" changed
git -C "$R" rm -q --cached engine/b.cpp
rm "$R/engine/a.cpp"
expect "a packaged source removed" changed
cp "$T/a.cpp" "$R/engine/a.cpp"
expect "everything put back" pass

# The version moved: the record must follow, and the version before is
# then among those packages carried.
echo '// changed' >>"$R/engine/a.cpp"
sed -i 's/VERSION 1.2.3 /VERSION 1.2.4 /' "$R/CMakeLists.txt"
expect "the version moved, not recorded" moved
QUARRIN_SOURCE_ROOT=$R sh "$SRC/packaging/record-contents" >/dev/null
case "$(check "$R")" in *"1.2.4 holds"*) ;; *) fail "recorded after the move: $(check "$R")" ;; esac
for v in 1.2.3+deb12 1.2.3+deb13; do
    grep -qx "$v" "$R/packaging/released-versions" || fail "recording 1.2.4 did not add $v to released-versions"
done
[ "$(grep -c . "$R/packaging/released-versions")" -eq 5 ] || fail "released-versions: $(cat "$R/packaging/released-versions")"
QUARRIN_SOURCE_ROOT=$R sh "$SRC/packaging/record-contents" >/dev/null
[ "$(grep -c . "$R/packaging/released-versions")" -eq 5 ] || fail "recording again added versions again"
grep -q '^# ' "$R/packaging/package-contents" || fail "recording dropped the record's header"

[ $errors -eq 0 ] || { echo "$errors failure(s) in the record's verdicts"; exit 1; }
echo "ok: the record's verdicts on a small checkout"

# This tree.
if ! git -C "$SRC" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    echo "SKIP: $SRC is not a git checkout: what its packages are built from cannot be told"
    exit 77
fi
said=$(check "$SRC") || { echo "FAIL: $said"; exit 1; }
echo "ok: $said"
