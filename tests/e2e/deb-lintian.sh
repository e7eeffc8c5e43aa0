#!/usr/bin/env bash
# Fails when lintian finds an error (a tag of severity E) in the Debian package of BUILD/package, or
# cannot check it.
set -uo pipefail
deb=$(ls "$1"/package/*.deb) || exit 1
lintian --fail-on error --tag-display-limit 0 "$deb"
status=$?
[ $status -eq 0 ] || echo "lintian found errors in $deb (exit status $status)" >&2
exit $status
