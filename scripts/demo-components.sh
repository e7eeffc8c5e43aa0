#!/usr/bin/env bash
# The demo's scan components: the update library in the deployment, and the engines and patterns a
# maker publishes on the component-update service with skv-publish (maker/server/README.md).
#
#   scripts/demo-components.sh install DEMO    deploy tdw/RuRoruve64.dll (signed), tdw/tdwcfg.ini
#                                              (signature check on) and tdw/ca-bundle.crt, and print
#                                              the <Component> elements of the demo's DLConfig.xml
#   scripts/demo-components.sh make 1 DEMO     make the first set: Quarra engine 6.0.1195, Dresk
#                                              engine 2.1.1042, qrvpat.1795, dresk.ptn 880,
#                                              SKVClean.ptn 120, zvwlchk.ptn 45
#   scripts/demo-components.sh make 2 DEMO     make newer ones: Quarra engine 6.1.1203, qrvpat.1796,
#                                              dresk.ptn 881, SKVClean.ptn 121 (the rest unchanged)
#
# "make" writes each component's files into a folder DEMO/components-SET/NAME and prints one line
# "NAME VERSION FOLDER" per component: the arguments of skv-publish's --component.
# DEMO is the demo folder of scripts/demo-network.sh (DEMO/deploy the launcher's folder, DEMO/tls
# the server's CA, DEMO/root the system root with the demo's trust anchors). Engines are the
# stand-ins of build/bin with their version set, signed by the demo CA (with Authenticode by the
# signer $SKV_DEMO_WIN_SIGNER names, when set: scripts/win-pki.sh).
# The Nimbra pattern is configured (optional, not updated) but never published.
# Binaries come from $SKV_BUILD (default build/bin).
set -euo pipefail

usage() { sed -n '2,23p' "$0" | sed 's/^# \{0,1\}//'; }
case "${1:-} $#" in
    "install 2") command=install set=; demo=$(realpath -m "$2") ;;
    "make 3") command=make set=$2; demo=$(realpath -m "$3") ;;
    "--help 1") usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
esac
top=$(cd "$(dirname "$0")/.." && pwd)
bin=${SKV_BUILD:-$top/build/bin}
deploy=$demo/deploy
made=$demo/components-${set:-none}
# The Windows demo signs with Authenticode: $SKV_DEMO_WIN_SIGNER is its signer (scripts/win-pki.sh).
sign() {
    if [ -n "${SKV_DEMO_WIN_SIGNER:-}" ]; then
        "$top/scripts/win-pki.sh" sign "$SKV_DEMO_WIN_SIGNER" "$@"
    else
        SKV_SIGN=$bin/skv-sign "$top/scripts/demo-pki.sh" "$demo/root" "$@" >&2
    fi
}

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
# A component's folder, emptied; its line for skv-publish.
component() {
    local name=$1 version=$2
    rm -rf "${made:?}/$name"
    mkdir -p "$made/$name"
    echo "$name $version $made/$name"
}
if [ "$command" = install ]; then
    mkdir -p "$deploy/tdw"
    install -m 755 "$bin/RuRoruve64.dll" "$deploy/tdw/RuRoruve64.dll"
    printf '; Tidewell loader settings\ncheck_file_signature=1\n' >"$deploy/tdw/tdwcfg.ini"
    install -m 644 "$demo/tls/ca.pem" "$deploy/tdw/ca-bundle.crt"
    sign "$deploy/tdw/RuRoruve64.dll"
    cat <<'XML'
    <Component name="QuarraEngine" required="true" doUpdate="true"/>
    <Component name="DreskEngine" required="true" doUpdate="true"/>
    <Component name="QuarraPattern" required="true" doUpdate="true"/>
    <Component name="NimbraPattern" required="false" doUpdate="false"/>
    <Component name="DreskPattern" required="true" doUpdate="true"/>
    <Component name="SKVCleanPattern" required="false" doUpdate="true"/>
    <Component name="WhitelistPattern" required="true" doUpdate="true"/>
XML
    exit 0
fi

case "$set" in
    1) quarra=6.0.1195 qrvpat=1795 dreskptn=880 skvclean=120 ;;
    2) quarra=6.1.1203 qrvpat=1796 dreskptn=881 skvclean=121 ;;
    *) usage >&2; exit 2 ;;
esac
component QuarraEngine "$quarra"
engine "$bin/Quarra64.dll" "$made/QuarraEngine/Quarra64.dll" SKV-QUARRA-ENGINE-VERSION= "$quarra"
sign "$made/QuarraEngine/Quarra64.dll"
component DreskEngine 2.1.1042
engine "$bin/dreskdll64.dll" "$made/DreskEngine/dreskdll64.dll" SKV-DRESK-ENGINE-VERSION= 2.1.1042
sign "$made/DreskEngine/dreskdll64.dll"
component QuarraPattern "$qrvpat"
pattern "$made/QuarraPattern/qrvpat.$qrvpat" "$qrvpat"
component DreskPattern "$dreskptn"
pattern "$made/DreskPattern/dresk.ptn" "$dreskptn"
component SKVCleanPattern "$skvclean"
pattern "$made/SKVCleanPattern/SKVClean.ptn" "$skvclean"
component WhitelistPattern 45
pattern "$made/WhitelistPattern/zvwlchk.ptn" 45
