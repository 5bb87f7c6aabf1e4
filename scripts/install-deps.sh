#!/usr/bin/env bash
# Installs the Debian packages needed to build, test and run MovraClientDemo.
# Idempotent and quiet when everything is already there.
set -euo pipefail

packages=(
  # the build
  build-essential cmake pkg-config
  qt6-base-dev libcjson-dev libjsoncpp-dev libcurl4-openssl-dev
  # CRC-32 checksums: the custody journal's records, the outbox's unfinished writes
  zlib1g-dev
  # code page 936 conversion
  libicu-dev
  # movra-sink and the tests' loopback HTTP receiver; OpenSSL for their HTTPS and
  # for the certificates the tests make
  libcpp-httplib-dev libssl-dev
  # the tests parse the library's XML with libxml2
  libxml2-dev
  # an outbox test kills the program at the rename of a written alarm
  strace
  # service notifications and journal entries of the headless program; the journal
  # test runs a systemd-journald of its own and reads it with journalctl
  libsystemd-dev systemd
  # the service's metrics endpoint; promtool (package prometheus) checks what it serves
  prometheus-cpp-dev prometheus
  # the tests; Debian's GTest CMake package names the gmock libraries too, so
  # configuring fails without libgmock-dev (the benchmarks in bench/ need nothing more)
  libgtest-dev libgmock-dev
  # the window's Chinese texts, and Xvfb for the screenshots in docs/
  fonts-wqy-microhei xvfb
  # the tests' standard form decoder (Python's urllib.parse)
  python3
  # AFL++ for the fuzz targets (tests/fuzz)
  afl++
  # the Debian packages: CPack reads file types, lintian checks them
  file lintian
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
