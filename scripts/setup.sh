#!/usr/bin/env bash
# Installs what the build, the app and the tests need, skipping what is already present.
# Idempotent; run as root (apt-get) on Debian 12.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  # build
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev libfuzzer-14-dev
  clang-format clang-tidy
  nlohmann-json3-dev libcpp-httplib-dev libcurl4-openssl-dev libssl-dev libsystemd-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # desktop shell
  qt6-base-dev qt6-webengine-dev qt6-webengine-dev-tools qt6-webchannel-dev libqt6webenginecore6-bin
  libgl1-mesa-dev qt6-translations-l10n
  # front-end and browser tests
  chromium
  # real-window and system tests
  xvfb xauth trayer openbox fonts-noto-cjk xdotool x11-utils imagemagick desktop-file-utils xclip
  dunst dbus-daemon
  tinyproxy iproute2 python3 procps curl ca-certificates
  # the Debian package and its checks
  dpkg-dev xz-utils lintian appstream
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Node.js: the machine's own (20 here) when present, Debian's otherwise.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then missing+=(nodejs npm); fi

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# npm packages, reinstalled only when the lock file changed since the last install.
for dir in ui tests/shell bench; do
  [ -f "$dir/package-lock.json" ] || continue
  stamp="$dir/node_modules/.tovra-lock-stamp"
  if [ ! -f "$stamp" ] || ! cmp -s "$dir/package-lock.json" "$stamp"; then
    echo "setup: npm ci in $dir"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$dir/package-lock.json" "$stamp"
  fi
done
# The real frpc and frps of the pinned frp release, built into build/frp/ (Go from the machine).
bash scripts/install-frp.sh ${TOVRA_SETUP_WINDOWS:+--windows}
# The Windows cross build's toolchain, Wine and NSIS (the test command's Windows step runs this
# itself; TOVRA_SETUP_WINDOWS=1 asks for it here too).
if [ -n "${TOVRA_SETUP_WINDOWS:-}" ]; then bash scripts/setup-windows.sh; fi
echo "setup: ok"
