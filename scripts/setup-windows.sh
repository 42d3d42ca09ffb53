#!/usr/bin/env bash
# Installs what the Windows cross build and its tests under Wine need, from Debian packages only:
# the mingw-w64 toolchain (posix threads), Wine 8 (64-bit), NSIS, nlohmann/json, and GoogleTest
# built from Debian's googletest sources with that toolchain. Idempotent; run as root (apt-get).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

packages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
          wine wine64 nsis nlohmann-json3-dev googletest cmake ninja-build)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "setup-windows: installing ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Header-only libraries copied into the prefix the cross build searches, so the Linux system's
# include folder (with glibc's headers) never enters a Windows build.
deps=build/windows-deps
mkdir -p "$deps/include" "$deps/share/cmake"
if [ ! -d "$deps/include/nlohmann" ] || [ /usr/include/nlohmann/json.hpp -nt "$deps/include/nlohmann/json.hpp" ]; then
  rm -rf "$deps/include/nlohmann" "$deps/share/cmake/nlohmann_json"
  cp -r /usr/include/nlohmann "$deps/include/"
  cp -r /usr/share/cmake/nlohmann_json "$deps/share/cmake/"
fi

# GoogleTest for the toolchain, from the sources Debian ships in /usr/src/googletest, into a
# prefix of the build tree. Rebuilt only when Debian's version changes.
gt_prefix=$deps
gt_version=$(dpkg-query -W -f='${Version}' googletest)
if [ "$(cat "$gt_prefix/.googletest-version" 2>/dev/null)" != "$gt_version" ]; then
  echo "setup-windows: building GoogleTest $gt_version for mingw-w64"
  rm -rf "$gt_prefix/googletest-build"
  cmake -S /usr/src/googletest -B "$gt_prefix/googletest-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$root/$gt_prefix" \
    -Dgtest_disable_pthreads=OFF -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON >/dev/null
  cmake --build "$gt_prefix/googletest-build" -j "$(nproc)" >/dev/null
  cmake --install "$gt_prefix/googletest-build" >/dev/null
  echo "$gt_version" >"$gt_prefix/.googletest-version"
fi

# The real frpc.exe and frps.exe of the pinned frp release.
bash scripts/install-frp.sh --windows
echo "setup-windows: ok"
