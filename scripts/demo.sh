#!/usr/bin/env bash
# The launcher on a demo deployment under ./demo, against the maker's stand-ins on 127.0.0.1:
#   demo/root    the system root (registry hive, trust anchors, runtime folder)
#   demo/deploy  the launcher's folder and current directory
#   demo/server  the server folder, published with skv-publish and served by the product server
#   demo/logs    every log: the build, the publications, each run's launcher log and error output
# It installs the Debian packages it needs (quietly), builds only the programs it runs (in
# build-demo/), then runs the launcher four times, each after publishing a version with skv-publish
# (program package, scan components, filter pattern):
#   1. silent: installs package 1.0.0, the first components and filter 42, and starts the tray program
#   2. silent: installs 1.0.1 and filter 43 (backup, shared libraries), restarts the tray program
#      with the arguments of the autostart entry "Skyvane System Tray", and posts the usage report
#      to the report receiver on 127.0.0.1:443 (when this user may listen there)
#   3. silent: updates the newer engines and patterns (the package is unchanged)
#   4. window mode: installs 1.0.2 and starts the scanner; on the desktop when $DISPLAY reaches one,
#      otherwise under Xvfb with a screenshot of the progress window, demo/window-mode.png
# After each run it prints a summary; the stand-ins' own output is labelled as theirs.
#
#   bash scripts/demo.sh --windows
# runs the same deployment with the Windows build under Wine, in demo/windows (as root: a network
# and mount of its own); see README.md, "Windows". $SKV_DEMO_WINEDEBUG sets Wine's debug channels
# for the launcher's runs there (default -all).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
windows=no
case "${1:-}" in
    "") ;;
    --windows) windows=yes ;;
    *) echo "usage: bash scripts/demo.sh [--windows]" >&2; exit 2 ;;
esac
demo=$top/demo
[ "$windows" = no ] || demo=$top/demo/windows
logs=$demo/logs
build=$top/build-demo
bin=$build/bin
say() { echo "== $*"; }
# The stand-ins' lines, marked as theirs.
standin() { sed "s/^/   [$1] /"; }
# The Windows demo goes on inside its own network and Wine session (below).
stage=${SKV_DEMO_STAGE:-}
if [ -z "$stage" ]; then
if [ "$windows" = yes ]; then
    [ "$(id -u)" -eq 0 ] || { echo "the Windows demo needs root (a network and mount of its own)" >&2; exit 1; }
    rm -rf "$demo" "$top/demo/window-mode-windows.png"
else
    rm -rf "$demo"
fi
mkdir -p "$logs"

# ---- Packages and build ----
if [ "$windows" = yes ]; then
    SKV_APT_LOG=$logs/apt.log scripts/install-deps.sh demo-windows
else
    SKV_APT_LOG=$logs/apt.log scripts/install-deps.sh demo
fi
programs=(SKVLauncher skv-autoproxy skv-scramble skv-sign skv-publish skv-sfx skv-product-server
    skv-report-receiver skv-scanner skv-tray maker_RuRoruve64 maker_NimbraHdler maker_Quarra64 maker_dreskdll64)
say "building ${#programs[@]} programs in build-demo/ (log: ${logs#"$top"/}/build.log)"
# Ninja's "[done/total]" lines become one progress line on a terminal, a line per tenth otherwise.
progress() {
    if [ -t 1 ]; then
        awk '/^\[[0-9]+\/[0-9]+\]/ { n = split($NF, p, "/"); printf "\r   %s %-60.60s", $1, p[n]; fflush() }
             END { printf "\r%72s\r", "" }'
    else
        awk -F'[][/]' '/^\[[0-9]+\/[0-9]+\]/ { t = int($2 * 10 / $3); if (t > last) { print "   [" $2 "/" $3 "]"; last = t; fflush() } }'
    fi
}
if ! { cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSKV_BUILD_TESTS=OFF \
    -DSKV_BUILD_BENCH=OFF && cmake --build "$build" -j "$(nproc)" --target "${programs[@]}"; } 2>&1 |
    tee "$logs/build.log" | progress; then
    echo "the build failed; the end of ${logs#"$top"/}/build.log:" >&2
    tail -n 30 "$logs/build.log" >&2
    exit 1
