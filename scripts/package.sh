#!/usr/bin/env bash
# Builds the Debian packages into build-deb/ (BUILD_DIR to change it) and checks
# them with lintian; any lintian error fails the script. The packages:
#   libmovraclient1, movraclientdemo-service, movraclientdemo, movraclientdemo-tools.
# A build of its own, whatever build/ holds: the packages need the /usr prefix
# (multiarch library folder, no run path) and Debian's hardening flags; tests and
# benchmarks are off. The tree is kept, so a second run builds only what changed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build_dir=${BUILD_DIR:-$root/build-deb}

# Debian's build flags (fortify, stack protector, relro, bindnow), as dpkg-buildflags gives them.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags=$(dpkg-buildflags --get CPPFLAGS)
cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_C_FLAGS="$(dpkg-buildflags --get CFLAGS) $cppflags" \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CXXFLAGS) $cppflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" \
  -DCMAKE_SHARED_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" \
  -DMOVRA_BUILD_TESTS=OFF -DMOVRA_BUILD_BENCH=OFF >/dev/null
cmake --build "$build_dir" -j"$(nproc)"
rm -f "$build_dir"/*.deb "$build_dir"/*.ddeb
# CPack's own notes are dropped, the rest of what it says on standard error is shown.
# The library's CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA names a postinst and a
# postrm that do not exist on purpose (packaging/CMakeLists.txt: that keeps CPack from
# writing ldconfig scripts, the trigger does the job), and CPack warns about each
# ("Adding file to tar: ... #missing file: .../no-maintainer-scripts/postinst");
# those two warnings and its "Generating dependency list" lines say nothing wrong.
(cd "$build_dir" && cpack -G DEB 2>&1 >/dev/null) | awk '
  /^CPack Warning: Adding file to tar:$/ { held = $0; lines = 1; next }
  lines == 1 { held = held "\n" $0; lines = 2; next }
  lines == 2 {
    lines = 0
    if ($0 ~ /^#missing file: .*\/no-maintainer-scripts\/post(inst|rm)$/) next
    print held; print; next
  }
  /^CPackDeb: - Generating dependency list$/ { next }
  { print }
  END { if (lines) print held }
' >&2
ls "$build_dir"/*.deb

echo "== lintian"
lintian --fail-on error --display-level ">=warning" "$build_dir"/*.deb
echo "lintian: no errors"
