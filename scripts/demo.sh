#!/usr/bin/env bash
# Builds the launcher and runs "SKVLauncher SilentUpdate" in a demo deployment under ./demo, against
# a product server stand-in on 127.0.0.1:
#   demo/root    the system root (registry hive, trust anchors, runtime folder)
#   demo/deploy  the launcher's folder and current directory
# The log lands beside the deployment folder, as it does in a real installation.
# Then it publishes 1.0.2 and runs the launcher in window mode (its progress window, which installs
# that version and starts the scanner stand-in): on the desktop when $DISPLAY reaches one, otherwise
# under Xvfb, saving a screenshot of the window as demo/window-mode.png.
# It publishes program package 1.0.0 on the server and lets a first silent run install it, then
# publishes 1.0.1: the demo's run installs that one (backup, version file, shared libraries) and the
# script prints the installed version before and after (the first run's log: SKVLauncher.log.first).
# Each package carries the filter-library stand-in (NimbraHdler.dll, signed) and the tray program
# stand-in (tray/SkyvaneTray.exe); its config.xml enables the filter, which the run brings up to date
# from the product server's filter service. The first run starts the tray program; the demo's run
# stops it, replaces its files and starts it again with the arguments of the autostart entry
# "Skyvane System Tray". The run's usage report goes to the demo's report receiver on 127.0.0.1:443
# (when this user may listen there) and is printed.
# Then newer engines and patterns appear on the component-update service and a third silent run
# updates them; the script prints that run's "Component[%d] ..." lines (origin installed, result after).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" >/dev/null

demo=$top/demo
rm -rf "$demo"
mkdir -p "$demo/root/run" "$demo/deploy"
export SKYVANE_SYSTEM_ROOT=$demo/root
export XDG_RUNTIME_DIR=$demo/root/run
export XDG_DATA_HOME=$demo/root/data
export XDG_CONFIG_HOME=$demo/root/config

cp build/bin/SKVLauncher build/bin/skv-autoproxy "$demo/deploy/"
# The progress window's texts and skin.
cp assets/dlstr.xml assets/Skyvane_downloader.bmp "$demo/deploy/"
# A product server on 127.0.0.1, the deployment's CA bundle and its signed libcurl.dll.
server_url=$(scripts/demo-network.sh "$demo")
# The tray program the runs start, and the report receiver, end with the demo.
cleanup() {
    scripts/demo-network.sh --stop "$demo"
    [ -s "$demo/receiver.pid" ] && kill "$(cat "$demo/receiver.pid")" 2>/dev/null || true
    local tray="$demo/root/opt/Zorvik Labs/SkyvaneTray/tray/tray-started.log"
    [ -s "$tray" ] && sed -n 's/^started \([0-9]*\).*/\1/p' "$tray" | xargs -r kill 2>/dev/null || true
}
trap cleanup EXIT

# The usage-report receiver on 127.0.0.1:443, trusted through the system CA store of the root.
mkdir -p "$demo/root/etc/ssl/certs"
install -m 644 "$demo/tls/ca.pem" "$demo/root/etc/ssl/certs/ca-certificates.crt"
: >"$demo/reports.txt"
setsid build/bin/skv-report-receiver --cert "$demo/tls/server.pem" --key "$demo/tls/server.key" \
    --out "$demo/reports.txt" >"$demo/receiver.out" 2>"$demo/receiver.log" </dev/null &
echo $! >"$demo/receiver.pid"
receiver=no
for _ in $(seq 50); do
    grep -q '^listening ' "$demo/receiver.out" && { receiver=yes; break; }
    kill -0 "$(cat "$demo/receiver.pid")" 2>/dev/null || break
    sleep 0.1
done
if [ "$receiver" = yes ]; then
    echo "== report receiver listening on https://127.0.0.1:443/"
else
    echo "== the report receiver cannot listen on 127.0.0.1:443 ($(cat "$demo/receiver.log")); run as root to see the report"
fi

# The filter service's pattern on the product server.
mkdir -p "$demo/server/nimbra"
head -c 262144 /dev/urandom >"$demo/server/nimbra/filter.ptn"
echo 42 >"$demo/server/nimbra/version"
# The tray program's autostart entry: restarted with these arguments, " --From WORD" taken out.
mkdir -p "$XDG_CONFIG_HOME/autostart"
cat >"$XDG_CONFIG_HOME/autostart/skyvane-tray.desktop" <<'DESKTOP'
[Desktop Entry]
Type=Application
Name=Skyvane System Tray
Exec="/opt/Zorvik Labs/SkyvaneTray/tray/SkyvaneTray.exe" --minimized --From Scheduler "--greeting=hello demo"
DESKTOP
# The update library, listed components, and a first set of engines and patterns on the service.
components=$(scripts/demo-components.sh install "$demo")
scripts/demo-components.sh publish 1 "$demo"
sed -e "s|@SERVER@|$server_url|g" assets/DLConfig.sample.xml |
    awk -v components="$components" '/@COMPONENTS@/ { print components; next } { print }' >"$demo/DLConfig.src.xml"
