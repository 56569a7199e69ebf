#!/bin/sh
# The Debian package installed on this machine by apt, as a user would, then
# removed and purged: the installed files, the versions, the engine's login
# entry of the installed program, and nothing left behind; before that,
# installed over each earlier version's package, which apt must call an
# upgrade. It changes the
# machine, so it runs only as root and only when asked (CI=true or
# QUARRIN_TEST_SYSTEM_INSTALL=1), and puts everything back even when it fails.
# Usage: system_install.sh PACKAGES_DIR VERSION
set -u
P=$(readlink -f "$1")
V=$2
HERE=$(cd "$(dirname "$0")" && pwd)
[ "$(id -u)" = 0 ] || { echo "SKIP: installing a package needs root"; exit 77; }
[ "${CI:-}" = true ] || [ "${QUARRIN_TEST_SYSTEM_INSTALL:-}" = 1 ] ||
    { echo "SKIP: installs into this system; set QUARRIN_TEST_SYSTEM_INSTALL=1 (or CI=true) to run it"; exit 77; }
for tool in apt-get dpkg dpkg-deb dpkg-query unshare python3; do
    command -v $tool >/dev/null || { echo "SKIP: $tool is missing"; exit 77; }
done
arch=$(dpkg --print-architecture)
DEB=$P/quarrin_$(sh "$(dirname "$0")/../../packaging/deb-version" "$V")_${arch}.deb
[ -f "$DEB" ] || { echo "FAIL: $DEB is missing"; exit 1; }
# A quarrin package of the user's own is never touched.
if dpkg-query -W -f '${db:Status-Status}' quarrin 2>/dev/null | grep -qv '^not-installed$'; then
    echo "FAIL: a quarrin package is already on this machine ($(dpkg-query -W -f '${Version} ${db:Status-Abbrev}' quarrin)); refusing to install over it"
    exit 1
fi

T=$(mktemp -d /tmp/quarrin-system.XXXXXX)
export DEBIAN_FRONTEND=noninteractive
APT="apt-get -y -q -o Dpkg::Lock::Timeout=300 -o Dpkg::Use-Pty=0"
installed_packages() { dpkg-query -W -f '${db:Status-Status} ${binary:Package}\n' | awk '$1 == "installed" { print $2 }' | sort; }
installed_packages >"$T/before"
# Whatever happens, the machine ends as it was: no quarrin, and nothing apt
# brought in for it.
restore() {
    if dpkg-query -W -f '${db:Status-Status}' quarrin 2>/dev/null | grep -qv '^not-installed$'; then
        $APT purge quarrin >>"$T/restore.log" 2>&1 || dpkg --purge quarrin >>"$T/restore.log" 2>&1
    fi
    installed_packages >"$T/after-restore"
    added=$(comm -13 "$T/before" "$T/after-restore")
    if [ -n "$added" ]; then
        echo "removing what the install brought in: $added"
        # shellcheck disable=SC2086
        $APT purge $added >>"$T/restore.log" 2>&1 || echo "WARNING: could not remove $added (see $T/restore.log)"
    fi
}
trap 'restore; rm -rf "$T"' EXIT
trap 'exit 1' INT TERM HUP

errors=0
fail() { echo "FAIL: $*"; errors=$((errors + 1)); }

# Over each version a Quarrin package carried before (a stand-in package of
# that version, holding nothing), apt installs this one as an upgrade: no
# question, no downgrade, so -y alone does it.
released=$(sed -e 's/#.*//' -e 's/[[:space:]]//g' "$HERE/../../packaging/released-versions" | grep .)
for r in $released; do
    mkdir -p "$T/earlier-$r/DEBIAN"
    printf 'Package: quarrin\nVersion: %s\nArchitecture: %s\nMaintainer: Test <test@example.invalid>\nDescription: an earlier Quarrin, stand-in\n' \
        "$r" "$arch" >"$T/earlier-$r/DEBIAN/control"
    dpkg-deb --root-owner-group --build "$T/earlier-$r" "$T/earlier-$r.deb" >/dev/null 2>&1 ||
        { fail "could not make a stand-in package of $r"; continue; }
    if ! dpkg -i "$T/earlier-$r.deb" >"$T/earlier.log" 2>&1; then
        cat "$T/earlier.log"
        fail "could not install a stand-in package of $r"
        continue
    fi
    if ! $APT install "$DEB" >"$T/upgrade.log" 2>&1; then
        cat "$T/upgrade.log"
        fail "apt-get -y install over $r failed"
    else
        grep -q '^The following packages will be upgraded:' "$T/upgrade.log" && grep -q '^1 upgraded' "$T/upgrade.log" ||
            { cat "$T/upgrade.log"; fail "apt did not call installing over $r an upgrade"; }
        grep -q 'DOWNGRADED\|[1-9][0-9]* downgraded' "$T/upgrade.log" && fail "apt called installing over $r a downgrade"
    fi
    $APT purge quarrin >"$T/purge.log" 2>&1 || { cat "$T/purge.log"; fail "could not purge quarrin after the upgrade from $r"; }
