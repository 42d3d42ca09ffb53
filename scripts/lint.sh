#!/usr/bin/env bash
# Formatting (clang-format, .clang-format) and the agreed clang-tidy checks (.clang-tidy) over the
# C++ sources. Needs the asan build's compile_commands.json (cmake --preset asan).
#   scripts/lint.sh          check; fails on any finding
#   scripts/lint.sh --fix    rewrite the files' formatting in place
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t sources < <(git ls-files 'core/*.cpp' 'core/*.hpp' 'shell/*.cpp' 'shell/*.hpp' \
  'tools/*.cpp' 'tools/*.hpp' 'tests/*.cpp' 'tests/*.hpp' 'bench/*.cpp' 'winhost/*.cpp' 'winhost/*.hpp')

if [ "${1:-}" = "--fix" ]; then
  clang-format -i "${sources[@]}"
  exit 0
fi

echo "lint: clang-format"
clang-format --dry-run --Werror "${sources[@]}"

echo "lint: clang-tidy"
# The core and the tools as the asan build compiles them (the shell needs Qt's generated files and
# the Windows backends another compiler).
mapfile -t tidy < <(printf '%s\n' "${sources[@]}" | grep -E '^(core|tools)/.*\.cpp$' | grep -v '/windows/')
printf '%s\n' "${tidy[@]}" | xargs -P "$(nproc)" -n 8 clang-tidy -p build/asan --quiet 2>/dev/null
