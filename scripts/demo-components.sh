#!/usr/bin/env bash
# The demo's scan components: installed ones in the deployment, newer ones on the product server.
#
#   scripts/demo-components.sh install DEMO   deploy the library, the engines and the patterns, and
#                                             print the <Component> elements of the demo's DLConfig.xml
#   scripts/demo-components.sh publish DEMO   publish newer engines and patterns on the service
#
# DEMO is the demo folder of scripts/demo-network.sh (DEMO/deploy the launcher's folder, DEMO/server
# the served folder, DEMO/tls the server's CA, DEMO/root the system root with the demo's trust
# anchors). "install" puts into DEMO/deploy:
#   tdw/RuRoruve64.dll (signed), tdw/tdwcfg.ini (signature check on), tdw/ca-bundle.crt;
#   Skyvane/modules/Quarra64.dll (engine 6.0.1195) and dreskdll64.dll (2.1.1042), both signed;
#   Skyvane/pattern/: qrvpat.1795, nimoth.310, dresk.ptn 880, SKVClean.ptn 120, zvwlchk.ptn 45.
# "publish" puts on the component-update service (DEMO/server/tdw/, see maker/server/README.md):
#   QuarraEngine 6.1.1203, DreskEngine 2.2.1050 (not installed: its component has
#   doUpdate="false"), QuarraPattern 1796, DreskPattern 881, SKVClean 121, Whitelist 45 (the same).
# Binaries come from $SKV_BUILD (default build/bin).
set -euo pipefail

if [ $# -ne 2 ] || { [ "$1" != install ] && [ "$1" != publish ]; }; then
    sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'
    [ "${1:-}" = "--help" ] && exit 0 || exit 2
fi
command=$1
demo=$(realpath -m "$2")
top=$(cd "$(dirname "$0")/.." && pwd)
bin=${SKV_BUILD:-$top/build/bin}
deploy=$demo/deploy
served=$demo/server/tdw
sign() { SKV_SIGN=$bin/skv-sign "$top/scripts/demo-pki.sh" "$demo/root" "$@" >&2; }

# A pattern file: the 48-byte header (magic, version number little-endian at offset 32) and a body.
pattern() {
    local file=$1 version=$2 le
    le=$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $((version & 255)) $((version >> 8 & 255)) \
        $((version >> 16 & 255)) $((version >> 24 & 255)))
    mkdir -p "$(dirname "$file")"
    { printf 'ZVPTN\x1a01'; head -c 24 /dev/zero; printf "$le"; head -c 12 /dev/zero
      echo "demo pattern $(basename "$file") $version"; } >"$file"
}
# A copy of an engine stand-in whose embedded version text is replaced (same length, zero-padded).
engine() {
    local from=$1 to=$2 marker=$3 version=$4
    mkdir -p "$(dirname "$to")"
    cp "$from" "$to"
    # The text after the marker has 48 bytes with the marker and its terminator.
    [ $((${#marker} + ${#version})) -lt 48 ] || { echo "demo-components: $version too long" >&2; exit 1; }
    MARK=$marker VER=$version perl -0777 -pi -e \
        's/(\Q$ENV{MARK}\E)([0-9][0-9.]*\0+)/$1 . pack("a" . length($2), $ENV{VER})/e' "$to"
    grep -aq "$marker$version" "$to" || { echo "demo-components: cannot set $version in $to" >&2; exit 1; }
}
publish() {
    local type=$1 version=$2
    rm -rf "$served/$type"
    mkdir -p "$served/$type/files"
    echo "$version" >"$served/$type/version"
}

if [ "$command" = install ]; then
mkdir -p "$deploy/tdw" "$deploy/Skyvane/modules" "$deploy/Skyvane/pattern"
install -m 755 "$bin/RuRoruve64.dll" "$deploy/tdw/RuRoruve64.dll"
printf '; Tidewell loader settings\ncheck_file_signature=1\n' >"$deploy/tdw/tdwcfg.ini"
install -m 644 "$demo/tls/ca.pem" "$deploy/tdw/ca-bundle.crt"
engine "$bin/Quarra64.dll" "$deploy/Skyvane/modules/Quarra64.dll" SKV-QUARRA-ENGINE-VERSION= 6.0.1195
engine "$bin/dreskdll64.dll" "$deploy/Skyvane/modules/dreskdll64.dll" SKV-DRESK-ENGINE-VERSION= 2.1.1042
sign "$deploy/tdw/RuRoruve64.dll" "$deploy/Skyvane/modules/Quarra64.dll" "$deploy/Skyvane/modules/dreskdll64.dll"
pattern "$deploy/Skyvane/pattern/qrvpat.1795" 1795
pattern "$deploy/Skyvane/pattern/nimoth.310" 310
pattern "$deploy/Skyvane/pattern/dresk.ptn" 880
pattern "$deploy/Skyvane/pattern/SKVClean.ptn" 120
pattern "$deploy/Skyvane/pattern/zvwlchk.ptn" 45
cat <<'XML'
    <Component name="QuarraEngine" required="true" doUpdate="true"/>
    <Component name="DreskEngine" required="true" doUpdate="false"/>
    <Component name="QuarraPattern" required="true" doUpdate="true"/>
    <Component name="NimbraPattern" required="false" doUpdate="true"/>
    <Component name="DreskPattern" required="true" doUpdate="true"/>
    <Component name="SKVCleanPattern" required="false" doUpdate="true"/>
    <Component name="WhitelistPattern" required="true" doUpdate="true"/>
XML
exit 0
fi

publish 20000100 6.1.1203
engine "$bin/Quarra64.dll" "$served/20000100/files/Quarra64.dll" SKV-QUARRA-ENGINE-VERSION= 6.1.1203
sign "$served/20000100/files/Quarra64.dll"
publish 40020000 2.2.1050
engine "$bin/dreskdll64.dll" "$served/40020000/files/dreskdll64.dll" SKV-DRESK-ENGINE-VERSION= 2.2.1050
sign "$served/40020000/files/dreskdll64.dll"
publish 00000004 1796
pattern "$served/00000004/files/qrvpat.1796" 1796
publish 00000800 881
pattern "$served/00000800/files/dresk.ptn" 881
publish 48040030 121
pattern "$served/48040030/files/SKVClean.ptn" 121
publish 40800000 45
pattern "$served/40800000/files/zvwlchk.ptn" 45

