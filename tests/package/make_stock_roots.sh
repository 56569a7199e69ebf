#!/bin/sh
# Makes the stock desktop roots that stock_desktop.sh starts the AppImage in:
# Debian 12 and Debian 13 as a desktop without anything of ours, that is the
# base system with the toolkit, the web view and the notification library a
# GNOME desktop brings (and Xvfb and a session bus to start in). Nothing of
# ImageMagick, fmt, spdlog, exiv2 and the like. It downloads from Debian's
# archive, so the tests never do; a root already made is kept.
# Usage: make_stock_roots.sh [DIR]   (default: /var/cache/quarrin-roots)
set -eu
DIR=${1:-/var/cache/quarrin-roots}
MIRROR=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
command -v mmdebstrap >/dev/null || { echo "make_stock_roots: mmdebstrap is missing (apt install mmdebstrap)" >&2; exit 1; }
mkdir -p "$DIR"
for release in bookworm trixie; do
    tar=$DIR/$release-desktop.tar
    [ -f "$tar" ] && { echo "$tar is there"; continue; }
    case $release in
        bookworm) gtk=libgtk-3-0 ;;
        *) gtk=libgtk-3-0t64 ;;
    esac
    start=$(date +%s)
    mmdebstrap --variant=minbase --include="$gtk,libwebkit2gtk-4.1-0,libnotify4,xvfb,xauth,dbus,ca-certificates" \
        "$release" "$tar.part" "deb $MIRROR $release main"
    mv "$tar.part" "$tar"
    echo "$tar made in $(( $(date +%s) - start )) s"
done
