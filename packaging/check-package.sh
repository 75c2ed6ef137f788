#!/usr/bin/env bash
# Builds the .deb and the .tar.gz from a build tree and checks them as a user meets them:
# the control fields, lintian (no errors), the desktop entry and the AppStream metainfo
# validated, then the .deb unpacked into an empty root, from which dezectl, deze-sim and the
# window run (and deze-tango from its own .deb, read through PyTango); the window (offscreen) makes one request to the unpacked simulator and shows
# the answer, and dezectl makes one too.
#   packaging/check-package.sh [BUILD_DIR]        (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=$(realpath "${1:-build}")

step() { echo "-- $*"; }
fail() { echo "check-package: $*" >&2; exit 1; }
# Runs "$@" until it succeeds, for at most SECONDS seconds.
wait_for() {
  local seconds=$1 end
  shift
  end=$((SECONDS + seconds))
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.05
  done
}

TMP=$(mktemp -d /tmp/deze-package-XXXXXX)
SIM_PID=""
SCPI_PID=""
TANGO_PID=""
cleanup() {
  if [ -n "$TANGO_PID" ]; then kill "$TANGO_PID" 2>/dev/null || true; wait "$TANGO_PID" 2>/dev/null || true; fi
  if [ -n "$SCPI_PID" ]; then kill "$SCPI_PID" 2>/dev/null || true; wait "$SCPI_PID" 2>/dev/null || true; fi
  if [ -n "$SIM_PID" ]; then kill "$SIM_PID" 2>/dev/null || true; wait "$SIM_PID" 2>/dev/null || true; fi
  rm -rf "$TMP"
}
trap cleanup EXIT

step "build the packages"
TARGETS=(deze dezectl deze-sim deze_packaging_files deze_window_probe)
# The build's targets, read whole: grep -q on the pipe would end the listing early (SIGPIPE,
# a failure under pipefail).
BUILD_TARGETS=$(cmake --build "$BUILD" --target help)
# The SCPI server, when the build has it.
SCPI_SERVER=0
if grep -qE '(^|[.][.][.] )deze-scpi(:|$)' <<<"$BUILD_TARGETS"; then
  TARGETS+=(deze-scpi)
  SCPI_SERVER=1
fi
# The Tango server, when the build has it (cppTango found): a package of its own.
TANGO_SERVER=0
if grep -qE '(^|[.][.][.] )deze-tango(:|$)' <<<"$BUILD_TARGETS"; then
  TARGETS+=(deze-tango)
  TANGO_SERVER=1
fi
# The Python module, when the build has it (pybind11 found).
PYTHON_MODULE=0
if grep -qE '(^|[.][.][.] )deze_python(:|$)' <<<"$BUILD_TARGETS"; then
  TARGETS+=(deze_python)
  PYTHON_MODULE=1
fi
cmake --build "$BUILD" --target "${TARGETS[@]}" >/dev/null
rm -rf "$BUILD/packages"
# Packing installs into a staging root: the service's options file must not reach this /etc.
HAD_DEFAULTS=0
[ ! -e /etc/default/deze-scpi ] || HAD_DEFAULTS=1
(cd "$BUILD" && cpack -G "DEB;TGZ" >"$TMP/cpack.log" 2>&1) || { cat "$TMP/cpack.log" >&2; fail "cpack"; }
if [ "$HAD_DEFAULTS" -eq 0 ] && [ -e /etc/default/deze-scpi ]; then
  fail "cpack wrote /etc/default/deze-scpi on this machine"
fi
VERSION=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD/CMakeCache.txt")
DEB=$BUILD/packages/deze-demo_${VERSION}_$(dpkg --print-architecture).deb
TGZ=$(ls "$BUILD"/packages/deze-demo-"$VERSION"-*.tar.gz)
[ -f "$DEB" ] || fail "no $DEB"
TANGO_DEB=$BUILD/packages/deze-demo-tango_${VERSION}_$(dpkg --print-architecture).deb
if [ "$TANGO_SERVER" -eq 1 ]; then
  [ -f "$TANGO_DEB" ] || fail "no $TANGO_DEB"
