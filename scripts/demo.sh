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

cp build/bin/SKVLauncher build/bin/skv-autoproxy "$demo/deploy/"
# The progress window's texts and skin.
cp assets/dlstr.xml assets/Skyvane_downloader.bmp "$demo/deploy/"
# A product server on 127.0.0.1, the deployment's CA bundle and its signed libcurl.dll.
server_url=$(scripts/demo-network.sh "$demo")
trap 'scripts/demo-network.sh --stop "$demo"' EXIT
sed -e "s|@SERVER@|$server_url|g" -e "s|@COMPONENTS@||" assets/DLConfig.sample.xml >"$demo/DLConfig.src.xml"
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
    build/bin/skv-scramble assets/config.sample.xml "$content/config.xml"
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

# Version N+1 appears on the server; the silent run installs it.
publish 1.0.1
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
echo "== installed version before: ${before:-none}, after: ${after:-none}"
echo "== backup folder: $(ls "$demo/deploy/Backup" | tr '\n' ' ')"

# ---- Window mode ----
publish 1.0.2
mv "$log" "$demo/SKVLauncher.log.silent"
window_code=0
if [ -n "${DISPLAY:-}" ] && xdotool getdisplaygeometry >/dev/null 2>&1; then
    echo "== window mode on display $DISPLAY: (cd $demo/deploy && ./SKVLauncher)"
    (cd "$demo/deploy" && ./SKVLauncher) || window_code=$?
else
    # No desktop: a private X server, and a screenshot of the window.
    exec 5< <(Xvfb -displayfd 1 -screen 0 1024x768x24 -nolisten tcp -br 2>/dev/null & echo "pid $!")
    read -r _ xvfb_pid <&5
    read -r display_number <&5
    trap 'kill "$xvfb_pid" 2>/dev/null; scripts/demo-network.sh --stop "$demo"' EXIT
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
