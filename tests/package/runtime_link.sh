#!/bin/sh
# The AppImage's runtime is linked with the real decoders that libsquashfuse
# calls (each release's library calls others, and stand-ins for one
# release's set fail to link on the next): it unpacks an image in each
# squashfs codec. And a package build that fails half way leaves none of its
# temporary folders behind, only the packages it finished.
# Usage: runtime_link.sh BUILD_DIR PACKAGES_DIR VERSION
set -u
B=$(readlink -f "$1")
P=$(readlink -f "$2")
V=$3
SRC=$(cd "$(dirname "$0")/../.." && pwd)
A=$(ls "$P"/Quarrin-"$V"-*.AppImage 2>/dev/null | head -n 1)
[ -n "$A" ] || { echo "FAIL: no Quarrin-$V-*.AppImage in $P"; exit 1; }
T=$(mktemp -d /tmp/quarrin-runtime.XXXXXX)
trap 'rm -rf "$T"' EXIT
errors=0
fail() { echo "FAIL: $*"; errors=$((errors + 1)); }

# The runtime alone: the bytes before the image.
offset=$("$A" --appimage-offset) || { echo "FAIL: --appimage-offset"; exit 1; }
head -c "$offset" "$A" >"$T/runtime"
mkdir -p "$T/appdir/usr/bin"
printf '#!/bin/sh\necho inside\n' >"$T/appdir/AppRun"
head -c 200000 /dev/urandom >"$T/appdir/usr/bin/noise"
seq 1 20000 >"$T/appdir/usr/bin/text"
chmod 755 "$T/appdir/AppRun"
for codec in gzip xz zstd lz4 lzo; do
    mksquashfs "$T/appdir" "$T/$codec.sqfs" -comp "$codec" -all-root -noappend -quiet >"$T/mk.log" 2>&1 ||
        { echo "note: this mksquashfs cannot write $codec: $(cat "$T/mk.log")"; continue; }
    cat "$T/runtime" "$T/$codec.sqfs" >"$T/$codec.AppImage"
    chmod 755 "$T/$codec.AppImage"
    mkdir "$T/x-$codec"
    (cd "$T/x-$codec" && "$T/$codec.AppImage" --appimage-extract >/dev/null 2>"$T/err") ||
        { fail "an image in $codec: $(cat "$T/err")"; continue; }
    for f in AppRun usr/bin/noise usr/bin/text; do
        cmp -s "$T/appdir/$f" "$T/x-$codec/squashfs-root/$f" || fail "an image in $codec: $f unpacked wrong"
    done
done

# A build whose AppImage cannot be made (here the compiler fails) ends with
# an error, keeps the finished .deb and leaves nothing half made.
mkdir -p "$T/bin" "$T/out"
printf '#!/bin/sh\necho "cc: broken for this test" >&2\nexit 1\n' >"$T/bin/cc"
chmod 755 "$T/bin/cc"
PATH="$T/bin:$PATH" sh "$SRC/packaging/make-packages" "$B" "$T/out" >"$T/log" 2>&1
status=$?
[ "$status" -ne 0 ] || fail "make-packages said nothing went wrong with a broken compiler: $(cat "$T/log")"
ls "$T/out"/quarrin_*.deb >/dev/null 2>&1 || fail "the finished .deb went too: $(ls "$T/out")"
left=$(cd "$T/out" && ls -A | grep -v '\.deb$')
[ -z "$left" ] || fail "a failed build left $left in its folder"

[ "$errors" -eq 0 ] || exit 1
echo "OK: the runtime unpacks every squashfs codec, and a failed build cleans up"
