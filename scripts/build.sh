#!/usr/bin/env bash
# Installs what is missing and builds into build/ (BUILD_DIR to change it).
#   build.sh             everything: the programs, the tests, the benchmarks, the fuzz targets
#   build.sh --programs  only the window, the service, the library, the simulator and the
#                        sink, with only the packages they need (the demo); a build
#                        directory configured with the tests keeps them
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-$root/build}

options=()
targets=()
case "${1:-}" in
  --programs)
    "$root/scripts/install-deps.sh" --run
    # A first configure leaves out the tests and the benchmarks (they need more packages
    # and add nothing to the programs); one that has them keeps them.
    if [ ! -f "$build_dir/CMakeCache.txt" ]; then
      options+=(-DMOVRA_BUILD_TESTS=OFF -DMOVRA_BUILD_BENCH=OFF)
    fi
    targets=(--target programs)
    ;;
  "")
    "$root/scripts/install-deps.sh"
    options+=(-DMOVRA_BUILD_TESTS=ON -DMOVRA_BUILD_BENCH=ON)
    ;;
  *) echo "usage: $0 [--programs]" >&2; exit 2 ;;
esac

# MOVRA_WERROR=ON turns every warning into an error; MOVRA_LINE_TABLES_ONLY (on unless
# set to OFF) keeps only line tables as debug information: enough for a backtrace with
# file and line, and a quarter less compile time than full debug information.
echo "== Configuring the build in $build_dir"
configure_log=$(mktemp)
trap 'rm -f "$configure_log"' EXIT
if ! cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
       -DMOVRA_WERROR="${MOVRA_WERROR:-OFF}" -DMOVRA_LINE_TABLES_ONLY="${MOVRA_LINE_TABLES_ONLY:-ON}" \
       "${options[@]}" >"$configure_log" 2>&1; then
  cat "$configure_log" >&2
  echo "Configuring the build failed (output above)." >&2
  exit 1
fi
echo "== Building ${targets[*]:+the programs }with $(nproc) jobs"
cmake --build "$build_dir" -j"$(nproc)" "${targets[@]}"