done

# Install, with every dependency already on the machine (setup installs them).
if ! $APT install "$DEB" >"$T/install.log" 2>&1; then
    cat "$T/install.log"
    echo "FAIL: apt-get install $DEB"
    exit 1
fi
[ "$(dpkg-query -W -f '${db:Status-Status} ${Version}' quarrin)" = "installed $(sh "$HERE/../../packaging/deb-version" "$V")" ] ||
    fail "dpkg lists quarrin as '$(dpkg-query -W -f '${db:Status-Status} ${Version}' quarrin)'"
dpkg-query -L quarrin >"$T/files"

# The installed files: both programs side by side (the program starts
# quarrind from its own folder), the desktop entry, the icons, the metainfo.
for f in /usr/bin/quarrin /usr/bin/quarrind; do
    [ -f "$f" ] && [ -x "$f" ] || fail "$f is not an installed program"
    grep -qx "$f" "$T/files" || fail "dpkg does not list $f"
done
for f in /usr/share/applications/app.quarrin.desktop /usr/share/metainfo/app.quarrin.Quarrin.metainfo.xml \
         /usr/share/icons/hicolor/32x32/apps/app.quarrin.png /usr/share/icons/hicolor/128x128/apps/app.quarrin.png \
         /usr/share/icons/hicolor/256x256/apps/app.quarrin.png; do
    [ -s "$f" ] || fail "$f is not installed"
    grep -qx "$f" "$T/files" || fail "dpkg does not list $f"
done
grep -q '^Exec=quarrin$' /usr/share/applications/app.quarrin.desktop || fail "the desktop entry does not start quarrin"
grep -q "<release version=\"$V\"" /usr/share/metainfo/app.quarrin.Quarrin.metainfo.xml || fail "the metainfo names another release"
# As found on PATH, from any folder.
got=$(cd / && env PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin quarrind --version 2>&1)
[ "$got" = "quarrind $V" ] || fail "quarrind --version says '$got', expected 'quarrind $V'"

# The engine's login entry of the installed program: quarrind from /usr/bin,
# answering with this version, in a private home without a display.
sh "$HERE/../ui/engine_entry.sh" /usr/bin/quarrin "$V" >"$T/engine.log" 2>&1 ||
    { cat "$T/engine.log"; fail "the installed program's engine entry"; }
grep '^ok:' "$T/engine.log"

# Remove, then purge: every file the package brought is gone, and dpkg no
# longer knows the package.
if ! $APT remove quarrin >"$T/remove.log" 2>&1; then
    cat "$T/remove.log"
    fail "apt-get remove quarrin"
fi
# A package without configuration files is gone from dpkg once removed; one
# with them waits in the config-files state for the purge.
if [ "$(dpkg-query -W -f '${db:Status-Status}' quarrin 2>/dev/null)" = config-files ] &&
    ! $APT purge quarrin >"$T/purge.log" 2>&1; then
    cat "$T/purge.log"
    fail "apt-get purge quarrin"
fi
status=$(dpkg-query -W -f '${db:Status-Status}' quarrin 2>/dev/null)
[ -z "$status" ] || [ "$status" = not-installed ] || fail "after the purge dpkg lists quarrin as '$status'"
left=""
while IFS= read -r f; do
    # A folder stays only while it is not ours alone (another package or
    # the system has it too).
    if [ -d "$f" ] && [ ! -L "$f" ]; then
        dpkg-query -S "$f" >/dev/null 2>&1 || [ -n "$(ls -A "$f")" ] || left="$left $f/"
        continue
    fi
    [ -e "$f" ] || [ -L "$f" ] && left="$left $f"
done <"$T/files"
[ -z "$left" ] || fail "left after the purge:$left"
for d in /usr/share/doc/quarrin /var/lib/dpkg/info/quarrin.list; do
    [ -e "$d" ] && fail "left after the purge: $d"
done
installed_packages >"$T/after"
[ "$(comm -3 "$T/before" "$T/after")" = "" ] ||
    fail "the installed packages differ from before: $(comm -3 "$T/before" "$T/after" | tr '\n' ' ')"

[ "$errors" -eq 0 ] || exit 1
echo "OK: installed by apt, files and versions checked, engine entry answered, removed and purged without a trace"
