#!/usr/bin/env bash
# Builds the app and runs it with the real frpc against the bundled demo platform and a real frps
# on loopback, with its own data folder so a real configuration is never touched.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset dev >/dev/null
# Only the programs the demo needs; the tests are built by scripts/test.sh.
cmake --build --preset dev -j "$(nproc)" --target tovra tovra-cli tovra-demo-platform

demo_dir="$PWD/build/demo"
mkdir -p "$demo_dir/data"
export XDG_DATA_HOME="$demo_dir/data"

if [ -x build/bin/tovra-demo-platform ]; then
  # The real frps (built by setup) on 7000; the app finds the real frpc in build/frp/bin.
  build/bin/tovra-demo-platform --listen 127.0.0.1:18620 --frps-port 7000 \
      --frps-bin build/frp/bin/frps \
      --data tools/demo_platform/demo.json --files "$demo_dir/files" &
  demo_pid=$!
  trap 'kill $demo_pid 2>/dev/null || true' EXIT
fi

if [ -x build/bin/tovra ]; then
  if [ -z "${DISPLAY:-}" ]; then
    echo "run: no display; starting the app under xvfb-run"
    exec_prefix=(xvfb-run -a -s "-screen 0 1280x900x24")
  else
    exec_prefix=()
  fi
  QTWEBENGINE_DISABLE_SANDBOX=${QTWEBENGINE_DISABLE_SANDBOX:-$([ "$(id -u)" -eq 0 ] && echo 1 || echo 0)} \
    "${exec_prefix[@]}" build/bin/tovra
else
  echo "run: the desktop app is not built yet; starting the headless host tovra-cli."
  echo 'run: type requests such as {"cmd":"get_config"} (Ctrl-D ends).'
  build/bin/tovra-cli
fi
