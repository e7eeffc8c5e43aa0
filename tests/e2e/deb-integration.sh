#!/usr/bin/env bash
# Checks the system integration the Debian package of BUILD/package installs, unpacked into a
# scratch root: units (systemd-analyze verify), desktop entry (desktop-file-validate) or man pages
# (one for every installed program, each free of warnings from man).
set -euo pipefail
build=$1 what=$2
deb=$(ls "$build"/package/*.deb)
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg -x "$deb" "$root"
fail() { echo "$*" >&2; exit 1; }

case $what in
units)
    for unit in skyvane-launcher.service skyvane-launcher.timer; do
        [ -f "$root/lib/systemd/system/$unit" ] || fail "missing unit $unit"
    done
    # Verified inside the scratch root, so the installed launcher is what ExecStart names and the
    # installed page what Documentation= names; the system's own units (the targets the default
    # dependencies name) come along. The verifier reports problems on standard error and not
    # always through its exit status.
    mkdir -p "$root/usr/lib/systemd/system"
    cp -a /lib/systemd/system/. "$root/usr/lib/systemd/system/"
    out=$(MANPATH="$root/usr/share/man" systemd-analyze verify --root="$root" \
        "$root/lib/systemd/system/skyvane-launcher.service" \
        "$root/lib/systemd/system/skyvane-launcher.timer" 2>&1) || fail "systemd-analyze verify: $out"
    [ -z "$out" ] || fail "systemd-analyze verify: $out"
    ;;
desktop)
    entry=$root/usr/share/applications/skyvane-launcher.desktop
    [ -f "$entry" ] || fail "missing desktop entry"
    desktop-file-validate "$entry"
    icon=$(sed -n 's/^Icon=//p' "$entry")
    png=$root/usr/share/icons/hicolor/32x32/apps/$icon.png
    [ -f "$png" ] || fail "the icon $icon is not installed"
    file -b "$png" | grep -q '^PNG image data, 32 x 32' || fail "$png is not a 32x32 PNG: $(file -b "$png")"
    exec_path=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$entry")
    [ -x "$root$exec_path" ] || fail "Exec= names $exec_path, which the package does not install"
    ;;
man)
    programs=$(find "$root/usr/bin" "$root/usr/lib/skyvane/maker" "$root/var/lib/skyvane/launcher" \
        -type f -perm -u+x -printf '%f\n' | sort)
    [ -n "$programs" ] || fail "no programs in the package"
    for program in $programs; do
        page=$root/usr/share/man/man1/$program.1.gz
        [ -f "$page" ] || fail "no man page for $program"
        warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
        [ -z "$warnings" ] || fail "man page of $program: $warnings"
        zcat "$page" | grep -qF "${program//-/\\-} \\- " ||
            fail "man page of $program does not name it"
    done
    ;;
*) fail "usage: $0 BUILD units|desktop|man" ;;
esac
echo "$what: ok"
