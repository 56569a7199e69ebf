#!/bin/sh
# End-to-end start of the built packages: the Debian package unpacked into a
# throwaway root, and the AppImage mounted with FUSE or unpacked into a
# private folder. Each runs under a private session bus and X server, in its
# own network namespace (and, for the FUSE mount, its own mount namespace),
# with its own HOME and XDG folders. A rule's program records its
# environment, which must be the one Quarrin was started with. The Debian
# package is then unpacked again as a package of the same version with
# another suffix, over the running engine's program.
# Usage: package_e2e.sh MODE PACKAGES_DIR VERSION
#   MODE: deb | appimage_fuse | appimage_extract
set -u
DEB=
MODE=$1
P=$(readlink -f "$2")
V=$3
HERE=$(cd "$(dirname "$0")" && pwd)
for tool in unshare Xvfb xauth mcookie dbus-run-session xwininfo xprop dpkg-deb; do
    command -v $tool >/dev/null || { echo "SKIP: $tool is missing"; exit 77; }
done
case "$MODE" in
    appimage_fuse) NS=-rmn N=230 ;;
    appimage_extract) NS=-rmn N=250 ;;
    deb) NS=-rn N=350 ;;
    *) echo "unknown mode $MODE"; exit 2 ;;
esac
unshare $NS true 2>/dev/null || { echo "SKIP: unshare $NS is not permitted here"; exit 77; }
T=$(mktemp -d /tmp/quarrin-package.XXXXXX)
QUARRIN_TEST_LIB="$HERE/../lib.sh" . "$HERE/../lib.sh"
trap 'stop_leftovers; rm -rf "$T" 2>/dev/null || { sleep 1; rm -rf "$T"; }' EXIT
trap 'exit 143' TERM
mkdir -p "$T/home" "$T/data" "$T/config" "$T/cache" "$T/run" "$T/tmp"
chmod 700 "$T/run"
case "$MODE" in
    deb)
        DEB=$(ls "$P"/quarrin_"$(sh "$HERE/../../packaging/deb-version" "$V")"_*.deb 2>/dev/null | head -n 1)
        [ -n "$DEB" ] || { echo "FAIL: no quarrin_${V}_*.deb in $P"; exit 1; }
        dpkg-deb -x "$DEB" "$T/root" || { echo "FAIL: dpkg-deb -x $DEB"; exit 1; }
        PROG=$T/root/usr/bin/quarrin
        ;;
    *)
        PROG=$(ls "$P"/Quarrin-"$V"-*.AppImage 2>/dev/null | head -n 1)
        [ -n "$PROG" ] || { echo "FAIL: no Quarrin-$V-*.AppImage in $P"; exit 1; }
        ;;
esac
export T MODE PROG V HERE N DEB
unshare $NS sh -c '
export HOME="$T/home" XDG_DATA_HOME="$T/data" XDG_CONFIG_HOME="$T/config" XDG_CACHE_HOME="$T/cache"
export XDG_RUNTIME_DIR="$T/run" TMPDIR="$T/tmp" NO_COLOR=1 NO_AT_BRIDGE=1 GTK_A11Y=none QUARRIN_ONLINE_PROBE=127.0.0.1:9
unset APPIMAGE APPDIR ARGV0 APPIMAGE_EXTRACT_AND_RUN http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
# The AppImage carries ImageMagick and libmagic with their data: the system
# data of both is hidden, so that only what the image holds can serve them.
if [ "$MODE" != deb ]; then
    for d in /usr/lib/*/ImageMagick-* /etc/ImageMagick-* /usr/share/ImageMagick-* /usr/lib/file /usr/share/file; do
        [ -d "$d" ] || continue
        mount -t tmpfs -o size=1m,mode=755 none "$d" || { echo "FAIL: cannot hide $d"; exit 1; }
    done
fi
exec dbus-run-session -- sh "$HERE/../private_x.sh" "$T" "$N" \
    /usr/bin/python3 "$HERE/package_e2e.py" "$MODE" "$PROG" "$V" "$T"
'