fi
if [ "$windows" = yes ]; then
    # The launcher and the maker's programs and libraries for Windows (their suites' programs are
    # configured too, for the unelevated starter), with the Windows dependencies' prefix.
    win_programs=(SKVLauncher skv-sfx skv-scanner skv-tray maker_RuRoruve64 maker_NimbraHdler maker_Quarra64
        maker_dreskdll64 skv-run-unelevated)
    say "building ${#win_programs[@]} Windows programs in build-demo-win/ (log: ${logs#"$top"/}/build-win.log)"
    if ! { cmake -S . -B "$top/build-demo-win" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw64.cmake \
        -DCMAKE_BUILD_TYPE=Debug -DSKV_BUILD_BENCH=OFF -DSKV_NATIVE_BUILD_DIR="$build" &&
        cmake --build "$top/build-demo-win" -j "$(nproc)" --target "${win_programs[@]}"; } 2>&1 |
        tee "$logs/build-win.log" | progress; then
        echo "the Windows build failed; the end of ${logs#"$top"/}/build-win.log:" >&2
        tail -n 30 "$logs/build-win.log" >&2
        exit 1
    fi
    # The rest runs in a network of its own (the report receiver on 127.0.0.1:443, nobody else's
    # servers) and a mount namespace where the host's CA bundle, Wine's Root store, also holds the
    # demo's roots.
    exec unshare --net --mount --propagation private env SKV_DEMO_STAGE=private bash "$0" --windows
fi
fi
export SKV_BUILD=$bin SKV_SIGN=$bin/skv-sign SKV_PRODUCT_SERVER=$bin/skv-product-server
win_bin=$top/build-demo-win/bin
pki=$demo/pki
if [ "$stage" = private ]; then
    ip link set lo up
    # The demo's code-signing root and the maker's certificate, and the TLS authority with the
    # servers' certificate for 127.0.0.1 (scripts/win-pki.sh).
    mkdir -p "$pki" "$demo/tls"
    (
        cd "$pki"
        source "$top/scripts/win-pki.sh"
        win_pki_init
        win_pki_root root "/O=Skyvane Demo/CN=Skyvane Demo Windows Root CA"
        win_pki_leaf maker root "/O=Zorvik Labs, Inc./CN=Zorvik Labs, Inc." codesign
        win_pki_root tls-root "/O=Skyvane Demo/CN=Skyvane Demo Server CA"
        win_pki_leaf server tls-root "/O=Skyvane Demo/CN=127.0.0.1" server
    ) >>"$logs/setup.log" 2>&1
    cp "$pki/tls-root.pem" "$demo/tls/ca.pem"
    cp "$pki/server.pem" "$pki/server.key" "$demo/tls/"
    host_bundle=/etc/ssl/certs/ca-certificates.crt
    cat "$host_bundle" "$pki/root.pem" "$pki/tls-root.pem" >"$demo/tls/host-bundle.crt"
    mount --bind "$demo/tls/host-bundle.crt" "$host_bundle"
    say "a private network and mount; Wine's Root store (the host's CA bundle there) holds the demo's roots"
    # Wine's desktop takes its display when the session starts: the X server comes first.
    exec 5< <(Xvfb -displayfd 1 -screen 0 1024x768x24 -nolisten tcp -br -noreset 2>/dev/null & echo "pid $!")
    read -r _ xvfb_pid <&5
    read -r display_number <&5
    trap 'kill "$xvfb_pid" 2>/dev/null || true' EXIT
    export DISPLAY=:$display_number NO_AT_BRIDGE=1
    # The prefix lives in demo/windows/wine while the demo runs.
    session=0
    SKV_DEMO_STAGE=wine scripts/wine-tests.sh session "$demo" bash "$0" --windows || session=$?
    exit "$session"
fi

