#!/bin/sh
# What the built packages hold: the Debian package's metadata and files, the
# AppImage's runtime and AppDir, the icons in every usual size and the icon
# files of the build.
# Usage: package_contents.sh PACKAGES_DIR ICONS_DIR VERSION
set -u
P=$(readlink -f "$1")
ICONS=$2
V=$3
for tool in dpkg-deb file unsquashfs desktop-file-validate appstreamcli; do
    command -v $tool >/dev/null || { echo "SKIP: $tool is missing"; exit 77; }
done
T=$(mktemp -d /tmp/quarrin-contents.XXXXXX)
trap 'rm -rf "$T"' EXIT
errors=0
fail() { echo "FAIL: $*"; errors=$((errors + 1)); }

arch=$(dpkg --print-architecture)
DV=$(sh "$(dirname "$0")/../../packaging/deb-version" "$V")
DEB=$P/quarrin_${DV}_${arch}.deb
[ -f "$DEB" ] || { echo "FAIL: $DEB is missing"; ls -l "$P"; exit 1; }

# Metadata.
for pair in "Package=quarrin" "Version=$DV" "Architecture=$arch" "Section=utils"; do
    got=$(dpkg-deb -f "$DEB" "${pair%%=*}")
    [ "$got" = "${pair#*=}" ] || fail "${pair%%=*} is '$got', expected '${pair#*=}'"
done
# The release it was built on is part of the version.
case "$DV" in "$V"+deb[0-9]*) ;; *) grep -q '^ID=debian' /etc/os-release && fail "Version $DV does not name the Debian release" ;; esac
depends=$(dpkg-deb -f "$DEB" Depends)
# Computed from the programs: the libraries they link, with versions.
for lib in libc6 libgtk-3-0 libwebkit2gtk-4.1-0 libsqlite3-0 procps; do
    # Debian 13 renamed some libraries for 64-bit time (libgtk-3-0t64).
    echo "$depends" | tr ',' '\n' | grep -q "^ *$lib\(t64\)\?\( \|$\)" || fail "Depends lacks $lib: $depends"
done
echo "$depends" | grep -q "libc6 (>= " || fail "Depends names libc6 without a version: $depends"
# Installed-Size as dpkg counts it (each file's KiB rounded up, one for any
# other entry), whatever file system the package was made on.
installed=$(dpkg-deb -f "$DEB" Installed-Size)
counted=$(dpkg-deb -c "$DEB" | awk '$6 != "./" { n += (substr($1, 1, 1) == "-") ? int(($3 + 1023) / 1024) : 1 } END { print n + 0 }')
[ "$installed" = "$counted" ] || fail "Installed-Size is $installed, the files make $counted"
[ -n "$(dpkg-deb -f "$DEB" Description)" ] || fail "no Description"

# Files: both programs, the desktop entry, the icons, the metainfo; nothing
# outside /usr, everything owned by root.
dpkg-deb -c "$DEB" >"$T/list"
for f in ./usr/bin/quarrin ./usr/bin/quarrind ./usr/share/applications/app.quarrin.desktop \
         ./usr/share/metainfo/app.quarrin.Quarrin.metainfo.xml \
         ./usr/share/icons/hicolor/32x32/apps/app.quarrin.png ./usr/share/icons/hicolor/128x128/apps/app.quarrin.png \
         ./usr/share/icons/hicolor/128x128@2/apps/app.quarrin.png ./usr/share/icons/hicolor/256x256/apps/app.quarrin.png; do
    grep -q " $f\$" "$T/list" || fail "the package lacks $f"
done
outside=$(awk '{ print $6 }' "$T/list" | grep -v '^\./$' | grep -v '^\./usr/')
[ -z "$outside" ] || fail "files outside /usr: $outside"
awk '$2 != "root/root" { print }' "$T/list" | grep . && fail "files not owned by root"
grep -q '^-rwxr-xr-x .* \./usr/bin/quarrind$' "$T/list" || fail "quarrind is not an executable file"

dpkg-deb -x "$DEB" "$T/root"
zcat "$T/root/usr/share/doc/quarrin/changelog.gz" | head -n 1 | grep -qF "quarrin ($DV) " ||
    fail "the changelog's entry is not version $DV: $(zcat "$T/root/usr/share/doc/quarrin/changelog.gz" | head -n 1)"
desktop-file-validate "$T/root/usr/share/applications/app.quarrin.desktop" || fail "desktop entry does not validate"
appstreamcli validate --no-net --no-color "$T/root/usr/share/metainfo/app.quarrin.Quarrin.metainfo.xml" >"$T/as" 2>&1 ||
    { cat "$T/as"; fail "metainfo does not validate"; }
grep -q "<release version=\"$V\"" "$T/root/usr/share/metainfo/app.quarrin.Quarrin.metainfo.xml" || fail "metainfo names another release"
grep -q '^Exec=quarrin$' "$T/root/usr/share/applications/app.quarrin.desktop" || fail "desktop entry does not start quarrin"
# Once the package is removed, the menu leaves the entry out.
grep -q '^TryExec=quarrin$' "$T/root/usr/share/applications/app.quarrin.desktop" || fail "desktop entry has no TryExec"
for b in quarrin quarrind; do
    file -L "$T/root/usr/bin/$b" | grep -q ', stripped' || fail "$b is not stripped: $(file "$T/root/usr/bin/$b")"
