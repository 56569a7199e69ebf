#!/bin/sh
# The Debian package's Depends against what its programs load and start:
#   - every library the programs link (readelf's NEEDED), by the package that
#     holds it here;
#   - every library the sources open with dlopen (the "lib*.so.N" names in
#     the files that call dlopen);
#   - every program the desktop program starts by name (xdg-open);
#   - ImageMagick's coder modules for the image formats the conversion
#     hands to it, which MagickCore loads at run time;
#   - libheif's AVIF encoder, a plugin it loads on Debian 13.
# Each must be held by a package that Depends names (by its name or one it
# provides); a coder may also come with a package that those depend on.
# Usage: package_depends.sh PACKAGES_DIR SOURCE_DIR VERSION
set -u
P=$(readlink -f "$1")
SRC=$(readlink -f "$2")
V=$3
for tool in dpkg-deb dpkg-query dpkg-architecture readelf ldd comm; do
    command -v $tool >/dev/null || { echo "SKIP: $tool is missing"; exit 77; }
done
T=$(mktemp -d /tmp/quarrin-depends.XXXXXX)
trap 'rm -rf "$T"' EXIT
errors=0
fail() { echo "FAIL: $*"; errors=$((errors + 1)); }

arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
DEB=$P/quarrin_$(sh "$(dirname "$0")/../../packaging/deb-version" "$V")_${arch}.deb
[ -f "$DEB" ] || { echo "FAIL: $DEB is missing"; exit 1; }
dpkg-deb -x "$DEB" "$T/root"
# The package names in Depends, one a line, versions and alternatives apart.
dpkg-deb -f "$DEB" Depends | tr ',|' '\n\n' | sed 's/(.*//; s/^ *//; s/ *$//' | grep . | sort -u >"$T/depends"

# names_of PACKAGE: the package's name and the names it provides.
names_of() {
    echo "$1"
    dpkg-query -W -f='${Provides}\n' "$1" 2>/dev/null | tr ',' '\n' | sed 's/(.*//; s/^ *//; s/ *$//' | grep .
}
# needs WHAT FILE [LIST]: the package that holds FILE must be in LIST (by
# default Depends itself), by its name or a name it provides. Noted here and
# checked at the end, with one look-up in dpkg's file lists for all files.
: >"$T/wanted"
needs() {
    printf '%s\t%s\t%s\n' "$1" "$2" "${3:-$T/depends}" >>"$T/wanted"
}
check_needs() {
    cut -f 2 "$T/wanted" | while read -r f; do echo "$f"; readlink -f "$f"; done | sort -u >"$T/files"
    # "pkg:arch: /path", or "pkg1, pkg2: /path" for a shared file.
    xargs dpkg-query -S <"$T/files" 2>/dev/null |
        sed -n 's/^\([^:, ]*\)[^ ]*.*: \(\/.*\)$/\2\t\1/p' >"$T/owners"
    while IFS="$(printf '\t')" read -r what file list; do
        p=$(awk -F '\t' -v a="$file" -v b="$(readlink -f "$file")" '$1 == a || $1 == b { print $2; exit }' "$T/owners")
        if [ -z "$p" ]; then
            fail "$what: no package here holds $file"
        elif ! names_of "$p" | grep -qxF -f - "$list"; then
            fail "$what comes from $p, which Depends lacks: $(dpkg-deb -f "$DEB" Depends)"
        else
            echo "ok: $what ($p)"
        fi
    done <"$T/wanted"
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

# What installing Depends brings: its packages and, through the installed
# packages' own Depends, theirs.
cp "$T/depends" "$T/closure"
cp "$T/depends" "$T/new"
while [ -s "$T/new" ]; do
    xargs dpkg-query -W -f='${Depends}, ${Pre-Depends}\n' <"$T/new" 2>/dev/null | tr ',|' '\n\n' | sed 's/(.*//; s/:any//; s/^ *//; s/ *$//' | grep . | sort -u >"$T/next"
    sort -u "$T/closure" -o "$T/closure"
    comm -23 "$T/next" "$T/closure" >"$T/new"
    cat "$T/new" >>"$T/closure"
done

# ImageMagick's coder modules for the formats the conversion hands to it
# (PNG, JPEG, GIF, WebP, TIFF, BMP, ICO, the PNM family, TGA, HDR, OpenEXR
# and DDS; farbfeld, QOI and AVIF are encoded without it).
magick=$(readelf -d "$T/root/usr/bin/quarrind" |
         sed -n 's/.*Shared library: \[libMagick[+A-Za-z]*-\([0-9]*\)\.\(Q[0-9A-Z]*\)\.so.*/\1 \2/p' | head -n 1)
if [ -z "$magick" ]; then
    fail "quarrind does not link ImageMagick"
else
    coders=$(ls -d /usr/lib/"$multiarch"/ImageMagick-"${magick% *}".*/modules-"${magick#* }"/coders 2>/dev/null | head -n 1)
    [ -n "$coders" ] || fail "no ImageMagick coder folder for ${magick% *} ${magick#* }"
    for coder in png jpeg gif webp tiff bmp icon pnm tga hdr exr dds; do
        [ -n "$coders" ] || break
        [ -f "$coders/$coder.so" ] || { fail "ImageMagick's $coder coder is not installed here"; continue; }
        needs "ImageMagick's $coder coder" "$coders/$coder.so" "$T/closure"
    done
fi

# libheif's AVIF encoder, which converting to AVIF needs: built into the
# libheif quarrind links (it links libaom: Debian 12), or a plugin libheif
# loads from its plugin folder and only recommends (Debian 13), which Depends
# or what it brings must hold.
heif=$(sed -n 's|^[[:space:]]*libheif\.so\.[0-9]* => \(/[^ ]*\) .*|\1|p' "$T/ldd.quarrind" | head -n 1)
if [ -z "$heif" ]; then
    fail "quarrind does not link libheif"
elif aom=$(ldd "$heif" | sed -n 's|^[[:space:]]*libaom\.so\.[0-9]* => \(/[^ ]*\) .*|\1|p' | head -n 1) && [ -n "$aom" ]; then
    needs "libheif's built-in AVIF encoder ($(basename "$aom"))" "$aom" "$T/closure"
else
    plugins=$(pkg-config --variable=libheif_plugin_directory libheif 2>/dev/null)
    [ -n "$plugins" ] || plugins=$(dirname "$heif")/libheif/plugins
    if [ -f "$plugins/libheif-aomenc.so" ]; then
        needs "libheif's AVIF encoder plugin" "$plugins/libheif-aomenc.so" "$T/closure"
    else
        fail "libheif here has no AVIF encoder: neither built in nor $plugins/libheif-aomenc.so (./scripts/setup installs it)"
    fi
fi

check_needs
[ "$errors" -eq 0 ] || exit 1
echo "OK: Depends covers what the programs load and start"
