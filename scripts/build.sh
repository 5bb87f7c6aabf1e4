#!/usr/bin/env bash
# Installs what is missing and builds into build/ (BUILD_DIR to change it).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh"
extra=()
[ "${CI:-}" = "true" ] && extra+=(-DMOVRA_WERROR=ON)
cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${extra[@]}" >/dev/null
cmake --build "$build_dir" -j"$(nproc)"
