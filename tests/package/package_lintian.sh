#!/bin/sh
# lintian on the Debian package: no error and no warning.
# Usage: package_lintian.sh PACKAGES_DIR VERSION
set -u
P=$(readlink -f "$1")
V=$2
command -v lintian >/dev/null || { echo "SKIP: lintian is missing (./scripts/setup installs it)"; exit 77; }
DEB=$P/quarrin_$(sh "$(dirname "$0")/../../packaging/deb-version" "$V")_$(dpkg --print-architecture).deb
[ -f "$DEB" ] || { echo "FAIL: $DEB is missing"; exit 1; }
# Every tag is shown; errors and warnings fail.
lintian --fail-on error,warning --display-level '>=info' --tag-display-limit 0 "$DEB"
status=$?
[ "$status" -eq 0 ] || { echo "FAIL: lintian reports errors or warnings (status $status)"; exit 1; }
echo "OK: lintian"