build/bin/skv-scramble "$demo/DLConfig.src.xml" "$demo/deploy/DLConfig.xml"
# The shared libraries the installation copies beside the scanner: signed copies of the system's
# OpenSSL under the names the deployment uses.
install -m 755 /usr/lib/x86_64-linux-gnu/libcrypto.so.3 "$demo/deploy/libeay32.dll"
install -m 755 /usr/lib/x86_64-linux-gnu/libssl.so.3 "$demo/deploy/ssleay32.dll"
scripts/demo-pki.sh "$demo/root" "$demo/deploy/libeay32.dll" "$demo/deploy/ssleay32.dll" >&2

# Program packages: the scanner stand-in (signed) and its configuration, packed and signed with the
# demo's code-signing certificate; publish VERSION puts one on the product server.
pki=$demo/pki
publish() {
    local version=$1 content=$demo/package-$1
    mkdir -p "$content"
    cp build/bin/skv-scanner "$content/skyvane.bin"
    scripts/demo-pki.sh "$demo/root" "$content/skyvane.bin" >&2
    sed -e 's|<enable>false</enable>|<enable>true</enable>|' \
        -e "s|<server>.*</server>|<server>$server_url/nimbra/</server>|" assets/config.sample.xml >"$demo/config.src.xml"
    build/bin/skv-scramble "$demo/config.src.xml" "$content/config.xml"
    cp build/bin/NimbraHdler.dll "$content/NimbraHdler.dll"
    scripts/demo-pki.sh "$demo/root" "$content/NimbraHdler.dll" >&2
    mkdir -p "$content/tray"
    cp build/bin/skv-tray "$content/tray/SkyvaneTray.exe"
    echo "tray of $version" >"$content/tray/version.txt"
    echo "Skyvane demo program $version" >"$content/README.txt"
    build/bin/skv-package --folder "$content" --out "$demo/server/skyvane/SkyvanePackage.exe.new" \
        --package-path SkyvanePackage.exe --version-file "$demo/server/skyvane/skyvane.ini.xml.new" \
        --version "$version" --language en --channel demo --key "$pki/maker.key" --cert "$pki/maker-chain.pem" >&2
    mv "$demo/server/skyvane/SkyvanePackage.exe.new" "$demo/server/skyvane/SkyvanePackage.exe"
    mv "$demo/server/skyvane/skyvane.ini.xml.new" "$demo/server/skyvane/skyvane.ini.xml"
    echo "== published version $version on $server_url/skyvane/"
}
installed() {
    sed -n 's|.*<packageVersion>\(.*\)</packageVersion>.*|\1|p' "$demo/deploy/Skyvane/skyvane.ini.xml" 2>/dev/null ||
        true
}
# Every level of the launcher's own lines, so the demo shows the whole run.
cat >"$demo/root/etc-registry.tmp" <<'REG'
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\SOFTWARE\ZorvikLabs\Skyvane]
"DebugLevel"=dword:22000fff
REG
mkdir -p "$demo/root/etc/skyvane"
mv "$demo/root/etc-registry.tmp" "$demo/root/etc/skyvane/registry.reg"

# Version N is installed first, as an earlier silent run would have left it.
publish 1.0.0
(cd "$demo/deploy" && ./SKVLauncher SilentUpdate >/dev/null 2>&1) || true
before=$(installed)
echo "== installed before: ${before:-none}"
mv "$demo/SKVLauncher.log" "$demo/SKVLauncher.log.first" 2>/dev/null || true

tray_log="$demo/root/opt/Zorvik Labs/SkyvaneTray/tray/tray-started.log"
tray_before=$(sed -n 's/^started \([0-9]*\).*/\1/p' "$tray_log" 2>/dev/null | tail -1)
echo "== tray program running: pid ${tray_before:-none}"
: >"$demo/reports.txt"

# Version N+1 appears on the server, and a newer filter pattern; the silent run installs both.
publish 1.0.1
head -c 262144 /dev/urandom >"$demo/server/nimbra/filter.ptn"
echo 43 >"$demo/server/nimbra/version"
echo "== published filter pattern 43 (the first run installed 42)"
echo "== running: (cd $demo/deploy && ./SKVLauncher SilentUpdate)"
set +e
(cd "$demo/deploy" && ./SKVLauncher SilentUpdate)
code=$?
set -e
after=$(installed)
log=$demo/SKVLauncher.log
echo "== exit code: $code"
echo "== log: $log"
cat "$log"
echo "== what the run did:"
grep -oE '\] [^[]*(CONFIG:SKVMainPath.*|Test connection successful\.|No internet connection:|An instance is already running\.|Failed loading configuration|Fail reading Quenta config.*|Launching Skyvane \.\.\.)\[' "$log" \
    | sed -e 's/^\] /   /' -e 's/\[$//' || true
