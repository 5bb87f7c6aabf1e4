#!/usr/bin/env bash
# Installs what is missing and builds into build/ (BUILD_DIR to change it).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh"
# MOVRA_WERROR=ON turns every warning into an error; MOVRA_LINE_TABLES_ONLY=ON keeps only
# line tables as debug information, which builds faster (.ci/run sets both).
configure_log=$(mktemp)
trap 'rm -f "$configure_log"' EXIT
if ! cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
       -DMOVRA_WERROR="${MOVRA_WERROR:-OFF}" -DMOVRA_LINE_TABLES_ONLY="${MOVRA_LINE_TABLES_ONLY:-OFF}" \
       >"$configure_log" 2>&1; then
  cat "$configure_log" >&2
  echo "Configuring the build failed (output above)." >&2
  exit 1
fi
cmake --build "$build_dir" -j"$(nproc)"
