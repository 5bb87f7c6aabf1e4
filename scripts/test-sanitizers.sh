#!/usr/bin/env bash
# Builds with a sanitizer into its own folder and runs the tests it covers:
#   ./scripts/test-sanitizers.sh address   AddressSanitizer + UndefinedBehaviorSanitizer,
#                                          every test (build-asan/; the same build carries
#                                          the fuzz targets: FUZZ_BUILD_DIR=build-asan
#                                          tests/fuzz/run.sh then only adds them)
#   ./scripts/test-sanitizers.sh thread    ThreadSanitizer, the suites without a window:
#                                          chain, intake, library, logging, end to end (build-tsan/)
# Only the tests' own targets (and what they depend on) are built; no benchmarks.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:?usage: $0 address|thread}
case "$kind" in
  address) build_dir=$root/build-asan; tests='.'; fuzz=ON ;;
  thread) build_dir=$root/build-tsan; tests='^(forwarding|hostlink|movraclient|logging|e2e)_'; fuzz=OFF ;;
  *) echo "usage: $0 address|thread" >&2; exit 2 ;;
esac

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMOVRA_SANITIZE="$kind" -DMOVRA_FUZZ=$fuzz \
  -DMOVRA_BUILD_BENCH=OFF -DMOVRA_WERROR="${MOVRA_WERROR:-OFF}" >/dev/null
# Each test's executable is a target of the same name.
mapfile -t targets < <(cd "$build_dir" && ctest -N -R "$tests" | sed -n 's/^ *Test *#[0-9]*: //p')
cmake --build "$build_dir" -j"$(nproc)" --target "${targets[@]}"
cd "$build_dir"
ctest --output-on-failure -j2 --timeout 600 -R "$tests"