# ---- The deployment and the maker's stand-ins ----
mkdir -p "$demo/root/run" "$demo/deploy"
export SKYVANE_SYSTEM_ROOT=$demo/root
export XDG_RUNTIME_DIR=$demo/root/run
export XDG_DATA_HOME=$demo/root/data
export XDG_CONFIG_HOME=$demo/root/config
setup_log=$logs/setup.log
rel=${demo#"$top"/}
say "setting up the deployment in $rel/deploy (log: $rel/logs/setup.log)"

if [ "$windows" = yes ]; then
    cp "$win_bin/SKVLauncher.exe" "$demo/deploy/"
else
    cp "$bin/SKVLauncher" "$bin/skv-autoproxy" "$demo/deploy/"
fi
# The progress window's texts and skin.
cp assets/dlstr.xml assets/Skyvane_downloader.bmp "$demo/deploy/"
if [ "$windows" = yes ]; then
    # The product server on 127.0.0.1 (native), the deployment's CA bundle and its "libcurl.dll" (the
    # Windows build's, over Schannel) with Authenticode; it needs no OpenSSL libraries, but the
    # installation copies all three shared files beside the scanner, so signed copies take their names.
    install -m 644 "$demo/tls/ca.pem" "$demo/deploy/curl-ca-bundle.crt"
    cp "$win_bin/libcurl.dll" "$demo/deploy/libcurl.dll"
    scripts/win-pki.sh sign "$pki/maker" "$demo/deploy/libcurl.dll"
    cp "$demo/deploy/libcurl.dll" "$demo/deploy/libeay32.dll"
    cp "$demo/deploy/libcurl.dll" "$demo/deploy/ssleay32.dll"
    mkdir -p "$demo/server"
    pids=()
    source tests/win32/fixture-servers.sh
    cd "$demo"
    start_server product port "$SKV_PRODUCT_SERVER" --cert tls/server.pem --key tls/server.key --root server ||
        { echo "the product server did not start" >&2; exit 1; }
    cd "$top"
    echo "${pids[-1]}" >"$demo/server.pid"
    server_url=https://127.0.0.1:$port server_log=$rel/product.err
else
    # The product server on 127.0.0.1, the deployment's CA bundle and its signed libcurl.dll.
    server_url=$(scripts/demo-network.sh "$demo" 2>>"$setup_log")
    server_log=$rel/server.log
fi
say "product server (stand-in) at $server_url/, serving $rel/server (its log: $server_log)"
# The tray program the runs start, and the report receiver, end with the demo.
tray_folder="$demo/root/opt/Zorvik Labs/SkyvaneTray/tray"
[ "$windows" = no ] || tray_folder="$WINEPREFIX/drive_c/Program Files/Zorvik Labs/SkyvaneTray/tray"
tray_log="$tray_folder/tray-started.log"
cleanup() {
    scripts/demo-network.sh --stop "$demo"
    [ -s "$demo/receiver.pid" ] && kill "$(cat "$demo/receiver.pid")" 2>/dev/null || true
    # Under Wine the tray's ids are Windows ones: it ends with the Wine session.
    [ "$windows" = no ] && [ -s "$tray_log" ] && sed -n 's/^started \([0-9]*\).*/\1/p' "$tray_log" | xargs -r kill 2>/dev/null || true
}
trap cleanup EXIT

# The usage-report receiver on 127.0.0.1:443, trusted through the system CA store of the root.
mkdir -p "$demo/root/etc/ssl/certs"
install -m 644 "$demo/tls/ca.pem" "$demo/root/etc/ssl/certs/ca-certificates.crt"
: >"$demo/reports.txt"
setsid "$bin/skv-report-receiver" --cert "$demo/tls/server.pem" --key "$demo/tls/server.key" \
    --out "$demo/reports.txt" >"$demo/receiver.out" 2>"$logs/report-receiver.log" </dev/null &
echo $! >"$demo/receiver.pid"
receiver=no
for _ in $(seq 50); do
    grep -q '^listening ' "$demo/receiver.out" && { receiver=yes; break; }
    kill -0 "$(cat "$demo/receiver.pid")" 2>/dev/null || break
    sleep 0.1
done
if [ "$receiver" = yes ]; then
    say "report receiver (stand-in) listening on https://127.0.0.1:443/"
else
    say "the report receiver (stand-in) cannot listen on 127.0.0.1:443 ($(cat "$logs/report-receiver.log")); run as root to see the report"
fi

if [ "$windows" = no ]; then
# The tray program's autostart entry: restarted with these arguments, " --From WORD" taken out.
mkdir -p "$XDG_CONFIG_HOME/autostart"
cat >"$XDG_CONFIG_HOME/autostart/skyvane-tray.desktop" <<'DESKTOP'
[Desktop Entry]
Type=Application
Name=Skyvane System Tray
Exec="/opt/Zorvik Labs/SkyvaneTray/tray/SkyvaneTray.exe" --minimized --From Scheduler "--greeting=hello demo"
DESKTOP
else
    # The Windows build's libraries and engines, with Authenticode.
    export SKV_BUILD=$win_bin SKV_DEMO_WIN_SIGNER=$pki/maker
fi
# The update library and the components the configuration lists.
components=$(scripts/demo-components.sh install "$demo" 2>>"$setup_log")
sed -e "s|@SERVER@|$server_url|g" assets/DLConfig.sample.xml |
    awk -v components="$components" '/@COMPONENTS@/ { print components; next } { print }' >"$demo/DLConfig.src.xml"
"$bin/skv-scramble" "$demo/DLConfig.src.xml" "$demo/deploy/DLConfig.xml" >>"$setup_log"
if [ "$windows" = yes ]; then
    # Every level of the launcher's own lines, so the logs show the whole run.
    wine reg add 'HKLM\SOFTWARE\ZorvikLabs\Skyvane' /v DebugLevel /t REG_DWORD /d 0x22000fff /f >>"$setup_log" 2>&1
else
# The shared libraries the installation copies beside the scanner: signed copies of the system's
# OpenSSL under the names the deployment uses.
install -m 755 /usr/lib/x86_64-linux-gnu/libcrypto.so.3 "$demo/deploy/libeay32.dll"
install -m 755 /usr/lib/x86_64-linux-gnu/libssl.so.3 "$demo/deploy/ssleay32.dll"
scripts/demo-pki.sh "$demo/root" "$demo/deploy/libeay32.dll" "$demo/deploy/ssleay32.dll" >>"$setup_log" 2>&1
# Every level of the launcher's own lines, so the logs show the whole run.
mkdir -p "$demo/root/etc/skyvane"
cat >"$demo/root/etc/skyvane/registry.reg.tmp" <<'REG'
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\SOFTWARE\ZorvikLabs\Skyvane]
"DebugLevel"=dword:22000fff
REG
mv "$demo/root/etc/skyvane/registry.reg.tmp" "$demo/root/etc/skyvane/registry.reg"
fi

