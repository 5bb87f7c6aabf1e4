#!/usr/bin/env bash
# Builds the benchmarks in Release into build-bench/ (BENCH_BUILD_DIR to change it)
# and prints the whole table: every figure of the program next to its bare baseline
# measured in the same run, as ratios, medians over repetitions. Arguments go to
# movra-bench (--reps N, --messages N, --alarms N, --profile). See bench/README.md.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BENCH_BUILD_DIR:-$root/build-bench}
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build_dir" -j"$(nproc)" --target movra-bench movra-bench-intake >/dev/null
"$build_dir/bin/movra-bench" "$@"
