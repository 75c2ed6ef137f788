#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing.
set -euo pipefail
PKGS=(cmake ninja-build g++ pkg-config qt6-base-dev libgl-dev libgtest-dev libgmock-dev
      # The power-scan window's plot and its SVG pictures
      qt6-charts-dev qt6-svg-dev
      libbenchmark-dev libcli11-dev nlohmann-json3-dev fonts-liberation2 xvfb xauth
      # Liberation Sans Narrow: the dialogs' and the banners' face
      fonts-liberation
      # Real key events for the window tests under Xvfb (tests/x11/)
      libx11-dev libxtst-dev
      clang libclang-rt-14-dev
      # The network serial server the tests put between the program and the simulator
      ser2net
      # The Python module and its tests (for Debian's /usr/bin/python3)
      python3-dev pybind11-dev python3-pytest python3-pymeasure
      # deze-scpi's tests and benchmarks: PyVISA with its pure-Python backend; socat by hand
      python3-pyvisa python3-pyvisa-py socat
      # Packages: .deb building and its checks (packaging/check-package.sh)
      dpkg-dev file scdoc librsvg2-bin lintian desktop-file-utils appstream man-db
      # Windows build under Wine (tests/win/run-wine-tests.sh)
      wine wine64 g++-mingw-w64-x86-64-posix googletest
      # deze-tango: cppTango for the server, PyTango for its tests; the Tango database server
      # and MariaDB for the test against a real database (a private instance, see
      # tests/tango/README.md)
      libtango-dev python3-tango tango-db mariadb-server
      # Repeated builds (CI on the same machine, the three builds of test.sh) from the cache
      ccache
      "$@")
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  SUDO="sudo"
fi
echo "Installing: ${missing[*]}"
$SUDO apt-get update -qq
# tango-db would create its database at install through dbconfig-common and asks where the
# Tango host is: the tests run their own database, so nothing is configured here and nothing
# is asked.
if command -v debconf-set-selections >/dev/null; then
  $SUDO debconf-set-selections <<'SEL'
tango-db tango-db/dbconfig-install boolean false
tango-common tango-common/tango-host string localhost:10000
SEL
fi
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
