#!/usr/bin/env bash
# Installs the Debian packages MovraClientDemo needs; quiet when they are all there.
#   install-deps.sh          everything: the build, the tests, the fuzz targets, the packages
#   install-deps.sh --run    only what the programs need to build and run (the demo)
set -euo pipefail

# The programs: the window, the service, the library, the simulator and the sink.
run_packages=(
  build-essential cmake pkg-config
  qt6-base-dev libcjson-dev libjsoncpp-dev libcurl4-openssl-dev
  # CRC-32 checksums: the custody journal's records, the outbox's unfinished writes
  zlib1g-dev
  # code page 936 conversion
  libicu-dev
  # movra-sink, the HTTP receiver of the demo and the tests, with HTTPS through OpenSSL
  libcpp-httplib-dev libssl-dev
  # service notifications and journal entries of the headless program
  libsystemd-dev
  # the service's metrics: prometheus-cpp writes the text format, libmicrohttpd serves it
  prometheus-cpp-dev libmicrohttpd-dev
  # the window's Chinese texts
  fonts-wqy-microhei
)
# Everything else the tests, the fuzz targets and the packages need.
test_packages=(
  # the tests parse the library's XML with libxml2
  libxml2-dev
  # an outbox test kills the program at the rename of a written alarm
  strace
  # the journal test runs a systemd-journald of its own and reads it with journalctl;
  # the unit tests run systemd-analyze
  systemd
  # promtool (package prometheus) checks what the metrics endpoint serves
  prometheus
  # the tests; Debian's GTest CMake package names the gmock libraries too, so
  # configuring fails without libgmock-dev (the benchmarks in bench/ need nothing more)
  libgtest-dev libgmock-dev
  # Xvfb for the screenshots in docs/
  xvfb
  # the tests' standard form decoder (Python's urllib.parse)
  python3
  # a test steps the program's system clock with libfaketime
  faketime
  # AFL++ for the fuzz targets (tests/fuzz)
  afl++
  # the Debian packages: CPack reads file types, lintian checks them
  file lintian
)

packages=("${run_packages[@]}")
case "${1:-}" in
  --run) ;;
  "") packages+=("${test_packages[@]}") ;;
  *) echo "usage: $0 [--run]" >&2; exit 2 ;;
esac

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "== Installing ${#missing[@]} packages and what they need: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
apt_log=$(mktemp)
trap 'rm -f "$apt_log"' EXIT
echo "   reading the package lists (apt-get update)"
if ! "${sudo_cmd[@]}" apt-get update -qq >"$apt_log" 2>&1; then
  cat "$apt_log" >&2
  echo "apt-get update failed (output above)." >&2
  exit 1
fi
# One line per package as it is set up, so a long install shows it moves.
if ! "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" 2>&1 |
     tee "$apt_log" | awk '/^Setting up / { n++; printf "   set up %d: %s\n", n, $3; fflush() }'; then
  tail -n 30 "$apt_log" >&2
  echo "Installing the packages failed (the end of apt-get's output above)." >&2
  exit 1
fi
