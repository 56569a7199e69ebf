#!/bin/sh
# The AppImage on stock desktops of Debian 12 and 13 (roots made by
# make_stock_roots.sh, which lack every library of ours): everything inside
# finds its libraries, quarrind answers, and the desktop program starts and
# starts quarrind; with the web view's library gone, the user is told what is
# missing, in a dialog and on standard error. Runs in a user, mount, PID and
# network namespace of its own; skipped where the roots are not made.
# Usage: stock_desktop.sh PACKAGES_DIR VERSION
set -u
P=$(readlink -f "$1")
V=$2
ROOTS=${QUARRIN_STOCK_ROOTS:-/var/cache/quarrin-roots}
HERE=$(cd "$(dirname "$0")" && pwd)
A=$(ls "$P"/Quarrin-"$V"-*.AppImage 2>/dev/null | head -n 1)
[ -n "$A" ] || { echo "FAIL: no Quarrin-$V-*.AppImage in $P"; exit 1; }
unshare -rmnpf --mount-proc true 2>/dev/null || { echo "SKIP: unshare -rmnpf is not permitted here"; exit 77; }
T=$(mktemp -d /tmp/quarrin-stock.XXXXXX)
trap 'rm -rf "$T"' EXIT
errors=0
ran=0
for release in bookworm trixie; do
    tar=$ROOTS/$release-desktop.tar
    if [ ! -f "$tar" ]; then
        echo "note: no $tar (tests/package/make_stock_roots.sh makes it): $release left out"
        continue
    fi
    R=$T/$release
    mkdir -p "$R"
    # Device nodes cannot be made in a user namespace; /dev is bound in.
    unshare -r tar -xf "$tar" -C "$R" --no-same-owner --exclude='./dev/*' 2>"$T/tar.err" ||
        { cat "$T/tar.err"; echo "FAIL: cannot unpack $tar"; errors=$((errors + 1)); continue; }
    mkdir -p "$R/opt"
    cp "$A" "$R/opt/Quarrin.AppImage"
    cp "$HERE/stock_desktop_inside.sh" "$R/opt/check.sh"
    start=$(date +%s)
    unshare -rmnpf --mount-proc sh -c '
        R=$1
        mount --rbind /dev "$R/dev" && mount -t proc proc "$R/proc" || exit 1
        exec chroot "$R" /bin/sh /opt/check.sh "$2" "$3"' sh "$R" "$V" "$release"
    status=$?
    echo "$release: $(( $(date +%s) - start )) s"
    [ $status -eq 0 ] || errors=$((errors + 1))
    ran=$((ran + 1))
    rm -rf "$R"
done
[ "$errors" -eq 0 ] || exit 1
[ "$ran" -gt 0 ] || { echo "SKIP: no stock root to start the AppImage in"; exit 77; }
echo "OK: the AppImage starts on stock desktops ($ran)"
