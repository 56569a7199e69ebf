#!/bin/sh
# End-to-end run of the desktop program with a real quarrind, a private
# session bus and a private X server, inside its own network namespace with
# its own HOME and XDG folders.
# Usage: ui_e2e.sh SCENARIO QUARRIN QUARRIND
# (replaced_on_disk, replaced_old_window: also QUARRIN_NEXT_PROGRAMS="NEXT_QUARRIN NEXT_QUARRIND" and
# QUARRIN_UPDATE_VERSIONS="VERSION NEXT_VERSION")
# (packaged_update: ui_e2e.sh packaged_update INSTALLED.AppImage LATER.AppImage)
set -u
S=$1
Q=$(readlink -f "$2")
D=$(readlink -f "$3")
HERE=$(cd "$(dirname "$0")" && pwd)
for tool in unshare Xvfb xauth mcookie dbus-run-session xwininfo xprop gdbus; do
    command -v $tool >/dev/null || { echo "SKIP: $tool is missing"; exit 77; }
done
/usr/bin/python3 -c 'import gi; gi.require_version("Gio", "2.0")' 2>/dev/null || { echo "SKIP: python3-gi is missing"; exit 77; }
case "$S" in
    webdriver | update | packaged_update | confirm | rules_keys | engine_missing | broken_settings | opener_fails | engine_state | keyboard_run | engine_frozen | engine_frozen_start | engine_stuck_unbound | first_start | undo_blocked | preview_hold | deep_script | preview_reload)
        command -v WebKitWebDriver >/dev/null || { echo "SKIP: WebKitWebDriver is missing"; exit 77; } ;;
esac
# AppImages made by make-packages mount their image with FUSE, which needs a
# mount namespace of their own.
NS=-rn
[ "$S" = packaged_update ] && NS=-rmn
unshare $NS true 2>/dev/null || { echo "SKIP: unshare $NS is not permitted here"; exit 77; }
T=$(mktemp -d /tmp/quarrin-ui.XXXXXX)
QUARRIN_TEST_LIB="$HERE/../lib.sh" . "$HERE/../lib.sh"
trap 'stop_leftovers; rm -rf "$T" 2>/dev/null || { sleep 1; rm -rf "$T"; }' EXIT
trap 'exit 143' TERM
mkdir -p "$T/home" "$T/data" "$T/config" "$T/cache" "$T/run"
chmod 700 "$T/run"
# The scenarios run side by side: each searches for a free display from a
# number of its own, so they seldom meet on one.
case "$S" in
    window) N=110 ;;
    hidden_notify) N=130 ;;
    tray) N=150 ;;
    tray_late_bus) N=510 ;;
    update) N=190 ;;
    packaged_update) N=270 ;;
    resize) N=210 ;;
    confirm) N=290 ;;
    rules_keys) N=310 ;;
    engine_missing) N=330 ;;
    broken_settings) N=350 ;;
    opener_fails) N=370 ;;
    engine_state) N=390 ;;
    keyboard_run) N=410 ;;
    engine_frozen) N=430 ;;
    engine_frozen_start) N=470 ;;
    engine_stuck_unbound) N=490 ;;
    first_start) N=450 ;;
    undo_blocked) N=530 ;;
    preview_hold) N=590 ;;
    deep_script) N=610 ;;
    preview_reload) N=630 ;;
    replaced_on_disk) N=550 ;;
    replaced_old_window) N=570 ;;
    *) N=170 ;;
esac
export T Q D S HERE N
# Room for a window of 1366x768 with its frame.
case "$S" in
    engine_missing | broken_settings | opener_fails | engine_state | keyboard_run | engine_frozen | engine_frozen_start | engine_stuck_unbound | first_start | undo_blocked | preview_hold | deep_script | preview_reload) export PRIVATE_X_SCREEN=1600x900x24 ;;
esac
unshare $NS sh -c '
# WebDriver talks over loopback, which starts down in a new namespace.
ip link set lo up 2>/dev/null
export HOME="$T/home" XDG_DATA_HOME="$T/data" XDG_CONFIG_HOME="$T/config" XDG_CACHE_HOME="$T/cache"
export XDG_RUNTIME_DIR="$T/run" NO_COLOR=1 NO_AT_BRIDGE=1 GTK_A11Y=none QUARRIN_ONLINE_PROBE=127.0.0.1:9
unset APPIMAGE APPDIR ARGV0 APPIMAGE_EXTRACT_AND_RUN http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
exec dbus-run-session -- sh "$HERE/../private_x.sh" "$T" "$N" \
    /usr/bin/python3 "$HERE/scenarios.py" "$S" "$Q" "$D" "$T"
'
