#!/usr/bin/env bash
# The main job on an embedded default: installs what the programs need, builds only
# them (the tests are ./scripts/test.sh's job), then runs the alarm host simulator
# with the default scenario, the HTTP sink and MovraClientDemo in a fresh working
# directory whose config.json points at both. With a display the window opens;
# without one the program runs headless. Ctrl-C (or DEMO_SECONDS) stops everything;
# nothing is left running.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-$root/build}
export BUILD_DIR=$build_dir
"$root/scripts/build.sh" --programs

bin=$build_dir/bin
work=$(mktemp -d "${TMPDIR:-/tmp}/movra-demo.XXXXXX")
pids=()

cleanup() {
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  echo
  echo "== Logs and records in $work"
  (cd "$work" && ls -1 -- *.log *.json *.txt 2>/dev/null | sed 's/^/   /')
  echo "== What the HTTP service received (UTF-8):"
  if [ -s "$work/sink-bodies.txt" ]; then sed 's/^/   /' "$work/sink-bodies.txt"; else echo "   (nothing)"; fi
}
trap cleanup EXIT
trap 'exit 0' INT TERM

# Prints the port a started tool listens on, from its "listening HOST:PORT" line.
wait_for_port() {
  local log=$1
  for _ in $(seq 1 100); do
    local line
    line=$(grep -m1 '^listening ' "$log" 2>/dev/null || true)
    if [ -n "$line" ]; then echo "${line##*:}"; return 0; fi
    sleep 0.1
  done
  echo "could not start: $(head -n 3 "$log")" >&2
  return 1
}

cd "$work"
echo "== Starting the simulated alarm host (movra-hostsim) and the HTTP sink (movra-sink)"
"$bin/movra-sink" --port 0 --out "$work/sink-bodies.txt" >sink.out 2>&1 &
pids+=($!)
"$bin/movra-hostsim" --port 0 --scenario "$root/tools/hostsim/scenarios/default.json" >hostsim.out 2>&1 &
pids+=($!)
sink_port=$(wait_for_port sink.out)
host_port=$(wait_for_port hostsim.out)

cat >config.json <<JSON
{
  // written by the demo: the simulated alarm host and the HTTP sink on this machine
  "ip": "127.0.0.1",
  "port": "$host_port",
  "timeout": "3000",
  "url": "http://127.0.0.1:$sink_port/alarm"
}
JSON

mode=(--headless)
[ -n "${DISPLAY:-}" ] && mode=()
echo "   host 127.0.0.1:$host_port, sink 127.0.0.1:$sink_port"
echo "== Starting MovraClientDemo in $work; Ctrl-C stops everything"
if [ ${#mode[@]} -gt 0 ]; then
  echo "   no display: running headless; what it says follows, and each alarm the sink takes"
else
  echo "   the window lists every message (alarms in red); each alarm the sink takes follows"
fi
"$bin/MovraClientDemo" "${mode[@]}" &
app=$!
pids=("$app" "${pids[@]}")
# Each body the sink takes is shown as it arrives; tail ends with the program.
touch sink-bodies.txt
tail -n +1 -F --pid="$app" sink-bodies.txt 2>/dev/null | sed -u 's/^/   the HTTP sink took: /' &
pids+=($!)
if [ -n "${DEMO_SECONDS:-}" ]; then
  sleep "$DEMO_SECONDS" &
  pids+=($!)
  wait -n "$app" "$!" || true
  kill -TERM "$app" 2>/dev/null || true
fi
wait "$app" || true
