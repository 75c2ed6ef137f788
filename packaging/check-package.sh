#!/usr/bin/env bash
# Builds the .deb and the .tar.gz from a build tree and checks them as a user meets them:
# the control fields, lintian (no errors), the desktop entry and the AppStream metainfo
# validated, then the .deb unpacked into an empty root, from which dezectl, deze-sim and the
# window run; the window (offscreen) makes one request to the unpacked simulator and shows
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
cleanup() {
  if [ -n "$SIM_PID" ]; then kill "$SIM_PID" 2>/dev/null || true; wait "$SIM_PID" 2>/dev/null || true; fi
  rm -rf "$TMP"
}
trap cleanup EXIT

step "build the packages"
TARGETS=(deze dezectl deze-sim deze-scpi deze_packaging_files deze_window_probe)
# The Python module, when the build has it (pybind11 found).
PYTHON_MODULE=0
if cmake --build "$BUILD" --target help | grep -qE '(^|[.][.][.] )deze_python(:|$)'; then
  TARGETS+=(deze_python)
  PYTHON_MODULE=1
fi
cmake --build "$BUILD" --target "${TARGETS[@]}" >/dev/null
rm -rf "$BUILD/packages"
(cd "$BUILD" && cpack -G "DEB;TGZ" >"$TMP/cpack.log" 2>&1) || { cat "$TMP/cpack.log" >&2; fail "cpack"; }
VERSION=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD/CMakeCache.txt")
DEB=$BUILD/packages/deze-demo_${VERSION}_$(dpkg --print-architecture).deb
TGZ=$(ls "$BUILD"/packages/deze-demo-"$VERSION"-*.tar.gz)
[ -f "$DEB" ] || fail "no $DEB"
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
tar -tzf "$TGZ" | grep -q '/bin/dezectl$' || fail "$TGZ holds no bin/dezectl"

step "lintian"
# Warnings are shown, errors fail.
lintian_rc=0
lintian --fail-on error --display-level '>=warning' "$DEB" >"$TMP/lintian.out" 2>&1 || lintian_rc=$?
grep -v '^running with root privileges' "$TMP/lintian.out" || true
[ "$lintian_rc" -eq 0 ] || fail "lintian reports errors"

step "unpack into an empty root"
ROOT=$TMP/root
dpkg-deb -x "$DEB" "$ROOT"
SHARE=$ROOT/usr/share
for f in usr/bin/deze usr/bin/dezectl usr/bin/deze-sim \
         usr/share/man/man1/deze.1.gz usr/share/man/man1/dezectl.1.gz usr/share/man/man1/deze-sim.1.gz \
         usr/share/bash-completion/completions/dezectl usr/share/doc/deze-demo/copyright; do
  [ -e "$ROOT/$f" ] || fail "missing from the package: /$f"
done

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
for page in deze dezectl deze-sim; do
  MANWIDTH=80 man -l "$SHARE/man/man1/$page.1.gz" 2>&1 | grep -q "^NAME" || fail "man $page does not render"
done

step "the programs from the unpacked root"
"$ROOT/usr/bin/dezectl" --help | grep -q '^Usage: dezectl' || fail "dezectl --help"
"$ROOT/usr/bin/deze-sim" --help | grep -q 'Usage: .*deze-sim' || fail "deze-sim --help"
"$ROOT/usr/bin/deze" --help | grep -q '^Usage: deze' || fail "deze --help"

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

if [ "$PYTHON_MODULE" -eq 1 ]; then
  step "the Python module asks the simulator"
  PYTHON=$(sed -n 's/^Python3_EXECUTABLE:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
  (cd "$WORK" && PYTHONPATH="$ROOT/usr/lib/python3/dist-packages" "$PYTHON" -c \
     'import deze; print(deze.Unit("COM4").info())') | sed 's/^/   /'
  [ "${PIPESTATUS[0]}" -eq 0 ] || fail "import deze from the package"
  for f in __init__.py __init__.pyi py.typed; do
    [ -f "$ROOT/usr/lib/python3/dist-packages/deze/$f" ] || fail "no deze/$f in the package"
  done
fi

echo "package checks passed: $(basename "$DEB"), $(basename "$TGZ")"