# ---- Publishing: what a maker does for each version ----
# publish VERSION COMPONENT_SET FILTER_VERSION: the program folder (the scanner stand-in, signed, its
# configuration with the filter enabled, the filter library, signed, and the tray program), the
# components and the filter pattern, published with skv-publish into demo/server.
# For Windows the program folder holds the Windows build's programs and the package is made around
# its self-extractor; what Windows checks is signed with Authenticode, the package by skv-publish
# itself (its Windows mode) before its size and hash are written.
publish() {
    local version=$1 set=$2 filter=$3 content=$demo/package-$1 log=$logs/publish-$1-$2-$3.log
    rm -rf "$content"
    mkdir -p "$content/tray"
    {
        sed -e 's|<enable>false</enable>|<enable>true</enable>|' \
            -e "s|<server>.*</server>|<server>$server_url/nimbra/</server>|" assets/config.sample.xml >"$demo/config.src.xml"
        "$bin/skv-scramble" "$demo/config.src.xml" "$content/config.xml"
        local stub=()
        if [ "$windows" = yes ]; then
            cp "$win_bin/skyvane.bin" "$content/skyvane.bin"
            cp "$win_bin/NimbraHdler.dll" "$content/NimbraHdler.dll"
            scripts/win-pki.sh sign "$pki/maker" "$content/skyvane.bin" "$content/NimbraHdler.dll"
            cp "$win_bin/SkyvaneTray.exe" "$content/tray/SkyvaneTray.exe"
            stub=(--stub "$win_bin/skv-sfx.exe" --authenticode-cert "$pki/maker-chain.pem"
                --authenticode-key "$pki/maker.key")
        else
            cp "$bin/skv-scanner" "$content/skyvane.bin"
            cp "$bin/NimbraHdler.dll" "$content/NimbraHdler.dll"
            scripts/demo-pki.sh "$demo/root" "$content/skyvane.bin" "$content/NimbraHdler.dll"
            cp "$bin/skv-tray" "$content/tray/SkyvaneTray.exe"
        fi
        echo "tray of $version" >"$content/tray/version.txt"
        echo "Skyvane demo program $version" >"$content/README.txt"
        # The tray program stand-in is left unsigned (the launcher does not check it): skv-publish
        # warns about it.
        [ -s "$demo/filter-$filter.ptn" ] || head -c 262144 /dev/urandom >"$demo/filter-$filter.ptn"
        local args=() name ver path
        while read -r name ver path; do
            args+=(--component "$name" "$ver" "$path")
        done < <(scripts/demo-components.sh make "$set" "$demo")
        "$bin/skv-publish" --out "$demo/server" --folder "$content" --version "$version" --language en \
            --channel demo --key "$pki/maker.key" --cert "$pki/maker-chain.pem" "${args[@]}" \
            --filter "$demo/filter-$filter.ptn" --filter-version "$filter" "${stub[@]}"
        if [ "$windows" = yes ]; then
            echo "package signed with Authenticode: $(osslsigncode verify -CAfile "$pki/root.pem" \
                -in "$demo/server/skyvane/SkyvanePackage.exe" 2>&1 | grep -E '^(Succeeded|Failed)')"
        fi
    } >"$log" 2>&1 || { echo "publishing failed; see ${log#"$top"/}" >&2; tail -n 5 "$log" >&2; exit 1; }
    local warnings
    warnings=$(grep -c 'warning:' "$log" || true)
    say "published package $version, component set $set, filter $filter on $server_url/ with skv-publish" \
        "($warnings warning(s); log: ${log#"$top"/})"
}

