#!/bin/sh
# The Debian package's Depends against what its programs load and start:
#   - every library the programs link (readelf's NEEDED), by the package that
#     holds it here;
#   - every library the sources open with dlopen (the "lib*.so.N" names in
#     the files that call dlopen);
#   - every program the desktop program starts by name (xdg-open);
#   - ImageMagick's coder modules for the image formats the conversion
#     hands to it, which MagickCore loads at run time.
# Each must be held by a package that Depends names.
# Usage: package_depends.sh PACKAGES_DIR SOURCE_DIR VERSION
set -u
P=$(readlink -f "$1")
SRC=$(readlink -f "$2")
V=$3
for tool in dpkg-deb dpkg-query dpkg-architecture readelf ldd; do
    command -v $tool >/dev/null || { echo "SKIP: $tool is missing"; exit 77; }
done
T=$(mktemp -d /tmp/quarrin-depends.XXXXXX)
trap 'rm -rf "$T"' EXIT
errors=0
fail() { echo "FAIL: $*"; errors=$((errors + 1)); }

arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
DEB=$P/quarrin_${V}_${arch}.deb
[ -f "$DEB" ] || { echo "FAIL: $DEB is missing"; exit 1; }
dpkg-deb -x "$DEB" "$T/root"
# The package names in Depends, one a line, versions and alternatives apart.
dpkg-deb -f "$DEB" Depends | tr ',|' '\n\n' | sed 's/(.*//; s/^ *//; s/ *$//' | grep . | sort -u >"$T/depends"

# package_of FILE: the package that holds FILE here (by its path or the path
# it resolves to).
package_of() {
    for f in "$1" "$(readlink -f "$1")"; do
        p=$(dpkg-query -S "$f" 2>/dev/null | sed -n 's/^\([^:, ]*\).*: .*/\1/p' | head -n 1)
        [ -n "$p" ] && { echo "$p"; return 0; }
    done
    return 1
}
# needs WHAT FILE: the package of FILE must be in Depends.
needs() {
    if ! p=$(package_of "$2"); then
        fail "$1: no package here holds $2"
    elif ! grep -qxF "$p" "$T/depends"; then
        fail "$1 comes from $p, which Depends lacks: $(dpkg-deb -f "$DEB" Depends)"
    else
        echo "ok: $1 ($p)"
    fi
}
# library_file SONAME: where the dynamic loader finds it here.
library_file() {
    for d in /usr/lib/"$multiarch" /lib/"$multiarch" /usr/lib /lib; do
        [ -e "$d/$1" ] && { echo "$d/$1"; return 0; }
    done
    return 1
}

# Linked libraries.
for b in quarrin quarrind; do
    exe=$T/root/usr/bin/$b
    readelf -d "$exe" | sed -n 's/.*(NEEDED).*Shared library: \[\(.*\)\]/\1/p' >"$T/needed.$b"
    [ -s "$T/needed.$b" ] || fail "$b links no library"
    ldd "$exe" >"$T/ldd.$b" 2>&1
    while read -r soname; do
        file=$(sed -n "s|^[[:space:]]*$soname => \(/[^ ]*\) .*|\1|p" "$T/ldd.$b" | head -n 1)
        [ -n "$file" ] || file=$(library_file "$soname") || { fail "$b: $soname is not found here"; continue; }
        needs "$b links $soname" "$file"
    done <"$T/needed.$b"
done

# Libraries opened with dlopen.
grep -rl --include='*.cpp' --include='*.hpp' --include='*.c' 'dlopen(' \
    "$SRC/base" "$SRC/protocol" "$SRC/engine" "$SRC/ipc" "$SRC/daemon" "$SRC/ui" | grep -v '/tests/' >"$T/dlopen_files"
[ -s "$T/dlopen_files" ] || fail "no source calls dlopen: the tray library was expected"
xargs grep -ohE '"lib[A-Za-z0-9_+.-]+\.so\.[0-9][0-9.]*"' <"$T/dlopen_files" | tr -d '"' | sort -u >"$T/dlopened"
[ -s "$T/dlopened" ] || fail "no versioned library names beside the dlopen calls"
while read -r soname; do
    file=$(library_file "$soname") || { fail "dlopen'ed $soname is not installed here"; continue; }
    needs "dlopen $soname" "$file"
done <"$T/dlopened"

# Programs the desktop program starts by name from PATH.
grep -rhoE 'start_process\("[A-Za-z0-9_.-]+"|argv\[\] = \{"[A-Za-z0-9_.-]+"' "$SRC/ui" --include='*.cpp' \
    --exclude-dir=tests | sed 's/.*"\(.*\)"/\1/' | sort -u >"$T/programs"
grep -qxF xdg-open "$T/programs" || fail "xdg-open was expected among the programs started by name"
while read -r program; do
    file=$(command -v "$program") || { fail "$program is not installed here"; continue; }
    needs "starts $program" "$file"
done <"$T/programs"

# ImageMagick's coder modules for the formats the conversion hands to it
# (PNG, JPEG, GIF, WebP, TIFF, BMP, ICO, the PNM family, TGA, HDR, OpenEXR
# and DDS; farbfeld, QOI and AVIF are encoded without it).
magick=$(readelf -d "$T/root/usr/bin/quarrind" |
         sed -n 's/.*Shared library: \[libMagickCore-\([0-9]*\)\.\(Q[0-9A-Z]*\)\.so.*/\1 \2/p')
if [ -z "$magick" ]; then
    fail "quarrind does not link MagickCore"
else
    coders=$(ls -d /usr/lib/"$multiarch"/ImageMagick-"${magick% *}".*/modules-"${magick#* }"/coders 2>/dev/null | head -n 1)
    [ -n "$coders" ] || fail "no ImageMagick coder folder for ${magick% *} ${magick#* }"
    for coder in png jpeg gif webp tiff bmp icon pnm tga hdr exr dds; do
        [ -n "$coders" ] || break
        [ -f "$coders/$coder.so" ] || { fail "ImageMagick's $coder coder is not installed here"; continue; }
        needs "ImageMagick's $coder coder" "$coders/$coder.so"
    done
fi

[ "$errors" -eq 0 ] || exit 1
echo "OK: Depends covers what the programs load and start"
