#!/usr/bin/env bash
# Builds the app and runs it with the real frpc against the bundled demo platform and a real frps
# on loopback, with its own data folder so a real configuration is never touched.
# The platform listens on 127.0.0.1:18620 and frps on 7000; when another program holds either
# (or frpc's admin port 7400), free ports are taken instead, printed, and written into the demo
# data folder's configuration so the app uses them. QTWEBENGINE_REMOTE_DEBUGGING, when set,
# reaches the app (its DevTools port), as does the rest of the environment. TOVRA_DEMO_DIR moves
# the demo's folders (default build/demo).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# TOVRA_RUN_PRESET lets the test command reuse the build it has just made (ci) instead of building
# the same programs once more; both presets put them in build/bin.
preset="${TOVRA_RUN_PRESET:-dev}"
cmake --preset "$preset" >/dev/null
# Only the programs the demo needs; the tests are built by scripts/test.sh.
cmake --build --preset "$preset" -j "$(nproc)" --target tovra tovra-cli tovra-demo-platform

demo_dir="${TOVRA_DEMO_DIR:-$PWD/build/demo}"
mkdir -p "$demo_dir/data"
export XDG_DATA_HOME="$demo_dir/data"

demo_pid=
stop_demo() { if [ -n "$demo_pid" ]; then kill "$demo_pid" 2>/dev/null || true; wait "$demo_pid" 2>/dev/null || true; fi; }
trap stop_demo EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Points the demo configuration at this run's platform, frps and a usable frpc admin port. Reads
# and saves it through tovra-cli, so a first run keeps the app's own defaults (the preset tunnel)
# and nothing is written when everything already matches.
point_config() {
  python3 - "$1" "$2" <<'EOF'
import json, subprocess, sys
api_port, frps_port = int(sys.argv[1]), int(sys.argv[2])

def ask(cmd, args=None):
    line = json.dumps({"cmd": cmd, "args": args or {}}) + "\n"
    out = subprocess.run(["build/bin/tovra-cli"], input=line, capture_output=True, text=True,
                         check=True).stdout
    for reply in map(json.loads, filter(None, out.splitlines())):
        if "ok" in reply:
            return reply["ok"]
        if "err" in reply:
            sys.exit(f"run: {cmd}: {reply['err']}")
    sys.exit(f"run: {cmd}: no answer from tovra-cli")

config = ask("get_config")
wanted = {"apiBase": f"http://127.0.0.1:{api_port}", "serverAddr": "127.0.0.1",
          "serverPort": frps_port}
web = subprocess.run([sys.executable, "scripts/ports.py", "pick", str(config["webPort"])],
                     capture_output=True, text=True, check=True).stdout.split()[0]
if int(web) != config["webPort"]:
    print(f"run: frpc's admin port {config['webPort']} is taken; using {web}")
    wanted["webPort"] = int(web)
if any(config.get(k) != v for k, v in wanted.items()):
    config.update(wanted)
    ask("save_client_config", {"config": config})
EOF
}

if [ -x build/bin/tovra-demo-platform ]; then
  read -r api_port frps_port < <(python3 scripts/ports.py pick 18620 7000 | paste -sd' ')
  [ "$api_port" = 18620 ] || echo "run: port 18620 is taken; the demo platform uses $api_port"
  [ "$frps_port" = 7000 ] || echo "run: port 7000 is taken; frps uses $frps_port"
  point_config "$api_port" "$frps_port"
  # The real frps (built by setup); the app finds the real frpc in build/frp/bin. The platform
  # keeps its leases in the demo folder across runs.
  build/bin/tovra-demo-platform --listen "127.0.0.1:$api_port" --frps-port "$frps_port" \
      --frps-bin build/frp/bin/frps --state "$demo_dir/platform" \
      --data tools/demo_platform/demo.json --files "$demo_dir/files" &
  demo_pid=$!
  # The app asks the platform for announcements at once; wait until it answers (or died).
  for _ in $(seq 100); do
    python3 scripts/ports.py pick "$api_port" | grep -qx "$api_port" || break
    kill -0 "$demo_pid" 2>/dev/null || { echo "run: the demo platform did not start" >&2; exit 1; }
    sleep 0.1
  done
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