done
# apt accepts it: every dependency can be met here.
if command -v apt-get >/dev/null; then
    apt-get -s -o Debug::NoLocking=1 install "$DEB" >"$T/apt" 2>&1 || { cat "$T/apt"; fail "apt-get cannot install the package"; }
fi

# The five icon files of the build.
for pair in "32x32.png=32 x 32" "128x128.png=128 x 128" "128x128@2x.png=256 x 256"; do
    file "$ICONS/${pair%%=*}" | grep -q "PNG image data, ${pair#*=}, 8-bit/color RGBA" || fail "icon ${pair%%=*}: $(file "$ICONS/${pair%%=*}")"
done
file "$ICONS/icon.icns" | grep -q "Mac OS X icon" || fail "icon.icns: $(file "$ICONS/icon.icns")"
file "$ICONS/icon.ico" | grep -q "MS Windows icon resource" || fail "icon.ico: $(file "$ICONS/icon.ico")"
cmp -s "$ICONS/128x128.png" "$T/root/usr/share/icons/hicolor/128x128/apps/app.quarrin.png" || fail "the package's icon is not the build's"

# The icon at every size a desktop's hicolor theme usually holds, and the
# scalable one; the same in the AppImage.
SIZES="16 22 24 32 48 64 128 256 512"
icons_at() {
    for n in $SIZES; do
        icon=$1/usr/share/icons/hicolor/${n}x$n/apps/app.quarrin.png
        file "$icon" | grep -q "PNG image data, $n x $n, 8-bit/color RGBA" || fail "$2: the $n by $n icon: $(file "$icon")"
    done
    svg=$1/usr/share/icons/hicolor/scalable/apps/app.quarrin.svg
    grep -q '<svg ' "$svg" 2>/dev/null || fail "$2: no scalable icon ($svg)"
}
icons_at "$T/root" "the Debian package"
grep -q '^StartupWMClass=Quarrin$' "$T/root/usr/share/applications/app.quarrin.desktop" ||
    fail "the desktop entry names no StartupWMClass of Quarrin"

# The AppImage: a static runtime followed by the AppDir's squashfs image.
A=$(ls "$P"/Quarrin-"$V"-*.AppImage 2>/dev/null | head -n 1)
if [ -z "$A" ]; then
    fail "no Quarrin-$V-*.AppImage"
else
    [ -x "$A" ] || fail "$A is not executable"
    file "$A" | grep -q "ELF 64-bit.*statically linked" || fail "the runtime is not a static program: $(file "$A")"
    off=$("$A" --appimage-offset)
    case "$off" in '' | *[!0-9]*) fail "no image offset: '$off'"; off=0 ;; esac
    unsquashfs -o "$off" -lls "$A" >"$T/image" 2>&1 || { cat "$T/image"; fail "unsquashfs cannot read the image"; }
    grep -q ' squashfs-root/AppRun -> usr/bin/quarrin$' "$T/image" || fail "AppRun is not the program"
    for f in app.quarrin.desktop app.quarrin.png .DirIcon usr/bin/quarrin usr/bin/quarrind; do
        grep -q " squashfs-root/$f\( \|$\)" "$T/image" || fail "the AppImage lacks $f"
    done
    # Marked as a type-2 AppImage.
    [ "$(dd if="$A" bs=1 skip=8 count=3 status=none | od -An -c | tr -d ' ')" = 'AI002' ] ||
        fail "the AppImage lacks its type-2 mark"
    # The libraries a desktop lacks travel inside, with ImageMagick's coders;
    # the desktop's own (C library, GTK, WebKitGTK) do not.
    for f in usr/lib/ImageMagick/coders/png.so usr/share/file/magic.mgc; do
        grep -q " squashfs-root/$f\( \|$\)" "$T/image" || fail "the AppImage lacks $f"
    done
    for lib in libfmt.so libspdlog.so libMagickCore libicuuc.so; do
        grep -q " squashfs-root/usr/lib/$lib" "$T/image" || fail "the AppImage does not carry $lib"
    done
    for lib in libc.so libstdc++.so libgtk-3.so libwebkit2gtk-4.1.so libglib-2.0.so; do
        grep -q " squashfs-root/usr/lib/$lib" "$T/image" && fail "the AppImage carries the system's $lib"
    done
    unsquashfs -q -n -o "$off" -d "$T/appdir" "$A" usr/share/icons app.quarrin.desktop >/dev/null 2>&1 || fail "cannot unpack the AppImage's icons"
    grep -q '^TryExec=' "$T/appdir/app.quarrin.desktop" && fail "the AppImage's desktop entry names a TryExec (it lies anywhere)"
    icons_at "$T/appdir" "the AppImage"
fi

[ "$errors" -eq 0 ] || exit 1
echo "OK: package contents"
