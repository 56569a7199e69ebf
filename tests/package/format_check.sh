#!/bin/sh
# The formatting check holds the C++ sources to one clang-format version's
# layout, 19, on Debian 12 (where it is clang-format-19 beside the default
# 14) as on Debian 13 (where it is the default): it never judges or rewrites
# them with another version, and where it finds only another one it says
# which and what to install instead of passing or failing on a layout of its
# own. Stand-in clang-formats first, then the real clang-format-19 on a small
# tree in both versions' layouts.
# Usage: format_check.sh SOURCE_DIR
set -u
SRC=$(readlink -f "$1")
BASH=$(command -v bash) || { echo "SKIP: no bash"; exit 77; }
command -v git >/dev/null || { echo "SKIP: no git"; exit 77; }
T=$(mktemp -d /tmp/quarrin-format-check.XXXXXX)
trap 'rm -rf "$T"' EXIT
errors=0
fail() { echo "FAIL: $*"; errors=$((errors + 1)); }

# A scratch tree: the check, the style, and one source in 19's layout (14
# puts a blank before the braces: `struct stat st {};`).
tree=$T/tree
mkdir -p "$tree/scripts"
cp "$SRC/scripts/check-format" "$tree/scripts/"
cp "$SRC/.clang-format" "$tree/"
printf '#include <sys/stat.h>\n\nint size_of(const char* p) {\n    struct stat st{};\n    return stat(p, &st) == 0 ? static_cast<int>(st.st_size) : -1;\n}\n' >"$tree/a.cpp"
if ! { git -C "$tree" init -q && git -C "$tree" add -A; }; then echo "SKIP: git init failed"; exit 77; fi

# The file is made anew: a link to the real tool must never be written through.
stand_in() {
    rm -f "$1/$2"
    printf '#!/bin/sh\n%s\n' "$3" >"$1/$2"
    chmod 755 "$1/$2"
}
# clang_format DIR NAME VERSION: a stand-in that gives its version and logs
# every other call, under its own name, to DIR/calls.
clang_format() {
    stand_in "$1" "$2" "
case \"\$1\" in --version) echo 'Debian clang-format version $3.0.6'; exit 0 ;; esac
echo \"$2 \$*\" >>'$1/calls'"
}
# system NAME: a PATH with what the check needs besides clang-format.
system() {
    bin=$T/$1
    mkdir -p "$bin"
    for tool in bash git sed head dirname; do ln -sf "$(command -v $tool)" "$bin/$tool"; done
    : >"$bin/calls"
}
check() { PATH="$T/$1" "$BASH" "$tree/scripts/check-format" ${2:+"$2"} >"$T/out" 2>&1; }

# Debian 12 as it comes: only the default clang-format, 14. The check stops,
# names the version it found and the package to install, and formats nothing.
system only14
clang_format "$T/only14" clang-format 14
check only14 "" && fail "the check passed with only clang-format 14"
grep -q 'clang-format-19' "$T/out" || fail "the check with only 14 does not name clang-format-19: $(cat "$T/out")"
grep -q 'version 14' "$T/out" || fail "the check with only 14 does not say it found version 14: $(cat "$T/out")"
[ ! -s "$T/only14/calls" ] || fail "the check with only 14 ran it: $(cat "$T/only14/calls")"
check only14 --fix && fail "make format passed with only clang-format 14"
[ ! -s "$T/only14/calls" ] || fail "make format with only 14 ran it: $(cat "$T/only14/calls")"

# Debian 12 after the set-up: 14 as clang-format, 19 beside it. Both the
# check and the rewrite use 19.
system both
clang_format "$T/both" clang-format 14
clang_format "$T/both" clang-format-19 19
check both "" || fail "the check with 14 and 19 failed: $(cat "$T/out")"
check both --fix || fail "make format with 14 and 19 failed: $(cat "$T/out")"
grep -q '^clang-format ' "$T/both/calls" && fail "clang-format 14 was run: $(cat "$T/both/calls")"
grep -q '^clang-format-19 --dry-run -Werror a.cpp' "$T/both/calls" || fail "the check did not run clang-format-19: $(cat "$T/both/calls")"
grep -q '^clang-format-19 -i a.cpp' "$T/both/calls" || fail "make format did not run clang-format-19: $(cat "$T/both/calls")"

# A system whose one clang-format is 19 under the plain name.
system plain19
clang_format "$T/plain19" clang-format 19
check plain19 "" || fail "the check with clang-format 19 as clang-format failed: $(cat "$T/out")"
grep -q '^clang-format --dry-run' "$T/plain19/calls" || fail "the check did not run the plain clang-format 19"

# The real clang-format-19: the tree in its layout passes, in 14's it fails
# and the failure says how to rewrite it.
if command -v clang-format-19 >/dev/null; then
    PATH="$PATH" "$BASH" "$tree/scripts/check-format" >"$T/out" 2>&1 ||
        fail "the check failed on a source in clang-format 19's layout: $(cat "$T/out")"
    sed -i 's/struct stat st{};/struct stat st {};/' "$tree/a.cpp"
    if PATH="$PATH" "$BASH" "$tree/scripts/check-format" >"$T/out" 2>&1; then
        fail "the check passed a source in clang-format 14's layout"
    else
        grep -q 'make format' "$T/out" || fail "the check's failure does not say how to rewrite: $(cat "$T/out")"
    fi
else
    echo "note: no clang-format-19 here, the real tool's layout is not tried"
fi

[ "$errors" -eq 0 ] || exit 1
echo "OK: the formatting check uses clang-format 19 and names any other version it finds"
