#!/usr/bin/env bash
# Builds the fuzz targets (gcc, AddressSanitizer + UndefinedBehaviorSanitizer, AFL++'s
# coverage) into build-fuzz/ and fuzzes them one after another, each from its seed
# corpus for SECONDS (default 30). Fails when a target broke a property or crashed; the
# inputs are left in build-fuzz/findings/<target>/default/crashes/.
#   tests/fuzz/run.sh                          every target, 30 s each
#   FUZZ_BUILD_DIR=$PWD/build-asan tests/fuzz/run.sh 15   what CI runs, in the ASan build
#   tests/fuzz/run.sh 1800 messagechain        one target for 30 minutes
# A finding becomes a regression: copy the input into regressions/<target>/ and mend the
# fault; the target's replay test then keeps it fixed in every build.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
seconds=${1:-30}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(framedecoder codepage logline compactjson messagechain)
build_dir=${FUZZ_BUILD_DIR:-$root/build-fuzz}

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMOVRA_FUZZ=ON -DMOVRA_SANITIZE=address \
  -DMOVRA_BUILD_BENCH=OFF -DMOVRA_WERROR="${MOVRA_WERROR:-OFF}" >/dev/null
cmake --build "$build_dir" -j"$(nproc)" --target "${targets[@]/#/fuzz_}"

# A machine shared with others (no CPU binding, no governor check) without a crash
# handler of AFL's liking; no screen.
export AFL_SKIP_CPUFREQ=1 AFL_NO_AFFINITY=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_UI=1
export QT_QPA_PLATFORM=offscreen
mkdir -p "$build_dir/findings"
passed=0
failed=0
for target in "${targets[@]}"; do
  findings=$build_dir/findings/$target
  rm -rf "$findings"
  echo "== fuzz_$target for ${seconds} s"
  afl-fuzz -V "$seconds" -t 5000 -i "$here/corpus/$target" -o "$findings" -- "$build_dir/fuzz/fuzz_$target" \
    >"$build_dir/findings-$target.log" 2>&1 || { tail -n 20 "$build_dir/findings-$target.log"; failed=$((failed + 1)); continue; }
  stats=$findings/default/fuzzer_stats
  awk -F' *: *' '/^(execs_done|execs_per_sec|corpus_count|saved_crashes|saved_hangs|bitmap_cvg)/ {printf "   %s %s\n", $1, $2}' "$stats"
  crashes=$(grep '^saved_crashes' "$stats" | awk '{print $3}')
  if [ "$crashes" != "0" ]; then
    echo "   fuzz_$target broke a property; inputs:" >&2
    ls "$findings"/default/crashes/id:* >&2
    failed=$((failed + 1))
  else
    passed=$((passed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
