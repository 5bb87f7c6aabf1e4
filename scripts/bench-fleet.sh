#!/usr/bin/env bash
# Builds movra-bench-fleet into build/ (BUILD_DIR to change it; configured as
# scripts/build.sh does when it is not yet) and runs it for 1, 10 and 50 instances
# (FLEET_SIZES="1 10 50" to change), then prints the table of bench/README.md with
# one row per size. Other arguments go to every run: --seconds S, --status-rate R,
# --alarm-every S, --big COUNT SIZE, --retry on, --program PATH --args "...".
# Exit status 1 when a run was broken (an alarm lost or unnamed, an instance ended).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-$root/build}
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build_dir" -j"$(nproc)" --target movra-bench-fleet >/dev/null

out=$(mktemp)
trap 'rm -f "$out"' EXIT
header=""
rows=()
status=0
for n in ${FLEET_SIZES:-1 10 50}; do
  if ! "$build_dir/bin/movra-bench-fleet" --instances "$n" "$@" | tee "$out"; then
    status=1
  fi
  [ -n "$header" ] || header=$(grep -A1 '^| instances' "$out" || true)
  rows+=("$(grep '^| [0-9]' "$out" | tail -n 1 || true)")
  echo
done
echo "$header"
printf '%s\n' "${rows[@]}"
exit "$status"
