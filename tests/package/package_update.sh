#!/bin/sh
# Self-update between two AppImages made by make-packages from this build:
# one of this version, installed, and one of the next, offered over HTTPS on
# loopback. Both hold the test build of the desktop program, which trusts
# the test's key and certificate authority; the run itself is the
# packaged_update scenario of the desktop program's end-to-end tests.
# Usage: package_update.sh BUILD_DIR QUARRIN QUARRIND VERSION NEXT_QUARRIN NEXT_QUARRIND NEXT_VERSION
set -u
BUILD=$1
V=$4
NV=$7
HERE=$(cd "$(dirname "$0")" && pwd)
for tool in minisign openssl unsquashfs mksquashfs; do
    command -v $tool >/dev/null || { echo "SKIP: $tool is missing"; exit 77; }
done
[ -n "${QUARRIN_UPDATE_KEY:-}" ] && [ -f "$QUARRIN_UPDATE_KEY" ] || { echo "FAIL: QUARRIN_UPDATE_KEY names no test key"; exit 1; }
T=$(mktemp -d /tmp/quarrin-update.XXXXXX)
trap 'rm -rf "$T"' EXIT
package() {
    mkdir -p "$T/$1-programs"
    ln -s "$(readlink -f "$2")" "$T/$1-programs/quarrin"
    ln -s "$(readlink -f "$3")" "$T/$1-programs/quarrind"
    QUARRIN_PACKAGE_PROGRAMS=$T/$1-programs sh "$HERE/../../packaging/make-packages" "$BUILD" "$T/$1" appimage >"$T/$1.log" 2>&1 ||
        { cat "$T/$1.log"; echo "FAIL: make-packages for version $4"; exit 1; }
    [ -f "$T/$1/Quarrin-$4-$(uname -m).AppImage" ] || { ls -l "$T/$1"; echo "FAIL: no AppImage of version $4"; exit 1; }
}
package installed "$2" "$3" "$V"
package later "$5" "$6" "$NV"
QUARRIN_UPDATE_VERSIONS="$V $NV" sh "$HERE/../ui/ui_e2e.sh" packaged_update \
    "$T/installed/Quarrin-$V-$(uname -m).AppImage" "$T/later/Quarrin-$NV-$(uname -m).AppImage"
