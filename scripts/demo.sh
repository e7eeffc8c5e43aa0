#!/usr/bin/env bash
# Builds the launcher and runs "SKVLauncher SilentUpdate" in a demo deployment under ./demo, against
# a product server stand-in on 127.0.0.1:
#   demo/root    the system root (registry hive, trust anchors, runtime folder)
#   demo/deploy  the launcher's folder and current directory
# The log lands beside the deployment folder, as it does in a real installation.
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
# A product server on 127.0.0.1, the deployment's CA bundle and its signed libcurl.dll.
server_url=$(scripts/demo-network.sh "$demo")
trap 'scripts/demo-network.sh --stop "$demo"' EXIT
# Installed engines and patterns, and newer ones published on the component-update service.
components=$(scripts/demo-components.sh "$demo")
sed -e "s|@SERVER@|$server_url|g" assets/DLConfig.sample.xml |
    awk -v components="$components" '/@COMPONENTS@/ { print components; next } { print }' >"$demo/DLConfig.src.xml"
build/bin/skv-scramble "$demo/DLConfig.src.xml" "$demo/deploy/DLConfig.xml"
# The scanner's own configuration, as an installed scanner leaves it.
mkdir -p "$demo/deploy/Skyvane"
build/bin/skv-scramble assets/config.sample.xml "$demo/deploy/Skyvane/config.xml"
# Every level of the launcher's own lines, so the demo shows the whole run.
cat >"$demo/root/etc-registry.tmp" <<'REG'
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\SOFTWARE\ZorvikLabs\Skyvane]
"DebugLevel"=dword:22000fff
REG
mkdir -p "$demo/root/etc/skyvane"
mv "$demo/root/etc-registry.tmp" "$demo/root/etc/skyvane/registry.reg"

echo "== running: (cd $demo/deploy && ./SKVLauncher SilentUpdate)"
set +e
(cd "$demo/deploy" && ./SKVLauncher SilentUpdate)
code=$?
set -e
log=$demo/SKVLauncher.log
echo "== exit code: $code"
echo "== log: $log"
cat "$log"
echo "== what the run did:"
grep -oE '\] [^[]*(CONFIG:SKVMainPath.*|Test connection successful\.|No internet connection:|An instance is already running\.|Failed loading configuration|Fail reading Quenta config.*|Launching Skyvane \.\.\.)\[' "$log" \
    | sed -e 's/^\] /   /' -e 's/\[$//' || true
echo "== components before and after the update (klass 2 engines, 3 patterns; origin = installed, result = after):"
grep -oE '\] Component\[[0-9]+\][^[]*' "$log" | sed -e 's/^\] /   /' || true
exit "$code"