# ---- Runs ----
installed() {
    sed -n 's|.*<packageVersion>\(.*\)</packageVersion>.*|\1|p' "$demo/deploy/Skyvane/skyvane.ini.xml" 2>/dev/null ||
        true
}
tray_pid() { sed -n 's/^started \([0-9]*\).*/\1/p' "$tray_log" 2>/dev/null | tail -1; }
filter_version() { cat "$demo/deploy/Skyvane/pattern/nimbra.ver" 2>/dev/null || echo none; }
run_number=0
status=0
# run NAME [ARGS...]: one launcher run in the deployment; its log and error output land in demo/logs.
run() {
    local name=$1
    shift
    run_number=$((run_number + 1))
    local tag=$run_number-$name
    before_version=$(installed) before_tray=$(tray_pid) before_filter=$(filter_version)
    before_reports=$(wc -l <"$demo/reports.txt")
    set +e
    if [ "$windows" = yes ]; then
        # Started as the user starts it (under Wine every process is elevated, and an elevated
        # launcher refuses a deployment the user can change), by its full path.
        local exe
        exe="Z:$(echo "$demo/deploy/SKVLauncher.exe" | tr / '\\')"
        say "run $run_number ($name): (cd $rel/deploy && wine skv-run-unelevated.exe $exe${*:+ $*})"
        (cd "$demo/deploy" && WINEDEBUG=${SKV_DEMO_WINEDEBUG:--all} exec wine "$win_bin/skv-run-unelevated.exe" "$exe" "$@") \
            >"$logs/$tag.stdout" 2>"$logs/$tag.stderr"
        run_code=$?
        sed -i 's/\r$//' "$logs/$tag.stdout" "$logs/$tag.stderr"
    else
        say "run $run_number ($name): (cd demo/deploy && ./SKVLauncher${*:+ $*})"
        # Standard output is the scanner stand-in's, which the launcher starts.
        (cd "$demo/deploy" && exec ./SKVLauncher "$@") >"$logs/$tag.stdout" 2>"$logs/$tag.stderr"
        run_code=$?
    fi
    set -e
    [ "$run_code" -eq 0 ] || status=$run_code
    mv "$demo/SKVLauncher.log" "$logs/$tag.log" 2>/dev/null || true
    run_log=$logs/$tag.log
}
# summary: what the last run did, from its own line, the installation and the stand-ins.
summary() {
    local after_tray
    after_tray=$(tray_pid)
    echo "   exit code:  $run_code"
    # (Under Wine the error output also holds Wine's own lines: kept in the file, not shown.)
    [ -s "$logs/$run_number-$1.stderr" ] && grep -vE '^[0-9a-f]{4}:(fixme|err|warn):|wine32|multiarch|dpkg --add-architecture' \
        "$logs/$run_number-$1.stderr" | sed 's/^/   launcher:   /' || true
    echo "   installed:  ${before_version:-none} -> $(installed || true)"
    # The run's "Component[%d]" lines after its update succeeded, the last per type: installed
    # (origin) and after (result). Those before are what the server offers.
    local changed failed
    failed=$(sed -n 's/^.*\] TDWUpdateManager::Update() failed([0-9]*): \(.*\)\[.*$/\1/p' "$run_log" 2>/dev/null | tail -n 1 || true)
    changed=$(sed -n '/\] TDWUpdateManager::Update() update succeed:\[/,$p' "$run_log" 2>/dev/null |
        grep -oE '\] Component\[[0-9]+\] klass\([0-9]+\)type\([0-9a-f]+\)act\([0-9]+\) origin\([0-9.]+\)result\([0-9.]+\)' |
        sed -E 's/^.*klass\(([0-9]+)\)type\(([0-9a-f]+)\)act\([0-9]+\) origin\(([0-9.]+)\)result\(([0-9.]+)\)/\2 \1 \3 \4/' |
        awk '{ last[$1] = $0; if (!($1 in seen)) { seen[$1] = 1; order[++n] = $1 } }
             END { for (k = 1; k <= n; k++) { split(last[order[k]], f, " ");
                   if (f[3] != f[4]) printf "               type %s (%s): %s -> %s\n", f[1], f[2] == 2 ? "engine" : "pattern", f[3], f[4] } }' || true)
    if [ -n "$changed" ]; then
        echo "   components: $(echo "$changed" | wc -l) changed (origin -> result):"
        echo "$changed"
    elif [ -n "$failed" ]; then
        echo "   components: none changed (the update failed: $failed)"
    else
        echo "   components: none changed"
    fi
    echo "   filter:     version $before_filter -> $(filter_version)"
    if [ "${after_tray:-}" != "${before_tray:-}" ]; then
        echo "   tray:       pid ${before_tray:-none} -> ${after_tray:-none}; its files: $(cat "$tray_folder/version.txt" 2>/dev/null)"
        tail -n 1 "$tray_log" | standin "tray program (stand-in)"
    else
        echo "   tray:       not restarted (pid ${after_tray:-none})"
    fi
    if [ "$(wc -l <"$demo/reports.txt")" -gt "$before_reports" ]; then
        echo "   report:     received on 127.0.0.1:443 (whole reports: ${demo#"$top"/}/reports.txt):"
        tail -n +"$((before_reports + 1))" "$demo/reports.txt" |
            sed -n 's/.*"Event":"\([^"]*\)".*"Value":"\([^"]*\)".*/event \1, value \2/p' |
            standin "report receiver (stand-in)"
    else
        echo "   report:     none received"
    fi
    [ -s "$logs/$run_number-$1.stdout" ] && standin "scanner (stand-in)" <"$logs/$run_number-$1.stdout"
    echo "   logs:       ${run_log#"$top"/} (the launcher's), ${logs#"$top"/}/$run_number-$1.stderr and .stdout"
}

publish 1.0.0 1 42
run first-silent SilentUpdate
summary first-silent

publish 1.0.1 1 43
run package-silent SilentUpdate
summary package-silent
echo "   backup:     $(ls "$demo/deploy/Backup" | tr '\n' ' ')"

publish 1.0.1 2 43
run components-silent SilentUpdate
summary components-silent
echo "   patterns:   $(ls "$demo/deploy/Skyvane/pattern" | tr '\n' ' ')"

# ---- Window mode ----
publish 1.0.2 2 43
shot=$demo/window-mode.png
photograph=no
if [ "$windows" = yes ]; then
    # The Wine session's own X server (above).
    shot=$top/demo/window-mode-windows.png photograph=yes
    say "window mode under Xvfb (display $DISPLAY), photographed"
elif [ -n "${DISPLAY:-}" ] && xdotool getdisplaygeometry >/dev/null 2>&1; then
    say "window mode on display $DISPLAY"
    run window
else
    # No desktop: a private X server, and a screenshot of the window.
    exec 5< <(Xvfb -displayfd 1 -screen 0 1024x768x24 -nolisten tcp -br 2>/dev/null & echo "pid $!")
    read -r _ xvfb_pid <&5
    read -r display_number <&5
    trap 'kill "$xvfb_pid" 2>/dev/null; cleanup' EXIT
    export DISPLAY=:$display_number NO_AT_BRIDGE=1
    say "window mode under Xvfb (display $DISPLAY), photographed"
    photograph=yes
fi
if [ "$photograph" = yes ]; then
    # The run takes well under a second here: the product server is paused while the window is
    # photographed (the network test waits for it), then resumed, and the run goes on.
    server_pid=$(cat "$demo/server.pid")
    kill -STOP "$server_pid"
    box_shot=$logs/$((run_number + 1))-window-box.png
    (
        if window_id=$(timeout 20 xdotool search --sync --onlyvisible --name '^Skyvane Download$' 2>/dev/null); then
            sleep 1 # the first frames and a few ticks of the bar's animation
            import -window root "png:$shot.part" 2>/dev/null && mv "$shot.part" "$shot"
            if [ "$windows" = yes ]; then
                # Where the dialog is, for the comparison with the Linux window.
                (eval "$(xdotool getwindowgeometry --shell "$(echo "$window_id" | head -n 1)")"
                 echo "${WIDTH}x$HEIGHT+$X+$Y") >"$demo/window.geometry" 2>/dev/null || rm -f "$demo/window.geometry"
            fi
        fi
        kill -CONT "$server_pid"
        # Under Wine the run can end in a message box; it is photographed and answered "No" (do
        # not visit the web site) so that the run ends.
        while [ "$windows" = yes ] && xdotool search --onlyvisible --name '^Skyvane Download$' >/dev/null 2>&1; do
            box=$(xdotool search --onlyvisible --name '^Zorvik Labs Skyvane$' 2>/dev/null | head -n 1 || true)
            if [ -n "$box" ]; then
                sleep 1
                import -window root "png:$box_shot" 2>/dev/null || true
                xdotool windowfocus --sync "$box" key n 2>/dev/null || true
                break
            fi
            sleep 0.5
        done
    ) &
    photographer=$!
    run window
    wait "$photographer" || true
fi
summary window
[ -f "${box_shot:-}" ] && echo "   message box: photographed (${box_shot#"$top"/}) and answered \"No\" by the demo"
if [ -s "$demo/deploy/Skyvane/skyvane.origin" ]; then
    echo "   scanner:    started with its launch ticket (the origin time it read: $rel/deploy/Skyvane/skyvane.origin)"
else
    echo "   scanner:    not started"
fi
if [ -f "$shot" ]; then
    echo "   screenshot: ${shot#"$top"/}"
    if [ "$windows" = yes ]; then
        # The same window as on Linux: its layout measured against the Linux demo's screenshot.
        if [ -f "$top/demo/window-mode.png" ] && [ -s "$demo/window.geometry" ]; then
            echo "   layout:     the dialog's rectangle on the screen under Wine: $(cat "$demo/window.geometry")"
            convert "$shot" -crop "$(cat "$demo/window.geometry")" +repage "$demo/window-only.png"
            python3 scripts/compare-window-layout.py "$top/demo/window-mode.png" "$demo/window-only.png" |
                sed 's/^/   layout:     /' || true
        elif [ ! -s "$demo/window.geometry" ]; then
            echo "   layout:     not compared (the dialog's place on the screen is unknown)"
        else
            echo "   layout:     not compared (no demo/window-mode.png: run bash scripts/demo.sh first)"
        fi
    fi
elif [ "$photograph" = no ]; then
    echo "   screenshot: none (the window was on your desktop)"
else
    echo "   screenshot: none (the window closed before it could be taken)"
fi
# A silent run always ends with 0; window mode with the dialog's end value (0 for success).
exit "$status"
