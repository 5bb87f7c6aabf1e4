#!/usr/bin/env bash
# The chaos run for as long as asked (CI runs it as e2e_chaos_test for a minute, half that in
# the sanitizer builds):
#   ./scripts/chaos.sh --minutes 30 [--rate 5] [--every 3] [--seed N]
# Builds first (as scripts/build.sh does), then runs alarms through the real program,
# library, host simulator and sink while faults come every few seconds (the disk-full
# spells only as root, which may mount a tmpfs); the last lines give the figures; exit
# status 0 when no alarm was lost, no repeat changed its id and every link began with
# the program's hello.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-$root/build}
"$root/scripts/build.sh" >/dev/null
export MOVRA_BIN_DIR=$build_dir/bin MOVRA_LIB_DIR=$build_dir/lib QT_QPA_PLATFORM=offscreen
if [ $# -eq 0 ]; then set -- --minutes 30; fi
exec "$build_dir/tests/e2e_chaos_test" "$@"