fi
ls "$BUILD"/packages/

step "control fields"
field() { dpkg-deb -f "$DEB" "$1"; }
[ "$(field Package)" = deze-demo ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$VERSION" ] || fail "Version: $(field Version), project $VERSION"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
# Depends comes from dpkg-shlibdeps: the C library and, for the window, Qt Widgets.
echo "Depends: $(field Depends)"
for lib in libc6 libstdc++6 libqt6widgets6; do
  field Depends | grep -qw "$lib" || fail "Depends lacks $lib"
done
TGZ_FILES=$(tar -tzf "$TGZ")
grep -q '/bin/dezectl$' <<<"$TGZ_FILES" || fail "$TGZ holds no bin/dezectl"
if [ "$SCPI_SERVER" -eq 1 ]; then
  grep -q '^[^/]*/etc/default/deze-scpi$' <<<"$TGZ_FILES" || fail "$TGZ holds no etc/default/deze-scpi"
fi

step "lintian"
# Warnings are shown, errors fail.
lintian_rc=0
lintian --fail-on error --display-level '>=warning' "$DEB" >"$TMP/lintian.out" 2>&1 || lintian_rc=$?
grep -v '^running with root privileges' "$TMP/lintian.out" || true
[ "$lintian_rc" -eq 0 ] || fail "lintian reports errors"
if [ "$TANGO_SERVER" -eq 1 ]; then
  lintian_rc=0
  lintian --fail-on error --display-level '>=warning' "$TANGO_DEB" >"$TMP/lintian-tango.out" 2>&1 || lintian_rc=$?
  grep -v '^running with root privileges' "$TMP/lintian-tango.out" || true
  [ "$lintian_rc" -eq 0 ] || fail "lintian reports errors in $(basename "$TANGO_DEB")"
  # The main package stays free of Tango: the server and its libraries are in the other one.
  ! dpkg-deb -f "$DEB" Depends | grep -qw libtango9 || fail "$(basename "$DEB") depends on libtango9"
  dpkg-deb -f "$TANGO_DEB" Depends | grep -qw libtango9 || fail "$(basename "$TANGO_DEB") lacks libtango9"
  if dpkg-deb -c "$DEB" | grep -q deze-tango; then fail "deze-tango in $(basename "$DEB")"; fi
fi

step "unpack into an empty root"
ROOT=$TMP/root
dpkg-deb -x "$DEB" "$ROOT"
SHARE=$ROOT/usr/share
for f in usr/bin/deze usr/bin/dezectl usr/bin/deze-sim \
         usr/share/man/man1/deze.1.gz usr/share/man/man1/dezectl.1.gz usr/share/man/man1/deze-sim.1.gz \
         usr/share/bash-completion/completions/dezectl usr/share/doc/deze-demo/copyright; do
  [ -e "$ROOT/$f" ] || fail "missing from the package: /$f"
done

if [ "$SCPI_SERVER" -eq 1 ]; then
  step "the SCPI server's files and its service"
  for f in usr/bin/deze-scpi usr/share/man/man1/deze-scpi.1.gz usr/lib/systemd/system/deze-scpi.service \
           etc/default/deze-scpi; do
    [ -e "$ROOT/$f" ] || fail "missing from the package: /$f"
  done
  # The options file is the administrator's, and the unit reads it; the unit is not enabled.
  dpkg-deb -I "$DEB" conffiles | grep -qx /etc/default/deze-scpi || fail "/etc/default/deze-scpi is no conffile"
  grep -qx 'EnvironmentFile=-/etc/default/deze-scpi' "$ROOT/usr/lib/systemd/system/deze-scpi.service" ||
    fail "deze-scpi.service does not read /etc/default/deze-scpi"
  sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$ROOT/usr/lib/systemd/system/deze-scpi.service" |
    grep -qx /usr/bin/deze-scpi || fail "deze-scpi.service does not start /usr/bin/deze-scpi"
  if dpkg-deb -I "$DEB" postinst 2>/dev/null | grep -q enable; then fail "the package enables a service"; fi
fi

step "desktop entry, metainfo, icons, manual pages"
DESKTOP=$(ls "$SHARE"/applications/*.desktop)
METAINFO=$(ls "$SHARE"/metainfo/*.metainfo.xml)
desktop-file-validate "$DESKTOP"
appstreamcli validate --no-net "$METAINFO"
grep -q "<release version=\"$VERSION\"" "$METAINFO" || fail "$METAINFO: no release $VERSION"
ICON=$(sed -n 's/^Icon=//p' "$DESKTOP")
EXEC=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$DESKTOP")
[ -x "$ROOT/usr/bin/$EXEC" ] || fail "Exec=$EXEC is not in /usr/bin"
for icon in 48x48/apps/$ICON.png scalable/apps/$ICON.svg; do
  [ -s "$SHARE/icons/hicolor/$icon" ] || fail "no icon hicolor/$icon"
done
PAGES=(deze dezectl deze-sim)
[ "$SCPI_SERVER" -eq 0 ] || PAGES+=(deze-scpi)
for page in "${PAGES[@]}"; do
  MANWIDTH=80 man -l "$SHARE/man/man1/$page.1.gz" 2>&1 | grep -q "^NAME" || fail "man $page does not render"
done

step "the programs from the unpacked root"
"$ROOT/usr/bin/dezectl" --help | grep -q '^Usage: dezectl' || fail "dezectl --help"
"$ROOT/usr/bin/deze-sim" --help | grep -q 'Usage: .*deze-sim' || fail "deze-sim --help"
"$ROOT/usr/bin/deze" --help | grep -q '^Usage: deze' || fail "deze --help"
if [ "$SCPI_SERVER" -eq 1 ]; then
  grep -q 'Usage: .*deze-scpi' <<<"$("$ROOT/usr/bin/deze-scpi" --help)" || fail "deze-scpi --help"
fi

step "the window asks the simulator (offscreen)"
WORK=$TMP/work
export XDG_CONFIG_HOME=$TMP/config
mkdir -p "$WORK" "$XDG_CONFIG_HOME/deze/ports"
"$ROOT/usr/bin/deze-sim" --link COM4 --log "$TMP/frames.log" >"$TMP/sim.out" 2>&1 &
SIM_PID=$!
wait_for 10 test -L "$XDG_CONFIG_HOME/deze/ports/COM4" || fail "the simulator made no COM4 link"
if ! (cd "$WORK" && QT_QPA_PLATFORM=offscreen DEZE_PROBE_SECONDS=30 \
      LD_PRELOAD="$BUILD/packaging/tests/libdeze_window_probe.so" \
      timeout 60 "$ROOT/usr/bin/deze" >"$TMP/window.out" 2>"$TMP/window.err"); then
  cat "$TMP/window.err" >&2
  fail "the window made no answered request"
fi
sed 's/^/   /' "$TMP/window.out"
grep -q '^DEZE SN: ' "$TMP/window.out" || fail "the window's list shows no identity"
# The identity request (SNFV) went out and was answered.
grep -q ' RX AA 53 4E 46 56' "$TMP/frames.log" || fail "the simulator saw no SNFV request"
grep -q ' TX AA 53 4E 46 56' "$TMP/frames.log" || fail "the simulator sent no SNFV answer"
[ -f "$WORK/DEZE.ini" ] || fail "the window left no DEZE.ini in its working directory"

step "dezectl asks the simulator"
"$ROOT/usr/bin/dezectl" --port COM4 state | sed 's/^/   /'
[ "${PIPESTATUS[0]}" -eq 0 ] || fail "dezectl state"

if [ "$SCPI_SERVER" -eq 1 ]; then
  step "deze-scpi serves the simulator"
  "$ROOT/usr/bin/deze-scpi" --port COM4 --listen 127.0.0.1:0 >"$TMP/scpi.out" 2>"$TMP/scpi.err" &
  SCPI_PID=$!
  wait_for 10 grep -q '^listening on ' "$TMP/scpi.out" || { cat "$TMP/scpi.err" >&2; fail "deze-scpi is not listening"; }
  SCPI_PORT=$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$TMP/scpi.out")
  exec 3<>"/dev/tcp/127.0.0.1/$SCPI_PORT"
  echo '*IDN?' >&3
  IFS= read -r -t 10 IDN <&3 || fail "deze-scpi did not answer *IDN?"
  exec 3<&-
  echo "   $IDN"
  [[ "$IDN" == Vizuzu,DEZE-77,* ]] || fail "deze-scpi answered *IDN? with: $IDN"
  kill "$SCPI_PID"
  wait "$SCPI_PID" || fail "deze-scpi did not end cleanly on SIGTERM"
  SCPI_PID=""
fi

if [ "$TANGO_SERVER" -eq 1 ]; then
  step "deze-tango from its package serves the simulator (property file, loopback)"
  dpkg-deb -x "$TANGO_DEB" "$ROOT"
  for f in usr/bin/deze-tango usr/share/man/man1/deze-tango.1.gz \
           usr/lib/systemd/system/deze-tango@.service usr/share/doc/deze-demo-tango/copyright; do
    [ -e "$ROOT/$f" ] || fail "missing from $(basename "$TANGO_DEB"): /$f"
  done
  MANWIDTH=80 man -l "$SHARE/man/man1/deze-tango.1.gz" 2>&1 | grep -q "^NAME" || fail "man deze-tango does not render"
  sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$ROOT/usr/lib/systemd/system/deze-tango@.service" |
    grep -qx /usr/bin/deze-tango || fail "deze-tango@.service does not start /usr/bin/deze-tango"
  if dpkg-deb -I "$TANGO_DEB" postinst 2>/dev/null | grep -q enable; then fail "the package enables a service"; fi
  printf '%s\n' 'deze-tango/pkg/DEVICE/Deze77: "lab/deze/1"' 'lab/deze/1->Port: COM4' >"$TMP/deze.res"
  TANGO_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  "$ROOT/usr/bin/deze-tango" pkg "-file=$TMP/deze.res" -ORBendPoint "giop:tcp:127.0.0.1:$TANGO_PORT" \
    >"$TMP/tango.out" 2>&1 &
  TANGO_PID=$!
  wait_for 20 grep -q 'Ready to accept request' "$TMP/tango.out" || { cat "$TMP/tango.out" >&2; fail "deze-tango did not start"; }
  /usr/bin/python3 -c "import tango, time
d = tango.DeviceProxy('tango://127.0.0.1:$TANGO_PORT/lab/deze/1#dbase=no')
deadline = time.monotonic() + 20
while d.state() == tango.DevState.INIT and time.monotonic() < deadline:
    time.sleep(0.05)
print(d.state(), d.SerialNumber)" | sed 's/^/   /'
  [ "${PIPESTATUS[0]}" -eq 0 ] || fail "PyTango could not read the packaged deze-tango"
  kill "$TANGO_PID"
  wait "$TANGO_PID" || fail "deze-tango did not end cleanly on SIGTERM"
  TANGO_PID=""
fi

if [ "$PYTHON_MODULE" -eq 1 ]; then
  step "the Python module asks the simulator"
  PYTHON=$(sed -n 's/^Python3_EXECUTABLE:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
  (cd "$WORK" && PYTHONPATH="$ROOT/usr/lib/python3/dist-packages" "$PYTHON" -c \
     'import deze; print(deze.Unit("COM4").info())') | sed 's/^/   /'
  [ "${PIPESTATUS[0]}" -eq 0 ] || fail "import deze from the package"
  for f in __init__.py __init__.pyi py.typed pymeasure.py; do
    [ -f "$ROOT/usr/lib/python3/dist-packages/deze/$f" ] || fail "no deze/$f in the package"
  done
fi

PACKAGES=$(basename "$DEB")
[ "$TANGO_SERVER" -eq 0 ] || PACKAGES+=", $(basename "$TANGO_DEB")"
echo "package checks passed: $PACKAGES, $(basename "$TGZ")"
