#!/usr/bin/env bash
# The main job on an embedded default: builds what is missing, then runs the alarm
# host simulator with the default scenario, the HTTP sink and MovraClientDemo in a
# fresh working directory whose config.json points at both. With a display the
# window opens; without one the program runs headless. Ctrl-C (or DEMO_SECONDS)
# stops everything; nothing is left running.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-$root/build}
"$root/scripts/build.sh" >/dev/null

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
echo "== MovraClientDemo in $work (host 127.0.0.1:$host_port, sink 127.0.0.1:$sink_port)"
[ ${#mode[@]} -gt 0 ] && echo "   no display: running headless; Ctrl-C stops it"
"$bin/MovraClientDemo" "${mode[@]}" &
app=$!
pids=("$app" "${pids[@]}")
if [ -n "${DEMO_SECONDS:-}" ]; then
  sleep "$DEMO_SECONDS" &
  pids+=($!)
  wait -n "$app" "$!" || true
  kill -TERM "$app" 2>/dev/null || true
fi
wait "$app" || true