grep -oE '\] [^[]*(Local Skyvane version:[^[]*|Server Skyvane version:[^[]*|Main program [^[]*|Package extracted successfully\.|Rolled back to a previous backup\.|Error extracting[^[]*|Error revert[^[]*|Downloaded package is corrupted\.)\[' "$log" \
    | sed -e 's/^\] /   /' -e 's/\[$//' || true
grep -oE '\] [^[]*(Nimbra [^[]*|QueryPtnInfoResult[^[]*|UpdateTray::[^[]*)\[' "$log" \
    | sed -e 's/^\] /   /' -e 's/\[$//' || true
echo "== installed version before: ${before:-none}, after: ${after:-none}"
echo "== filter pattern: version $(cat "$demo/deploy/Skyvane/pattern/nimbra.ver" 2>/dev/null || echo none)," \
    "$(stat -c %s "$demo/deploy/Skyvane/pattern/nimbra.ptn" 2>/dev/null || echo 0) bytes"
tray_after=$(sed -n 's/^started \([0-9]*\).*/\1/p' "$tray_log" 2>/dev/null | tail -1)
echo "== tray program: pid ${tray_before:-none} stopped, files replaced ($(cat "$demo/root/opt/Zorvik Labs/SkyvaneTray/tray/version.txt" 2>/dev/null)), restarted as pid ${tray_after:-none}:"
sed 's/^/   /' "$tray_log" 2>/dev/null || true
if [ "$receiver" = yes ]; then
    echo "== usage report received on 127.0.0.1:443:"
    cat "$demo/reports.txt"
else
    echo "== no usage report was received (no receiver on 127.0.0.1:443)"
fi
echo "== backup folder: $(ls "$demo/deploy/Backup" | tr '\n' ' ')"

# Newer engines and patterns appear on the component-update service; one more silent run updates them.
scripts/demo-components.sh publish 2 "$demo"
echo "== published newer engines and patterns on $server_url/tdw/; running the launcher again"
mv "$log" "$demo/SKVLauncher.log.package"
(cd "$demo/deploy" && ./SKVLauncher SilentUpdate) || code=$?
echo "== log of this run: $log (the package run's: SKVLauncher.log.package)"
echo "== components before and after the update (klass 2 engines, 3 patterns; origin = installed, result = after):"
grep -oE '\] Component\[[0-9]+\][^[]*' "$log" | sed -e 's/^\] /   /' || true
echo "== pattern folder now: $(ls "$demo/deploy/Skyvane/pattern" | tr '\n' ' ')"

# ---- Window mode ----
publish 1.0.2
mv "$log" "$demo/SKVLauncher.log.components"
window_code=0
if [ -n "${DISPLAY:-}" ] && xdotool getdisplaygeometry >/dev/null 2>&1; then
    echo "== window mode on display $DISPLAY: (cd $demo/deploy && ./SKVLauncher)"
    (cd "$demo/deploy" && ./SKVLauncher) || window_code=$?
else
    # No desktop: a private X server, and a screenshot of the window.
    exec 5< <(Xvfb -displayfd 1 -screen 0 1024x768x24 -nolisten tcp -br 2>/dev/null & echo "pid $!")
    read -r _ xvfb_pid <&5
    read -r display_number <&5
    trap 'kill "$xvfb_pid" 2>/dev/null; cleanup' EXIT
    export DISPLAY=:$display_number NO_AT_BRIDGE=1
    echo "== window mode under Xvfb (display $DISPLAY): (cd $demo/deploy && ./SKVLauncher)"
    # The run takes well under a second here: the product server is paused while the window is
    # photographed (the network test waits for it), then resumed, and the run goes on.
    server_pid=$(cat "$demo/server.pid")
    kill -STOP "$server_pid"
    (cd "$demo/deploy" && exec ./SKVLauncher) &
    launcher=$!
    shot=$demo/window-mode.png
    if timeout 20 xdotool search --sync --onlyvisible --name '^Skyvane Download$' >/dev/null 2>&1; then
        sleep 1 # the first frames and a few ticks of the bar's animation
        import -window root "png:$shot.part" 2>/dev/null && mv "$shot.part" "$shot"
    fi
    kill -CONT "$server_pid"
    wait "$launcher" || window_code=$?
    if [ -f "$shot" ]; then
        echo "== screenshot of the progress window: $shot"
    else
        echo "== the window closed before a screenshot could be taken"
    fi
fi
echo "== window mode exit code: $window_code (the dialog's end value)"
echo "== window mode log: $log"
grep -oE '\] [^[]*(Server Skyvane version:[^[]*|Package extracted successfully\.|Launching Skyvane \.\.\.|TICKET:Origin[^[]*)\[' "$log" \
    | sed -e 's/^\] /   /' -e 's/\[$//' || true
echo "== installed version now: $(installed)"
[ "$code" -ne 0 ] && exit "$code"
exit "$window_code"
