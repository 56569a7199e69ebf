#!/bin/sh
# Inside a stock desktop root (see stock_desktop.sh), as its root user.
# Usage: check.sh VERSION RELEASE
set -u
V=$1
REL=$2
A=/opt/Quarrin.AppImage
errors=0
fail() { echo "FAIL: $REL: $*"; errors=$((errors + 1)); }
export HOME=/tmp/home XDG_RUNTIME_DIR=/tmp/run TMPDIR=/tmp/tmp XDG_CONFIG_HOME=/tmp/home/.config
export XDG_DATA_HOME=/tmp/home/.local/share NO_AT_BRIDGE=1 GTK_A11Y=none NO_COLOR=1
export QUARRIN_ONLINE_PROBE=127.0.0.1:9 PATH=/tmp/bin:/usr/sbin:/usr/bin:/sbin:/bin
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS APPIMAGE APPDIR
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$TMPDIR" /tmp/bin
chmod 700 "$XDG_RUNTIME_DIR"

# running NAME: how many processes run the program file NAME (no procps here).
running() {
    n=0
    for p in /proc/[0-9]*; do
        case "$(readlink "$p/exe" 2>/dev/null)" in */usr/bin/$1) n=$((n + 1)) ;; esac
    done
    echo $n
}

# Every program and library inside finds what it needs, here.
cd /tmp
"$A" --appimage-extract >/dev/null 2>&1 || fail "--appimage-extract"
for f in squashfs-root/usr/bin/quarrin squashfs-root/usr/bin/quarrind $(find squashfs-root/usr/lib -name '*.so*' -type f); do
    ldd "$f" 2>&1 | grep 'not found' | sed "s|^|$f: |" >>/tmp/missing
done
[ -s /tmp/missing ] && fail "libraries not found: $(sort -u /tmp/missing | head -n 20)"
out=$(squashfs-root/usr/bin/quarrind --version 2>&1)
case "$out" in *"$V"*) ;; *) fail "quarrind --version says: $out" ;; esac
rm -rf squashfs-root

# The desktop program starts (no FUSE here: the runtime unpacks), and
# starts quarrind from beside itself.
xvfb-run -a -s "-nolisten tcp" dbus-run-session -- "$A" >/tmp/app.log 2>&1 &
waited=0
until [ "$(running quarrind)" -ge 1 ] && [ "$(running quarrin)" -ge 1 ]; do
    if [ $waited -ge 1200 ] || ! kill -0 $! 2>/dev/null; then
        fail "the desktop program did not start quarrind: $(cat /tmp/app.log)"
        break
    fi
    waited=$((waited + 1))
    sleep 0.1
done
grep -q 'error while loading\|cannot start' /tmp/app.log && fail "the start said: $(cat /tmp/app.log)"

# Without the web view's library: status 127, and the user is told which
# library is missing and which package brings it, by the desktop's dialog
# tool (here a stand-in zenity) and on standard error.
for p in /proc/[0-9]*; do
    case "$(readlink "$p/exe" 2>/dev/null)" in */usr/bin/quarrin | */usr/bin/quarrind) kill -9 "${p#/proc/}" ;; esac
done
rm -f /usr/lib/*/libwebkit2gtk-4.1.so.0*
printf '#!/bin/sh\nprintf "%%s\\n" "$@" >/tmp/zenity.said\n' >/tmp/bin/zenity
chmod 755 /tmp/bin/zenity
DISPLAY=:77 "$A" >/tmp/broken.out 2>/tmp/broken.err
status=$?
[ $status -eq 127 ] || fail "without the web view: status $status, expected 127"
grep -q 'Quarrin cannot start: this system lacks .*libwebkit2gtk-4.1.so.0' /tmp/broken.err ||
    fail "standard error does not name the missing library: $(cat /tmp/broken.err)"
grep -q 'libwebkit2gtk-4.1.so.0' /tmp/zenity.said 2>/dev/null ||
    fail "no dialog named the missing library: $(cat /tmp/zenity.said 2>/dev/null)"
grep -q 'sudo apt install libwebkit2gtk-4.1-0$' /tmp/zenity.said 2>/dev/null ||
    fail "the dialog does not name the package to install: $(cat /tmp/zenity.said 2>/dev/null)"
# Where only xmessage shows it (it shows each line as it is, cut at the
# window's edge): lines short enough to read whole, and the package named.
mkdir -p /tmp/xbin
printf '#!/bin/sh\nfor a; do last=$a; done\nprintf "%%s\\n" "$last" >/tmp/xmessage.said\n' >/tmp/xbin/xmessage
chmod 755 /tmp/xbin/xmessage
PATH=/tmp/xbin DISPLAY=:77 "$A" >/dev/null 2>&1
grep -q 'sudo apt install libwebkit2gtk-4.1-0' /tmp/xmessage.said 2>/dev/null ||
    fail "xmessage was not shown the package to install: $(cat /tmp/xmessage.said 2>/dev/null)"
long=$(awk 'length > 72' /tmp/xmessage.said 2>/dev/null)
[ -z "$long" ] || fail "xmessage was shown lines too long to read whole: $long"

[ "$errors" -eq 0 ] || exit 1
echo "OK: $REL: the AppImage starts on a stock desktop"
