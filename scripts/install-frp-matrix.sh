#!/usr/bin/env bash
# Builds frpc and frps of each frp release in tools/frp/matrix.txt into build/frp-matrix/<version>/
# from the Go module proxy, for the version matrix of the test command. A release whose programs
# are there and answer -v with its number is not built again, so a second run builds nothing.
# Prints one line per release: "<version> <folder>" (and "too-old" before the too-old one).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=build/frp-matrix
command -v go >/dev/null || { echo "install-frp-matrix: Go is not installed" >&2; exit 1; }
flags=(-trimpath -tags noweb -ldflags "-s -w")

have() { [ -x "$1" ] && [ "$("$1" -v 2>/dev/null)" = "$2" ]; }

build_release() {  # version, programs...
  local version=$1; shift
  local dir="$out/$version" ok=1 p
  for p in "$@"; do have "$dir/$p" "$version" || ok=0; done
  ((ok)) && return 0
  echo "install-frp-matrix: building ${*} $version" >&2
  # A module of its own per release: frp's module needs its own dependency versions, which a
  # require line resolves; `go install …@version` would ask the proxy for lists it does not serve.
  mkdir -p "$dir/mod"
  printf 'module tovra.local/frp-matrix\n\ngo 1.22\n\nrequire github.com/fatedier/frp v%s\n' \
    "$version" >"$dir/mod/go.mod"
  local pkgs=()
  for p in "$@"; do pkgs+=("github.com/fatedier/frp/cmd/$p"); done
  (cd "$dir/mod" && GOFLAGS=-mod=mod go build "${flags[@]}" -o "$root/$dir/" "${pkgs[@]}")
}

while read -r a b; do
  case "$a" in ''|'#'*) continue ;; esac
  if [ "$a" = too-old ]; then
    build_release "$b" frpc
    echo "too-old $b $out/$b"
  else
    build_release "$a" frpc frps
    echo "$a $out/$a"
  fi
done <tools/frp/matrix.txt
