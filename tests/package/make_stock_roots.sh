#!/bin/sh
# Makes the stock desktop roots that stock_desktop.sh starts the AppImage in:
# Debian 12 and Debian 13 as their GNOME desktop installs them, that is the
# base system with what task-gnome-desktop depends on (its recommends left
# out), plus Xvfb and xauth to start a display in. Nothing of ours: no
# ImageMagick, fmt, spdlog, exiv2 and the like unless the desktop brings it.
# It downloads from Debian's archive, so the tests never do; a root already
# made is kept (remove the .tar files to make them again).
# Usage: make_stock_roots.sh [DIR]   (default: /var/cache/quarrin-roots)
set -eu
DIR=${1:-/var/cache/quarrin-roots}
MIRROR=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
command -v mmdebstrap >/dev/null || { echo "make_stock_roots: mmdebstrap is missing (apt install mmdebstrap)" >&2; exit 1; }
mkdir -p "$DIR"
for release in bookworm trixie; do
    tar=$DIR/$release-desktop.tar
    [ -f "$tar" ] && { echo "$tar is there"; continue; }
    start=$(date +%s)
    mmdebstrap --variant=minbase --format=tar --include="task-gnome-desktop,xvfb,xauth,ca-certificates" \
        "$release" "$tar.part" "deb $MIRROR $release main"
    mv "$tar.part" "$tar"
    echo "$tar made in $(( $(date +%s) - start )) s"
done
