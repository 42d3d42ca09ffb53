#!/usr/bin/env bash
# Builds the pinned frp release's frpc and frps into build/frp/ (not the system), and frpc.exe for
# Windows when asked (--windows). Skips what is already there at the pinned version.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
mod=tools/frp
version=$(awk '$1 == "github.com/fatedier/frp" { print $2; exit }' "$mod/go.mod")
[ -n "$version" ] || { echo "install-frp: no frp version in $mod/go.mod" >&2; exit 1; }
out=build/frp
want_windows=0
[ "${1:-}" = "--windows" ] && want_windows=1

command -v go >/dev/null || { echo "install-frp: Go is not installed" >&2; exit 1; }
flags=(-trimpath -tags noweb -ldflags "-s -w")

have_version() { [ -x "$1" ] && [ "v$("$1" -v 2>/dev/null)" = "$version" ]; }

if have_version "$out/bin/frpc" && have_version "$out/bin/frps"; then
  :
else
  echo "install-frp: building frpc and frps $version"
  mkdir -p "$out/bin"
  (cd "$mod" && GOBIN="$root/$out/bin" GOFLAGS=-mod=mod go install "${flags[@]}" tool)
fi

if ((want_windows)); then
  stamp="$out/windows/.version"
  if [ ! -f "$out/windows/frpc.exe" ] || [ "$(cat "$stamp" 2>/dev/null)" != "$version" ]; then
    echo "install-frp: building frpc.exe $version for Windows"
    mkdir -p "$out/windows"
    (cd "$mod" && GOOS=windows GOARCH=amd64 GOFLAGS=-mod=mod \
       go build "${flags[@]}" -o "$root/$out/windows/" github.com/fatedier/frp/cmd/frpc github.com/fatedier/frp/cmd/frps)
    echo "$version" >"$stamp"
  fi
fi

# frp's licence travels with its programs.
if [ ! -f "$out/LICENSE" ]; then
  dir=$(cd "$mod" && go list -m -f '{{.Dir}}' github.com/fatedier/frp)
  cp "$dir/LICENSE" "$out/LICENSE"
  chmod 0644 "$out/LICENSE"
fi
echo "install-frp: frp $version in $out"
