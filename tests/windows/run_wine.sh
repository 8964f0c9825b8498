#!/usr/bin/env bash
# The test suite on Windows, under Wine: cross-builds the tests with
# mingw-w64 into BUILD (build-wine/ by default; ./test.sh gives the
# Windows programs' build-windows/, so that they are compiled once) and runs them with ctest,
# which starts each test program through wine (the toolchain file's
# emulator). Wine's prefix lives in the build folder and no display is
# used; its wineserver is ended at the end. Where mingw-w64, GoogleTest's
# sources or Wine are missing, or Wine cannot start, it says why and skips.
#
# The tests left out here are listed in docs/windows-tests.md with the
# reason for each: those that are Linux-only by their nature are not even
# built for Windows; WINE_GAPS names those that need what Wine 8 or the
# Windows layer does not give yet.
#
# Given the programs of a Linux build (LINUX_BIN), it then runs the
# mixed-nodes test: Linux and Wine processes on one host directory at once.
#
#   tests/windows/run_wine.sh [BUILD [LINUX_BIN]]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build-wine}
linux_bin=${2:-}

skip() {
  echo "Windows tests skipped: $*"
  exit 0
}
[ -f cmake/mingw-w64-x86_64.cmake ] || skip "this tree has no toolchain file for Windows"
command -v x86_64-w64-mingw32-g++-posix >/dev/null || skip "mingw-w64 is not installed (./install-deps.sh --windows)"
[ -f /usr/src/googletest/CMakeLists.txt ] || skip "GoogleTest's sources are not installed (./install-deps.sh --windows)"
command -v wine >/dev/null || skip "Wine is not installed (./install-deps.sh --windows)"

# Tests that need what Wine 8 or the Windows layer does not give yet, as
# a ctest pattern (each named, with its reason, in docs/windows-tests.md):
# none now.
WINE_GAPS=''

jobs=$(nproc)
# BUILD may be the Windows programs' build: it gains the tests, and keeps
# what it compiled.
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBUILD_TESTING=ON -DVORAN_BENCH=OFF
cmake --build "$build" -j"$jobs"

export WINEPREFIX="$PWD/$build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
trap 'wineserver -k 2>/dev/null || true' EXIT
# One wineserver for the whole run, with the prefix's service processes
# started here, away from any test's output. Left to itself the server ends
# a few seconds after its last program and starts again with the next: a
# program started just as it ends loses its connection ("recvmsg:
# Connection reset by peer", and the test fails), and the services started
# anew inherit that test's output, which ctest then waits on.
mkdir -p "$WINEPREFIX"
wineserver -p || skip "Wine cannot start here (wineserver failed)"
timeout 300 wineboot -i >/dev/null 2>&1 || skip "Wine cannot start here (wineboot failed)"
# Two more tests than cores: under Wine a test waits on the server more
# than it computes (on 2 cores 4 jobs take 69 s, 2 jobs 88 s).
(cd "$build" && ctest --output-on-failure -j"$((jobs + 2))" ${WINE_GAPS:+-E "$WINE_GAPS"})
[ -z "$linux_bin" ] || tests/windows/mixed_nodes_test.sh "$linux_bin" "$build/bin"
